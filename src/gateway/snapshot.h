// The records the Settings > Integrations view draws consumers from, in the JSON form the page reads (compact,
// members in a fixed order, optional members always written, as null when absent). Pure values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gateway/scope.h"
#include "util/json.h"

namespace corvane::gateway::snapshot {

// How far a client is known to be connected; written as {"state": …} followed by the form's own members.
struct ConnectionEvidence {
  enum class State { NotConfigured };
  State state = State::NotConfigured;
};

// The set-up state of an AI client (assistants only).
struct ClientConfig {
  bool entry_present = false;
  std::optional<std::string> token_file;
  std::optional<std::string> config_path;
  bool supported = false;
};

// One webhook destination of a consumer.
struct Destination {
  std::string host;
  std::string state;  // "pending", "approved", "denied"
  std::optional<std::string> decided_at;
  std::uint32_t subscriptions = 0;
};

// One client credential as the user sees it.
struct Consumer {
  std::string id;
  ConsumerKind kind = ConsumerKind::Key;
  std::string name;
  std::optional<std::string> peer_ip;
  std::vector<Scope> scopes;  // without repeats
  Reach reach = Reach::Computer;
  bool enabled = false;
  std::optional<std::string> paused_by;  // a pause reason text ("api_off", …)
  bool active = false;
  std::string created_at;
  std::optional<std::string> expires_at;
  std::optional<std::string> last_used_at;
  std::optional<std::string> revoked_at;
  std::vector<std::string> event_subscriptions;
  std::vector<Destination> destinations;
  ConnectionEvidence evidence;
  std::optional<ClientConfig> client_config;
};

util::OrderedJson to_json(const ConnectionEvidence& evidence);
util::OrderedJson to_json(const ClientConfig& config);
util::OrderedJson to_json(const Destination& destination);
// The 17 members "id" … "clientConfig" in order.
util::OrderedJson to_json(const Consumer& consumer);

}  // namespace corvane::gateway::snapshot
