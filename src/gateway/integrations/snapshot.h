// The records the Settings > Integrations view is drawn from, in the JSON form the page reads: compact objects,
// members always in the listed order, every member present (an absent optional one as null). camelCase names,
// except `DetectedClient`, whose names are snake_case. Enumerations are written as their lower-case texts.
// Pure values, built fresh for every reply; the building lives in integrations_snapshot.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/lifecycle/api_state.h"
#include "gateway/auth/scope.h"
#include "util/json.h"

namespace corvane::gateway::snapshot {

// Why a consumer cannot work right now: "api_off", "lan_off", "webhooks_off", "engine_down", "expired", "revoked".
enum class PauseReason { ApiOff, LanOff, WebhooksOff, EngineDown, Expired, Revoked };
std::string_view pause_reason_text(PauseReason reason);

// How far a client is known to be connected; written as {"state": …} followed by the form's own members:
// configured and local_check_passed "at", verified "at" then "via", connected "since", paused "reason".
struct ConnectionEvidence {
  enum class State { NotConfigured, Configured, LocalCheckPassed, Verified, Connected, Paused };
  enum class Via { Http, McpStdio, Webhook };
  State state = State::NotConfigured;
  std::string at;     // configured, local_check_passed, verified
  Via via = Via::Http;  // verified
  std::string since;  // connected
  PauseReason reason = PauseReason::ApiOff;  // paused

  static ConnectionEvidence paused(PauseReason reason);
  static ConnectionEvidence configured(std::string at);
  static ConnectionEvidence verified_http(std::string at);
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
  std::optional<PauseReason> paused_by;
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

// A short reference to a consumer holding a door.
struct ConsumerRef {
  std::string id;
  std::string name;
  ConsumerKind kind = ConsumerKind::Key;
};

struct UndoToken {
  std::string token;
  std::string expires_at;
};

struct ApiState {
  bool enabled = false;
  bool running = false;
  bool persist_failed = false;
  std::optional<ApiFailure> failure;
  std::optional<UndoToken> undo;
};

struct PairingWindow {
  std::optional<std::string> code;  // always null
  std::string expires_at;
  std::optional<std::string> host;  // always null
};

struct LoopbackDoor {
  std::uint16_t port = 0;
  bool open = false;
  std::vector<ConsumerRef> holders;
};

struct WebhooksDoor {
  bool enabled = false;
  bool manual_off = false;
  bool open = false;
  std::vector<ConsumerRef> holders;
  std::vector<std::string> local_targets;
};

struct LanDoor {
  bool enabled = false;
  bool bound = false;
  bool manual_off = false;
  bool open = false;
  std::vector<ConsumerRef> holders;
  std::uint16_t tls_port = 0;
  std::optional<std::string> cert_fingerprint_sha256;
  std::optional<PairingWindow> pairing_window;
};

struct DeeplinksDoor {
  bool enabled = false;
};

// Members in the order "loopback", "webhooks", "lan", "deeplinks".
struct Doors {
  LoopbackDoor loopback;
  WebhooksDoor webhooks;
  LanDoor lan;
  DeeplinksDoor deeplinks;
};

// One decision waiting for the user: a device pairing ("device") or a webhook destination ("webhook").
struct PendingApproval {
  std::string id;
  std::string kind;
  std::optional<std::string> consumer_id;
  std::string who;
  std::string what;
  std::vector<Scope> requested_scopes;
  std::optional<std::string> peer_ip;
  std::string created_at;
  std::optional<std::string> expires_at;
};

// One door change of the history: door "api", "loopback", "webhooks" or "lan"; actor "you", "consumer", "system".
struct DoorEvent {
  std::string at;
  std::string door;
  bool opened = false;
  std::string actor;
  std::optional<std::string> consumer_id;
  std::string text;
};

struct IntegrationsSnapshot {
  ApiState api;
  Doors doors;
  std::vector<Consumer> consumers;       // newest first
  std::vector<PendingApproval> approvals;
  std::vector<DoorEvent> history;        // newest first
  std::uint64_t generation = 0;          // 0 when no gateway runtime exists
};

// One entry of the gateway's audit log as the Settings list shows it.
struct AuditRow {
  std::string id;
  std::string timestamp;
  std::optional<std::string> token_id;
  std::optional<std::string> client_name;
  std::string operation;
  std::optional<std::string> resource_id;
  std::uint16_t result = 0;
};

// One supported AI client as the detection finds it (snake_case members).
struct DetectedClient {
  std::string id;
  std::string name;
  bool installed = false;
  bool entry_present = false;
  std::optional<std::string> token_file;
  bool supported = false;
};

util::OrderedJson to_json(const ConnectionEvidence& evidence);
util::OrderedJson to_json(const ClientConfig& config);
util::OrderedJson to_json(const Destination& destination);
// The 17 members "id" … "clientConfig" in order.
util::OrderedJson to_json(const Consumer& consumer);
util::OrderedJson to_json(const ConsumerRef& ref);
util::OrderedJson to_json(const UndoToken& undo);
util::OrderedJson to_json(const ApiState& api);
util::OrderedJson to_json(const PairingWindow& window);
util::OrderedJson to_json(const Doors& doors);
util::OrderedJson to_json(const PendingApproval& approval);
util::OrderedJson to_json(const DoorEvent& event);
util::OrderedJson to_json(const IntegrationsSnapshot& snapshot);
util::OrderedJson to_json(const AuditRow& row);
util::OrderedJson to_json(const DetectedClient& client);

}  // namespace corvane::gateway::snapshot
