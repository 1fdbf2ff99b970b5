/*
 * Turns the snapshot records into the JSON the page reads. The writer for the whole snapshot calls
 * the writers of its parts, which go down to small helpers for optional values, lists and
 * enumeration texts. Data flows one way, from record to JSON, with no shared state and no checks
 * of the values. Because the objects keep insertion order, the order of the assignments is itself
 * part of the output format.
 */
#include "gateway/integrations/snapshot.h"

#include <array>

namespace corvane::gateway::snapshot {
namespace {

using util::OrderedJson;

// Gives an explicit null for an absent text, so the caller's assignment still creates the member.
// An empty but present text stays "" and does not become null.
OrderedJson optional_text(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// The overload of to_json is chosen by the record type, so a new optional record needs its own
// writer declared in the header.
template <class T>
OrderedJson optional_record(const std::optional<T>& value) {
  return value ? to_json(*value) : OrderedJson(nullptr);
}

template <class T>
OrderedJson list(const std::vector<T>& items) {
  // Starting from an array rather than a default value makes an empty vector come out as [] and
  // not as null.
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// Scopes go out as their texts, never as enumerator numbers, and in the order of the vector;
// repeats are not removed here.
OrderedJson scope_list(const std::vector<Scope>& scopes) {
  OrderedJson out = OrderedJson::array();
  for (Scope scope : scopes) out.push_back(std::string(scope_text(scope)));
  return out;
}

// The enumerator's value is the index, so the texts must stand in the order of State: Verified is
// 3 and picks "verified". The index is not checked; a new state needs its text at the same
// position and a larger array.
std::string_view evidence_state_text(ConnectionEvidence::State state) {
  constexpr std::array<std::string_view, 6> texts{"not_configured", "configured", "local_check_passed",
                                                  "verified",       "connected",  "paused"};
  return texts[static_cast<std::size_t>(state)];
}

// Indexed like the state texts, by the order of Via: McpStdio is 1 and gives "mcp_stdio".
std::string_view via_text(ConnectionEvidence::Via via) {
  constexpr std::array<std::string_view, 3> texts{"http", "mcp_stdio", "webhook"};
  return texts[static_cast<std::size_t>(via)];
}

}  // namespace

// The texts follow the order of PauseReason, so Expired, value 4, gives "expired". Both a
// consumer's "pausedBy" and the "reason" of paused evidence take their text from here, which keeps
// the two spellings the same.
std::string_view pause_reason_text(PauseReason reason) {
  constexpr std::array<std::string_view, 6> texts{"api_off",     "lan_off", "webhooks_off",
                                                  "engine_down", "expired", "revoked"};
  return texts[static_cast<std::size_t>(reason)];
}

// Sets just the state and the member written for it. The remaining members keep their defaults,
// which the writer leaves out for this state.
ConnectionEvidence ConnectionEvidence::paused(PauseReason reason) {
  ConnectionEvidence out;
  out.state = State::Paused;
  out.reason = reason;
  return out;
}

ConnectionEvidence ConnectionEvidence::configured(std::string at) {
  ConnectionEvidence out;
  out.state = State::Configured;
  out.at = std::move(at);
  return out;
}

// Fixes the channel to HTTP, although that is also the default, so the result does not depend on
// the default staying as it is.
ConnectionEvidence ConnectionEvidence::verified_http(std::string at) {
  ConnectionEvidence out;
  out.state = State::Verified;
  out.at = std::move(at);
  out.via = Via::Http;
  return out;
}

// The state decides which members are read, so a value left in a member of another state never
// reaches the page. For example, paused evidence with reason LanOff becomes
// {"state":"paused","reason":"lan_off"}, even if "at" was filled. The switch has no default
// branch, which lets a compiler warn when a new state is not handled.
OrderedJson to_json(const ConnectionEvidence& evidence) {
  OrderedJson out = OrderedJson::object();
  out["state"] = std::string(evidence_state_text(evidence.state));
  switch (evidence.state) {
    case ConnectionEvidence::State::NotConfigured:
      break;
    case ConnectionEvidence::State::Configured:
    case ConnectionEvidence::State::LocalCheckPassed:
      out["at"] = evidence.at;
      break;
    case ConnectionEvidence::State::Verified:
      out["at"] = evidence.at;
      out["via"] = std::string(via_text(evidence.via));
      break;
    case ConnectionEvidence::State::Connected:
      out["since"] = evidence.since;
      break;
    case ConnectionEvidence::State::Paused:
      out["reason"] = std::string(pause_reason_text(evidence.reason));
      break;
  }
  return out;
}

OrderedJson to_json(const ClientConfig& config) {
  OrderedJson out = OrderedJson::object();
  out["entryPresent"] = config.entry_present;
  out["tokenFile"] = optional_text(config.token_file);
  out["configPath"] = optional_text(config.config_path);
  out["supported"] = config.supported;
  return out;
}

OrderedJson to_json(const Destination& destination) {
  OrderedJson out = OrderedJson::object();
  out["host"] = destination.host;
  out["state"] = destination.state;
  out["decidedAt"] = optional_text(destination.decided_at);
  out["subscriptions"] = destination.subscriptions;
  return out;
}

// Writes the stored values as they are. "enabled", "pausedBy", "active" and "evidence" are
// separate members that are not compared here, so whoever fills the record must make them agree.
OrderedJson to_json(const Consumer& consumer) {
  OrderedJson out = OrderedJson::object();
  out["id"] = consumer.id;
  out["kind"] = std::string(consumer_kind_text(consumer.kind));
  out["name"] = consumer.name;
  out["peerIp"] = optional_text(consumer.peer_ip);
  out["scopes"] = scope_list(consumer.scopes);
  out["reach"] = std::string(reach_text(consumer.reach));
  out["enabled"] = consumer.enabled;
  // Both branches are wrapped in OrderedJson because the conditional operator needs a common type
  // for the text and the null.
  out["pausedBy"] = consumer.paused_by ? OrderedJson(std::string(pause_reason_text(*consumer.paused_by)))
                                       : OrderedJson(nullptr);
  out["active"] = consumer.active;
  out["createdAt"] = consumer.created_at;
  out["expiresAt"] = optional_text(consumer.expires_at);
  out["lastUsedAt"] = optional_text(consumer.last_used_at);
  out["revokedAt"] = optional_text(consumer.revoked_at);
  // Plain strings convert directly to a JSON array; list() would call a record writer for each of
  // them.
  out["eventSubscriptions"] = consumer.event_subscriptions;
  out["destinations"] = list(consumer.destinations);
  out["evidence"] = to_json(consumer.evidence);
  out["clientConfig"] = optional_record(consumer.client_config);
  return out;
}

OrderedJson to_json(const ConsumerRef& ref) {
  OrderedJson out = OrderedJson::object();
  out["id"] = ref.id;
  out["name"] = ref.name;
  out["kind"] = std::string(consumer_kind_text(ref.kind));
  return out;
}

OrderedJson to_json(const UndoToken& undo) {
  OrderedJson out = OrderedJson::object();
  out["token"] = undo.token;
  out["expiresAt"] = undo.expires_at;
  return out;
}

OrderedJson to_json(const ApiState& api) {
  OrderedJson out = OrderedJson::object();
  out["enabled"] = api.enabled;
  out["running"] = api.running;
  out["persistFailed"] = api.persist_failed;
  // The failure record has its writer in the enclosing namespace, so the call is qualified instead
  // of going through optional_record.
  out["failure"] = api.failure ? gateway::to_json(*api.failure) : OrderedJson(nullptr);
  out["undo"] = optional_record(api.undo);
  return out;
}

OrderedJson to_json(const PairingWindow& window) {
  OrderedJson out = OrderedJson::object();
  out["code"] = optional_text(window.code);
  out["expiresAt"] = window.expires_at;
  out["host"] = optional_text(window.host);
  return out;
}

// Builds the four door objects first and then moves them into the result, so the order of the
// doors is set by the last four assignments and not by the order of building. The doors differ in
// shape: deeplinks carries a single flag, without "open" or "holders".
OrderedJson to_json(const Doors& doors) {
  OrderedJson loopback = OrderedJson::object();
  loopback["port"] = doors.loopback.port;
  loopback["open"] = doors.loopback.open;
  loopback["holders"] = list(doors.loopback.holders);

  OrderedJson webhooks = OrderedJson::object();
  webhooks["enabled"] = doors.webhooks.enabled;
  webhooks["manualOff"] = doors.webhooks.manual_off;
  webhooks["open"] = doors.webhooks.open;
  webhooks["holders"] = list(doors.webhooks.holders);
  webhooks["localTargets"] = doors.webhooks.local_targets;

  OrderedJson lan = OrderedJson::object();
  lan["enabled"] = doors.lan.enabled;
  lan["bound"] = doors.lan.bound;
  lan["manualOff"] = doors.lan.manual_off;
  lan["open"] = doors.lan.open;
  lan["holders"] = list(doors.lan.holders);
  lan["tlsPort"] = doors.lan.tls_port;
  lan["certFingerprintSha256"] = optional_text(doors.lan.cert_fingerprint_sha256);
  // With no pairing window the whole member is null; with one it is an object whose "code" and
  // "host" may still be null.
  lan["pairingWindow"] = optional_record(doors.lan.pairing_window);

  OrderedJson deeplinks = OrderedJson::object();
  deeplinks["enabled"] = doors.deeplinks.enabled;

  OrderedJson out = OrderedJson::object();
  out["loopback"] = std::move(loopback);
  out["webhooks"] = std::move(webhooks);
  out["lan"] = std::move(lan);
  out["deeplinks"] = std::move(deeplinks);
  return out;
}

OrderedJson to_json(const PendingApproval& approval) {
  OrderedJson out = OrderedJson::object();
  out["id"] = approval.id;
  out["kind"] = approval.kind;
  out["consumerId"] = optional_text(approval.consumer_id);
  out["who"] = approval.who;
  out["what"] = approval.what;
  // An approval that asks for no scopes gets an empty array here, not null.
  out["requestedScopes"] = scope_list(approval.requested_scopes);
  out["peerIp"] = optional_text(approval.peer_ip);
  out["createdAt"] = approval.created_at;
  out["expiresAt"] = optional_text(approval.expires_at);
  return out;
}

OrderedJson to_json(const DoorEvent& event) {
  OrderedJson out = OrderedJson::object();
  out["at"] = event.at;
  out["door"] = event.door;
  out["opened"] = event.opened;
  out["actor"] = event.actor;
  out["consumerId"] = optional_text(event.consumer_id);
  out["text"] = event.text;
  return out;
}

// The three lists are written in the order they arrive. Nothing is sorted here, so the
// newest-first order of consumers and history must already hold in the record.
OrderedJson to_json(const IntegrationsSnapshot& snapshot) {
  OrderedJson out = OrderedJson::object();
  out["api"] = to_json(snapshot.api);
  out["doors"] = to_json(snapshot.doors);
  out["consumers"] = list(snapshot.consumers);
  out["approvals"] = list(snapshot.approvals);
  out["history"] = list(snapshot.history);
  out["generation"] = snapshot.generation;
  return out;
}

OrderedJson to_json(const AuditRow& row) {
  OrderedJson out = OrderedJson::object();
  out["id"] = row.id;
  out["timestamp"] = row.timestamp;
  out["tokenId"] = optional_text(row.token_id);
  out["clientName"] = optional_text(row.client_name);
  out["operation"] = row.operation;
  out["resourceId"] = optional_text(row.resource_id);
  out["result"] = row.result;
  return out;
}

// The member names are snake_case here, while ClientConfig writes similar facts as "entryPresent"
// and "tokenFile". The two forms are not interchangeable for a reader of the JSON.
OrderedJson to_json(const DetectedClient& client) {
  OrderedJson out = OrderedJson::object();
  out["id"] = client.id;
  out["name"] = client.name;
  out["installed"] = client.installed;
  out["entry_present"] = client.entry_present;
  out["token_file"] = optional_text(client.token_file);
  out["supported"] = client.supported;
  return out;
}

}  // namespace corvane::gateway::snapshot
