/*
 * Starts one run of the gateway and stays suspended until its listeners end. `start_gateway` waits
 * for the database, prepares the tables and the loopback credential, takes a generation number,
 * sets up the bus, the upload tracker and their tasks, and binds last. Failures to prepare the
 * tables or the credential are recorded for the app as well as logged. The helpers before it work
 * out which uploads live imports own and where uploads are stored. Database, sweep and certificate
 * work runs on the blocking pool, and each result is awaited because later steps rely on it.
 */
#include "gateway/lifecycle/lifecycle.h"

#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <map>
#include <set>

#include "database/app_state.h"
#include "gateway/integrations/admin.h"
#include "gateway/analytics.h"
#include "gateway/auth/auth.h"
#include "gateway/pairing/cert_fingerprint.h"
#include "gateway/lifecycle/deps.h"
#include "gateway/lifecycle/import_lifecycle.h"
#include "gateway/server/loopback.h"
#include "gateway/host/real_recording_control.h"
#include "gateway/auth/loopback_credential.h"
#include "gateway/pairing/pairing_commands.h"
#include "gateway/pairing/pairing_store.h"
#include "gateway/routes/state.h"
#include "gateway/lifecycle/schema.h"
#include "shell/state.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::gateway {
namespace {

constexpr std::string_view kLogTarget = "corvane::gateway::lifecycle";

void record_start_failure(shell::Shell& app, ApiFailureCode code, std::string message) {
  record_bind_failure_and_nudge(app, ApiFailure{.code = code, .message = std::move(message), .retryable = true});
}

// Shared by the start-up sweep and the lag reconcile, so both agree on which jobs keep their
// upload; if they differed, one could delete a file the other had kept.
bool owned_by_live_import(const jobs::JobSnapshot& job) {
  return job.kind == jobs::JobKind::Import && jobs::is_live(job.state);
}

// Source path of each live import job's manifest -> its job id; empty without a job manager.
shell::Task<std::map<std::filesystem::path, std::string>> owned_uploads(std::shared_ptr<GatewayJobs> jobs) {
  std::map<std::filesystem::path, std::string> owned;
  auto listed = co_await jobs->list_jobs();
  if (!listed) co_return owned;
  for (const auto& job : *listed) {
    if (!owned_by_live_import(job) || !job.retry_manifest) continue;
    if (const auto* manifest = std::get_if<jobs::ImportManifest>(&*job.retry_manifest)) {
      // `wipe_all` looks up each file of the upload folder by this path, so an import whose source
      // lies elsewhere adds a key that matches nothing and has no effect.
      owned[manifest->source_path] = job.id;
    }
  }
  co_return owned;
}

// The coroutine reads `jobs` through the closure, not from its own frame, so the closure must
// still exist while the task runs; the clean-up task sees to this by holding it as a parameter
// while it awaits.
LiveImportJobs live_import_jobs(std::shared_ptr<GatewayJobs> jobs) {
  return [jobs]() -> shell::Task<std::optional<std::set<std::string>>> {
    auto listed = co_await jobs->list_jobs();
    // None rather than an empty set: `reconcile_against_live` would take an empty set as no job
    // being live and hand back every tracked file for deletion.
    if (!listed) co_return std::nullopt;
    std::set<std::string> live;
    for (const auto& job : *listed) {
      if (owned_by_live_import(job)) live.insert(job.id);
    }
    co_return live;
  };
}

// Stand-in of the webhook fan-out until webhook delivery exists: receiver A is read and its events dropped, so
// that the bus never counts it as a lagging receiver.
void drain_receiver(shell::Shell& app, BusReceiver receiver, const database::Pool&) {
  auto held = std::make_shared<BusReceiver>(std::move(receiver));
  app.runtime().spawn_task([held]() -> shell::Task<void> {
    for (;;) {
      BusMessage message = co_await held->receive();
      if (std::holds_alternative<BusClosed>(message)) co_return;
    }
  });
}

bool is_private_folder(const std::filesystem::path& folder) {
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  // `lstat` does not follow links, so a link to a folder fails `S_ISDIR`. The mask covers all
  // group and other bits: mode 0700 gives 0 and passes, 0750 gives 050 and fails.
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// The upload folder of step 11: the cache folder's, else the private fallback; none (logged) when neither.
std::optional<std::filesystem::path> upload_folder(const StartOptions& options) {
  auto dir = options.imports_dir ? options.imports_dir() : imports_temp_dir_for();
  if (dir) return *dir;
  std::error_code ec;
  std::filesystem::path temp = options.temp_dir ? options.temp_dir() : std::filesystem::temp_directory_path(ec);
  // `temp_directory_path` answers an empty path when it sets `ec`, and an override may do so too;
  // an empty base would make the fallback relative to the working directory.
  if (ec || temp.empty()) temp = "/tmp";
  auto fallback = fallback_imports_dir(temp);
  if (fallback) return *fallback;
  CZ_WARN("gateway: no private folder for uploaded imports: {}", util::redact_paths_in_text(fallback.error()));
  return std::nullopt;
}

}  // namespace

util::Result<std::filesystem::path> fallback_imports_dir(const std::filesystem::path& temp_dir) {
  const std::filesystem::path parent = temp_dir / ("corvane-" + std::to_string(::getuid()));
  // An existing folder is accepted at this point, since a previous start may have made it;
  // `is_private_folder` then decides whether it can be used. For user id 501 under "/tmp" the
  // result is "/tmp/corvane-501/agent-imports", whose last folder is not created here.
  if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return util::fail(util::os_error_text(errno));
  if (!is_private_folder(parent)) return util::fail("upload folder parent is not private: " + parent.string());
  return parent / "agent-imports";
}

PairingStartup pairing_startup() {
  return PairingStartup{
      .ensure_schema = [](const database::Pool& pool) -> util::Status {
        if (auto r = pairing_store::ensure_pairing_claim_schema(pool); !r) return util::fail(r.error().text());
        return util::ok();
      },
      .read_deadline = [](const database::Pool& pool) { return pairing_store::read_deadline(pool); },
      .schedule_window_refresh = [](shell::Shell& app, std::chrono::nanoseconds delay) {
        schedule_pairing_window_refresh(app, delay);
      },
  };
}

shell::Task<void> start_gateway(shell::Shell& app, StartOptions options) {
  // Used again at later steps instead of relying on `start_config` alone, because start-up
  // suspends many times and a setting may change meanwhile. The ports and
  // `remote_recording_prearmed` come from the first reading, `lan_enabled` from a later one.
  const ConfigReader read = options.read_config ? options.read_config : ConfigReader(read_gateway_config);

  // 1. The application state.
  std::shared_ptr<database::Pool> pool;
  for (int attempt = 1; attempt <= APP_STATE_ATTEMPTS; ++attempt) {
    if (auto state = app.state().try_get<database::AppState>()) {
      pool = std::make_shared<database::Pool>(state->database_manager.pool());
      break;
    }
    // Leaves before the pause, as no attempt follows it: 5 attempts would make 4 pauses.
    if (attempt == APP_STATE_ATTEMPTS) break;
    if (options.pause) {
      co_await options.pause(APP_STATE_RETRY_PAUSE);
    } else {
      co_await shell::sleep_for(APP_STATE_RETRY_PAUSE);
    }
  }
  if (!pool) {
    CZ_ERROR("gateway: AppState/pool not available after {} retries; gateway not started this run",
             APP_STATE_ATTEMPTS);
    co_return;
  }

  // 2-3. The start configuration and the switch.
  const GatewayConfig start_config = read();
  if (!start_config.enabled) {
    CZ_INFO("gateway: integrations are disabled; gateway not started this run");
    co_return;
  }

  // 4. The gateway tables.
  // (Work handed to the blocking pool is named before it is awaited (shell/runtime.h's coroutine-temporary rule).)
  auto ensure_tables = [pool] { return ensure_gateway_schema(*pool); };
  auto pending_schema = app.runtime().spawn_blocking(std::move(ensure_tables));
  auto schema = co_await std::move(pending_schema);
  if (!schema) {
    CZ_ERROR("gateway: failed to ensure gateway schema: {}", schema.error().text());
    record_start_failure(app, ApiFailureCode::Db,
                         "the gateway database could not be prepared: " + schema.error().text());
    co_return;
  }
  if (*schema) (void)app.emit(CONSUMERS_CHANGED_EVENT, util::OrderedJson());

  // 5-6. The pairing tables and an open pairing window.
  if (options.pairing.ensure_schema) {
    auto prepare_pairing = [ensure = options.pairing.ensure_schema, pool] { return ensure(*pool); };
    auto pending = app.runtime().spawn_blocking(std::move(prepare_pairing));
    auto pairing = co_await std::move(pending);
    if (!pairing) {
      CZ_ERROR("gateway: failed to ensure pairing claim schema: {}", pairing.error());
      record_start_failure(app, ApiFailureCode::Db, "the pairing store could not be prepared: " + pairing.error());
      co_return;
    }
  }
  if (options.pairing.read_deadline) {
    auto look_up_window = [deadline_of = options.pairing.read_deadline, pool] { return deadline_of(*pool); };
    auto pending = app.runtime().spawn_blocking(std::move(look_up_window));
    auto deadline = co_await std::move(pending);
    const auto now = util::now_utc();
    // `now` is taken after the database read, so the time that read took does not lengthen the
    // delay. A deadline 90 s ahead schedules a refresh in 90 s, one equal to `now` in 0 s, and a
    // past one none.
    if (deadline && *deadline >= now && options.pairing.schedule_window_refresh) {
      options.pairing.schedule_window_refresh(app, *deadline - now);
    }
  }

  // 7. The loopback credential. The raw token is not kept past this step.
  {
    auto path = options.token_path ? options.token_path() : loopback::token_file_path();
    util::Status credential;
    if (!path) {
      credential = util::fail(path.error());
    } else {
      auto prepare = [pool, token_path = *path] { return prepare_loopback_credential(*pool, token_path); };
      auto pending = app.runtime().spawn_blocking(std::move(prepare));
      auto prepared = co_await std::move(pending);
      if (!prepared) {
        credential = util::fail(prepared.error());
      } else if (prepared->minted) {
        analytics::emit_consumer_granted(analytics::ConsumerLabel::Loopback, 1);
      }
    }
    if (!credential) {
      CZ_ERROR("gateway: failed to initialize loopback token: {}", credential.error());
      record_start_failure(app, ApiFailureCode::Other,
                           "the loopback token could not be initialized: " + credential.error());
      co_return;
    }
  }

  // 8. The runtime record of this generation.
  GatewayRuntime runtime(std::make_unique<AppRuntimeSink>(app));
  // Taken after the tables and credential are ready, so the failures above return without using up
  // a generation. The number goes to the announcement check and to each listener, which ties them
  // to this run.
  auto started = runtime.start();
  if (!started) {
    CZ_ERROR("gateway: runtime already running (unexpected at startup); not started this run");
    co_return;
  }
  const std::uint64_t generation = *started;

  // 9. A switch-off that landed while start-up ran.
  if (!publish_gateway_enabled(read)) {
    CZ_INFO("gateway: an operator disable landed during startup; abandoning this run before bind");
    co_return;
  }
  auto jobs = options.jobs ? options.jobs : registry_gateway_jobs(app);
  auto recording = options.recording
                       ? options.recording
                       : std::make_shared<RealRecordingControl>(app, std::make_shared<RealHost>(app, jobs));
  auto deps = std::make_shared<RealGatewayDeps>(app, pool, recording, jobs);

  // 10. The event bus: receiver A exists before the bridge publishes, so the fan-out misses nothing.
  EventBus bus;
  // `publish` drops an event when no receiver is subscribed, and a new receiver starts after the
  // events already kept, so nothing published before this line could be read through it later.
  BusReceiver webhooks_receiver = bus.subscribe();
  publish_webhooks_live(read);
  publish_webhook_local_allowlist(read);
  if (options.spawn_event_bridge) runtime.add_listeners(options.spawn_event_bridge(app, bus));

  // 11. The upload folder, swept of files no live import owns, and its tracker.
  auto tracker = std::make_shared<ImportTempLifecycle>(IMPORT_BUDGET_BYTES, IMPORT_MAX_LIVE,
                                                       IMPORT_DECODED_LIMIT_BYTES);
  const std::optional<std::filesystem::path> folder = upload_folder(options);
  if (folder) {
    auto listing = owned_uploads(jobs);
    auto owned = co_await std::move(listing);
    auto sweep = [tracker, dir = *folder, owned = std::move(owned)] { return tracker->wipe_all(dir, owned); };
    auto pending = app.runtime().spawn_blocking(std::move(sweep));
    // Awaited before the listeners bind, because `wipe_all` clears the counters and deletes files
    // it does not find in `owned`: an upload arriving during the sweep could lose both its
    // reservation and its file.
    co_await std::move(pending);
  }
  set_live_import_lifecycle(tracker);
  BusReceiver cleanup_receiver = bus.subscribe();

  // 12. The tasks on the bus.
  spawn_import_temp_cleanup(app.runtime(), tracker, std::move(cleanup_receiver), live_import_jobs(jobs));
  if (options.spawn_webhook_fanout) {
    options.spawn_webhook_fanout(app, std::move(webhooks_receiver), *pool);
  } else {
    drain_receiver(app, std::move(webhooks_receiver), *pool);
  }

  // 13-14. The listener configuration and the router state.
  const bool lan_enabled = read().lan_enabled;
  GatewayState state;
  state.imports_dir = folder.value_or(std::filesystem::path());
  state.deps = deps;
  // Copies share one bus, which closes when the last goes, so the copy in `state` keeps the tasks
  // of step 12 receiving for as long as it is held.
  state.events = bus;
  state.import_lifecycle = tracker;
  state.remote_recording_prearmed = start_config.remote_recording_prearmed;
  state.lan_enabled = lan_enabled;

  // 15. The announcement.
  if (runtime.running() && runtime.generation() == generation) {
    // Has to come before step 16, which moves `runtime` away and leaves nothing to compare the
    // generation with.
    AppRuntimeSink(app).emit_api_state({.effective_enabled = true, .persist_failed = false});
  }

  // 16. Publication. A newer generation already live keeps the ports: this one binds nothing.
  if (!set_gateway_runtime(std::move(runtime))) {
    CZ_WARN("gateway: generation {} was superseded before it bound; not serving this run", generation);
    co_return;
  }

  // 17. The listeners.
  ListenerOptions listener = options.listener;
  {
    const RouterLayers real = auth::auth_layers();
    // Filled slot by slot: options that supply just `audit` still get the real `authenticate` and
    // `check_scope`.
    if (!listener.layers.authenticate) listener.layers.authenticate = real.authenticate;
    if (!listener.layers.audit) listener.layers.audit = real.audit;
    if (!listener.layers.check_scope) listener.layers.check_scope = real.check_scope;
  }
  const std::string loopback_address = fmt::format("{}:{}", options.loopback_host, start_config.port);
  if (!lan_enabled) {
    co_await serve_http(std::move(state), loopback_address, generation, listener);
    co_return;
  }
  OPENSSL_init_ssl(0, nullptr);  // the process-wide default provider; a second call changes nothing
  std::function<util::Result<TlsMaterial>()> prepare_cert = options.ensure_cert;
  if (!prepare_cert) prepare_cert = [] { return ensure_cert(); };
  auto pending_cert = app.runtime().spawn_blocking(std::move(prepare_cert));
  auto material = co_await std::move(pending_cert);
  if (!material) {
    // A certificate failure costs only the LAN listener: it is logged, not recorded as a start
    // failure, and this coroutine goes on to serve loopback.
    CZ_ERROR("gateway: failed to prepare LAN TLS cert ({}); LAN HTTPS listener not started, loopback HTTP only",
             material.error());
    co_await serve_http(std::move(state), loopback_address, generation, listener);
    co_return;
  }
  // Set before the HTTPS listener starts, so the fingerprint is in place when the first LAN client
  // connects.
  set_cert_fingerprint(material->fingerprint);
  const std::string lan_address = fmt::format("{}:{}", options.lan_host, start_config.tls_port);
  CZ_INFO("gateway LAN HTTPS on {} (self-signed; pin fingerprint {})", lan_address, material->fingerprint);

  // No value is ever sent; closing the channel is the signal that the loopback listener has ended.
  auto loopback_done = std::make_shared<shell::Channel<bool>>();
  // The closure gets its own copies, because `serve_https` below takes the original `state` by
  // move. The inner lambda captures nothing and takes its arguments by value, so they live in the
  // coroutine's frame and do not depend on the closure.
  app.runtime().spawn_task([loopback_state = state, loopback_address, generation, listener, loopback_done]() mutable {
    return [](GatewayState s, std::string address, std::uint64_t g, ListenerOptions o,
              std::shared_ptr<shell::Channel<bool>> done) -> shell::Task<void> {
      co_await serve_http(std::move(s), std::move(address), g, std::move(o));
      done->close();
    }(std::move(loopback_state), std::move(loopback_address), generation, std::move(listener), loopback_done);
  });
  co_await serve_https(std::move(state), lan_address, std::move(material->cert_pem), std::move(material->key_pem),
                       generation, listener);
  // Waits for the loopback listener as well, so the run is over only when both have ended; if
  // loopback ended first, the closed channel leaves nothing to wait for.
  co_await loopback_done->receive();
}

}  // namespace corvane::gateway
