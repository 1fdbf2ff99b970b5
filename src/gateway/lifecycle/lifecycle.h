// The gateway's start-up: `start_gateway` brings one generation up and then runs as its listener until serving
// ends. The program runs it only under the one start claim of runtime_commands.h (`spawn_boot_start` at launch,
// `spawn_engine_start` when the API is switched on or restarted). In order:
//
//    1. the application state: up to 10 look-ups, a 300 ms pause after each failed one but the last
//    2. the settings file (start configuration)        3. `enabled` off: end, nothing touched
//    4. the gateway tables (ensure_gateway_schema)     5-6. the pairing tables and an open pairing window
//    7. the loopback credential (loopback_credential.h)
//    8. a new runtime record, generation G             9. a switch-off during start-up: end before anything binds
//   10. the event bus (receiver A for the webhooks), the switches, the event bridge
//   11. the upload folder swept (import_lifecycle.h), its tracker linked, receiver B
//   12. the upload clean-up and webhook fan-out tasks  13. the settings file again, for `lan_enabled`
//   14. the router state                               15. "integrations-api-state" {true, false}
//   16. the record published; a record refused as superseded (a newer start is live) ends start-up here, so a
//       stale generation never holds the ports against the live one
//   17. loopback HTTP on 127.0.0.1:port, and with `lan_enabled` the certificate (tls.h, its fingerprint
//       published in cert_fingerprint.h) and HTTPS on 0.0.0.0:tls_port; a certificate failure leaves loopback only
//
// Failures of steps 4, 5 and 7 are recorded as the last bind failure with a fresh "integrations-api-state";
// every other early end is only logged. Nothing is returned.
// Concurrency: one task per start; the database and file work runs on the blocking pool. A start that loses to a
// newer one (steps 9 and 16) leaves the process-wide state to the newer one.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/pool.h"
#include "gateway/lifecycle/event_bus.h"
#include "gateway/host.h"
#include "gateway/recording_control.h"
#include "gateway/lifecycle/runtime.h"
#include "gateway/server/server.h"
#include "gateway/integrations/switches.h"
#include "gateway/server/tls.h"
#include "shell/shell.h"
#include "util/result.h"
#include "util/time_format.h"

namespace corvane::gateway {

inline constexpr int APP_STATE_ATTEMPTS = 10;
inline constexpr std::chrono::milliseconds APP_STATE_RETRY_PAUSE{300};

// What start-up needs of the pairing store; an empty function does nothing (no tables, no window).
struct PairingStartup {
  std::function<util::Status(const database::Pool&)> ensure_schema;
  // The open window's deadline, if any.
  std::function<std::optional<util::TimePoint>(const database::Pool&)> read_deadline;
  // Called with the time left when the deadline is not yet past.
  std::function<void(shell::Shell&, std::chrono::nanoseconds)> schedule_window_refresh;
};

// The program's pairing steps: the pairing store's tables, its window deadline and the window's refresh.
PairingStartup pairing_startup();

// Every choice has the program's behaviour when left empty.
struct StartOptions {
  ConfigReader read_config;  // read_gateway_config
  PollSleeper pause;         // the pause between look-ups of the application state: a runtime timer
  // The listeners' options; unset authentication, audit and scope-check slots get the real ones (auth.h).
  ListenerOptions listener;
  std::string loopback_host = "127.0.0.1";
  std::string lan_host = "0.0.0.0";  // tests outside a network namespace of their own pass "127.0.0.1"
  std::function<util::Result<std::filesystem::path>()> token_path;     // loopback::token_file_path
  std::function<util::Result<TlsMaterial>()> ensure_cert;              // ensure_cert() in the app-data folder
  std::function<util::Result<std::filesystem::path>()> imports_dir;   // imports_temp_dir_for
  std::function<std::filesystem::path()> temp_dir;                    // the system's temporary folder
  std::shared_ptr<GatewayJobs> jobs;                                   // registry_gateway_jobs
  std::shared_ptr<RecordingControl> recording;                         // none: the application's own
  // The event bridge: the application-event listeners it registered for this generation; none when empty (the
  // program passes events/bridge.h's `spawn_event_bridge`).
  std::function<std::vector<ListenerId>(shell::Shell&, const EventBus&)> spawn_event_bridge;
  // The webhook fan-out's task on receiver A.
  std::function<void(shell::Shell&, BusReceiver, const database::Pool&)> spawn_webhook_fanout;
  PairingStartup pairing;
};

shell::Task<void> start_gateway(shell::Shell& app, StartOptions options = {});

// The upload folder used when the cache folder cannot be resolved: "agent-imports" inside a folder
// "corvane-<uid>" of `temp_dir`, created 0700 and checked to be this user's, private and not a link (the shared
// temporary folder is writable by everyone, so a planted folder must not receive or steer the sweep).
util::Result<std::filesystem::path> fallback_imports_dir(const std::filesystem::path& temp_dir);

}  // namespace corvane::gateway
