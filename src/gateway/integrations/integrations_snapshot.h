// The building of the Settings > Integrations snapshot: `get_integrations_snapshot` reads the settings file, the
// gateway's runtime switches and slots (generation, recorded listener failure, certificate fingerprint), the
// pending undo and the database (consumers with their newest credential, subscriptions and destinations, the
// pairing window and requests, pending destinations, door history), derives every consumer's pause reason and
// evidence and every door's state and holders, and answers the whole as one `IntegrationsSnapshot`.
// `consumer_view` builds one consumer by the same rules for the consumer commands, with the default settings in
// place of the file (a door closed by hand pauses nobody there) and no AI-client detection.
//
// Errors: the only ones are code "db": "the app database is not available yet" (no application state) and "the
// integrations database is unreachable: {error}" (the pool timed out or is closed while the consumers are read).
// Every other failed read is a debug line under "app_lib::gateway::snapshot" and an empty part. Nothing is
// written, except that a snapshot drops an expired pending undo.
// Concurrency: no configuration lock; the settings are read once, the switches with acquire loads, each slot's
// mutex only for a copy. The database reads run one after another on a blocking worker.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/pool.h"
#include "gateway/lifecycle/config.h"
#include "gateway/integrations/integrations_error.h"
#include "gateway/integrations/snapshot.h"
#include "shell/shell.h"
#include "util/time_format.h"

namespace corvane::gateway::snapshot {

inline constexpr std::int64_t HISTORY_LIMIT = 200;

// The AI-client detection the snapshot runs while an assistant consumer that is not revoked exists. The set-up
// of AI clients registers it in the shell's state; without it no client is detected.
struct ClientDetection {
  std::function<shell::Task<std::vector<DetectedClient>>(shell::Shell&)> detect;
};

// What the builder takes from outside the database.
struct SnapshotInputs {
  GatewayConfig settings;
  std::vector<DetectedClient> detected;
  std::optional<ApiFailure> failure;
  std::optional<UndoToken> undo;
  std::uint64_t generation = 0;
  std::optional<std::string> cert_fingerprint;
  bool running = false;    // LISTENERS_BOUND and GATEWAY_ENABLED
  bool lan_bound = false;  // LAN_BOUND_GENERATION is not 0
};

// The runtime part of the inputs at `now` (generation, switches, failure, undo, fingerprint); `settings` and
// `detected` are left at their defaults.
SnapshotInputs read_runtime_inputs(util::TimePoint now);

// The settings file is read by `get_integrations_snapshot`; everything below is synchronous.
std::expected<IntegrationsSnapshot, IntegrationsError> build_snapshot(const database::Pool& pool,
                                                                     const SnapshotInputs& inputs,
                                                                     util::TimePoint now);

// Whether an assistant consumer that is not revoked exists; false when the count fails.
bool has_assistant(const database::Pool& pool);

shell::Task<std::expected<IntegrationsSnapshot, IntegrationsError>> get_integrations_snapshot(shell::Shell& shell);

// One consumer by id: none when there is no such consumer or its read failed for a reason other than a timed-out
// or closed pool.
std::expected<std::optional<Consumer>, IntegrationsError> consumer_view(const database::Pool& pool,
                                                                        std::string_view consumer_id,
                                                                        util::TimePoint now);

// A stored scope text as the page lists it: split at ",", trimmed, known names only, each once, in order of
// first occurrence; none gives an empty list.
std::vector<Scope> granted_scopes(const std::optional<std::string>& text);

// A door event text "{door}-{opened|closed}" (the last "-"), door one of "api", "loopback", "webhooks", "lan":
// the door and whether it opened; none for anything else.
std::optional<std::pair<std::string, bool>> parse_door_event(std::string_view event);

}  // namespace corvane::gateway::snapshot
