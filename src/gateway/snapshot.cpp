/*
 * Turns the snapshot records into JSON objects by assigning members one after another, so the
 * order of the statements is the order the page receives. The consumer's conversion is the
 * outermost: it calls the others for its destinations, evidence and client set-up. Nothing is kept
 * between calls.
 */
#include "gateway/snapshot.h"

namespace corvane::gateway::snapshot {
namespace {

// Writes an absent text as an explicit null, so the member stays in the object instead of being
// left out.
util::OrderedJson optional_text(const std::optional<std::string>& text) {
  return text ? util::OrderedJson(*text) : util::OrderedJson(nullptr);
}

}  // namespace

// The argument is not read, because `State` has the single value `NotConfigured`. A second value
// would need a choice here, or it would still be written as "not_configured".
util::OrderedJson to_json(const ConnectionEvidence&) {
  util::OrderedJson out = util::OrderedJson::object();
  out["state"] = "not_configured";
  return out;
}

util::OrderedJson to_json(const ClientConfig& config) {
  util::OrderedJson out = util::OrderedJson::object();
  out["entryPresent"] = config.entry_present;
  out["tokenFile"] = optional_text(config.token_file);
  out["configPath"] = optional_text(config.config_path);
  out["supported"] = config.supported;
  return out;
}

util::OrderedJson to_json(const Destination& destination) {
  util::OrderedJson out = util::OrderedJson::object();
  out["host"] = destination.host;
  out["state"] = destination.state;
  out["decidedAt"] = optional_text(destination.decided_at);
  out["subscriptions"] = destination.subscriptions;
  return out;
}

util::OrderedJson to_json(const Consumer& consumer) {
  util::OrderedJson out = util::OrderedJson::object();
  out["id"] = consumer.id;
  out["kind"] = std::string(consumer_kind_text(consumer.kind));
  out["name"] = consumer.name;
  out["peerIp"] = optional_text(consumer.peer_ip);
  // Started as an array, so a consumer without scopes gets [] and not null; the destinations below
  // are built the same way.
  util::OrderedJson scopes = util::OrderedJson::array();
  for (Scope scope : consumer.scopes) scopes.push_back(std::string(scope_text(scope)));
  out["scopes"] = std::move(scopes);
  out["reach"] = std::string(reach_text(consumer.reach));
  out["enabled"] = consumer.enabled;
  out["pausedBy"] = optional_text(consumer.paused_by);
  out["active"] = consumer.active;
  out["createdAt"] = consumer.created_at;
  out["expiresAt"] = optional_text(consumer.expires_at);
  out["lastUsedAt"] = optional_text(consumer.last_used_at);
  out["revokedAt"] = optional_text(consumer.revoked_at);
  out["eventSubscriptions"] = consumer.event_subscriptions;
  util::OrderedJson destinations = util::OrderedJson::array();
  for (const auto& d : consumer.destinations) destinations.push_back(to_json(d));
  out["destinations"] = std::move(destinations);
  out["evidence"] = to_json(consumer.evidence);
  out["clientConfig"] = consumer.client_config ? to_json(*consumer.client_config) : util::OrderedJson(nullptr);
  return out;
}

}  // namespace corvane::gateway::snapshot
