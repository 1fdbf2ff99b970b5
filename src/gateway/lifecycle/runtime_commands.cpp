#include "gateway/lifecycle/runtime_commands.h"

#include <fmt/format.h>

#include "database/app_state.h"
#include "gateway/integrations/doors.h"
#include "gateway/integrations/integrations_clock.h"
#include "gateway/integrations/integrations_snapshot.h"
#include "gateway/lifecycle/runtime.h"
#include "gateway/integrations/switches.h"
#include "shell/state.h"
#include "util/log.h"

namespace corvane::gateway {

std::atomic<bool> START_IN_FLIGHT{false};
std::atomic<bool> START_WANTED{false};

namespace {

constexpr std::string_view kLogTarget = "app_lib::gateway::runtime_commands";

std::atomic<std::size_t> running_tasks{0};

// Counts one engine task for as long as its coroutine frame lives (to its end, or until the runtime drops it).
struct TaskCount {
  TaskCount() { running_tasks.fetch_add(1); }
  ~TaskCount() { running_tasks.fetch_sub(1); }
  TaskCount(const TaskCount&) = delete;
  TaskCount& operator=(const TaskCount&) = delete;
};

// The start-done signal: set when the start task's frame ends, whether it ran to its end or was dropped.
struct SignalDone {
  std::shared_ptr<std::atomic<bool>> done;
  ~SignalDone() { done->store(true); }
};

std::shared_ptr<EngineControl> control_of(shell::Shell& shell) {
  auto control = shell.state().try_get<EngineControl>();
  return control ? control : std::make_shared<EngineControl>();
}

std::chrono::steady_clock::time_point now_on(const EngineControl& control) {
  return control.monotonic ? control.monotonic() : std::chrono::steady_clock::now();
}

struct Poll {
  std::shared_ptr<EngineControl> control;
  std::chrono::nanoseconds timeout;
  std::function<bool()> predicate;
};

// Owns `poll`: only a pointer crosses into the coroutine (shell/runtime.h's coroutine-temporary rule).
shell::Task<bool> run_poll(Poll* poll) {
  std::unique_ptr<Poll> owned(poll);
  const auto deadline = now_on(*owned->control) + owned->timeout;
  for (;;) {
    if (owned->predicate()) co_return true;
    if (now_on(*owned->control) >= deadline) co_return false;
    co_await shell::sleep_for(ENGINE_POLL);
  }
}

shell::Task<bool> poll_until(std::shared_ptr<EngineControl> control, std::chrono::nanoseconds timeout,
                             std::function<bool()> predicate) {
  return run_poll(std::make_unique<Poll>(Poll{std::move(control), timeout, std::move(predicate)}).release());
}

// The watcher's hold on the start claim: released once, by the watcher, or when its task is dropped unrun (the
// runtime shutting down), so that no claim outlives the task meant to release it.
struct ClaimRelease {
  std::atomic<bool> released{false};
  void release() {
    if (!released.exchange(true)) START_IN_FLIGHT.store(false);
  }
  ~ClaimRelease() { release(); }
};

shell::Task<void> hold_claim_until_resolved(std::shared_ptr<EngineControl> control,
                                            std::shared_ptr<std::atomic<bool>> done,
                                            std::shared_ptr<ClaimRelease> claim) {
  TaskCount count;
  auto waiting = poll_until(control, START_CLAIM_LIMIT, [done] {
    return done->load() || LISTENERS_BOUND.load();
  });
  if (!co_await std::move(waiting)) {
    CZ_WARN("gateway: a start neither bound nor returned within {}s; releasing the start claim",
            START_CLAIM_LIMIT.count());
  }
  claim->release();
}

IntegrationsError no_app_state() { return {IntegrationsCode::Db, "the app database is not available yet"}; }

}  // namespace

bool claim_start() {
  bool expected = false;
  return START_IN_FLIGHT.compare_exchange_strong(expected, true);
}

void release_start_claim() { START_IN_FLIGHT.store(false); }

std::size_t engine_tasks_running() { return running_tasks.load(); }

void spawn_boot_start(shell::Shell& shell, StartOptions options) {
  if (!shell.state().try_get<EngineControl>()) {
    auto held = std::make_shared<StartOptions>(std::move(options));
    shell.state().manage(std::make_shared<EngineControl>(EngineControl{
        [held](shell::Shell& app) {
          auto copy = std::make_shared<StartOptions>(*held);
          return start_gateway(app, std::move(*copy));
        },
        {}}));
  }
  if (!claim_start()) {
    CZ_WARN("gateway: a start was already in flight at launch; not starting a second");
    return;
  }
  spawn_engine_start(shell);
}

namespace {

// The watcher, then the start a switch asked for while this one held the claim.
shell::Task<void> watch_then_start_wanted(shell::Shell& shell, std::shared_ptr<EngineControl> control,
                                          std::shared_ptr<std::atomic<bool>> done,
                                          std::shared_ptr<ClaimRelease> claim) {
  auto holding = hold_claim_until_resolved(std::move(control), std::move(done), std::move(claim));
  co_await std::move(holding);
  if (START_WANTED.exchange(false) && !effective_api_enabled() && claim_start()) spawn_engine_start(shell);
}

}  // namespace

void start_unless_serving(shell::Shell& shell) {
  if (effective_api_enabled()) return;
  if (claim_start()) {
    spawn_engine_start(shell);
    return;
  }
  START_WANTED.store(true);
  // The holder may have released the claim in between: then nobody would read the wish.
  if (!START_IN_FLIGHT.load() && START_WANTED.exchange(false) && claim_start()) spawn_engine_start(shell);
}

void spawn_engine_start(shell::Shell& shell) {
  auto control = control_of(shell);
  auto done = std::make_shared<std::atomic<bool>>(false);
  shell.runtime().spawn_task([&shell, control, done]() -> shell::Task<void> {
    TaskCount count;
    SignalDone signal{done};
    if (control->start) {
      auto pending = control->start(shell);
      co_await std::move(pending);
    } else {
      auto pending = start_gateway(shell, StartOptions{});
      co_await std::move(pending);
    }
  });
  auto claim = std::make_shared<ClaimRelease>();
  shell.runtime().spawn_task(
      [&shell, control, done, claim]() { return watch_then_start_wanted(shell, control, done, claim); });
}

shell::Task<bool> await_until(shell::Shell& shell, std::chrono::nanoseconds timeout, std::function<bool()> predicate) {
  return poll_until(control_of(shell), timeout, std::move(predicate));
}

shell::Task<std::expected<void, IntegrationsError>> stop_serving(shell::Shell& shell) {
  CONFIG_GENERATION.fetch_add(1);
  set_gateway_enabled(false);
  WEBHOOKS_LIVE.store(false);
  with_gateway_runtime([](RuntimeSlot& slot) {
    if (slot) slot->disable(false);
  });
  auto released = await_until(shell, STOP_WAIT, [] {
    return !LISTENERS_BOUND.load() && LAN_BOUND_GENERATION.load() == 0;
  });
  if (!co_await std::move(released)) {
    co_return std::unexpected(IntegrationsError{
        IntegrationsCode::PortInUse,
        "Couldn't start: the previous listener is still releasing its port. Try again in a moment."});
  }
  co_return std::expected<void, IntegrationsError>{};
}

shell::Task<void> teardown_for_off(shell::Shell& shell) {
  auto stopping = stop_serving(shell);
  auto stopped = co_await std::move(stopping);
  if (!stopped) CZ_WARN("gateway: the API is off, but a listener is still draining: {}", stopped.error().message);
}

shell::Task<void> recompute_doors(shell::Shell& shell, const database::Pool& pool, const GatewayConfig& config) {
  auto gathering = shell.runtime().spawn_blocking([pool = pool, config = config] {
    const auto inputs = doors::gather_inputs(pool, config, integrations_now());
    return doors::derive(inputs, inputs.engine_up);
  });
  const auto derived = co_await std::move(gathering);
  doors::AppDoorSink(shell).emit_doors_changed(derived);
}

shell::Task<std::expected<snapshot::IntegrationsSnapshot, IntegrationsError>> fresh_snapshot(shell::Shell& shell) {
  return snapshot::get_integrations_snapshot(shell);
}

GateFacts facts_for(const GatewayConfig& config) {
  return GateFacts{config.enabled, GATEWAY_ENABLED.load() && WEBHOOKS_LIVE.load() && LISTENERS_BOUND.load()};
}

std::expected<void, IntegrationsError> gate(GatedAction action, const GateFacts& facts) {
  const bool passes = action == GatedAction::RestartEngine     ? facts.api_on
                      : action == GatedAction::TestDestination ? facts.webhooks_live
                                                               : true;
  if (passes) return {};
  return std::unexpected(IntegrationsError{IntegrationsCode::ApiOff, "Automation API is off. Turn it on to continue?"});
}

std::expected<database::Pool, IntegrationsError> app_pool(shell::Shell& shell) {
  auto app = shell.state().try_get<database::AppState>();
  if (!app) return std::unexpected(no_app_state());
  return app->database_manager.pool();
}

IntegrationsError db_error(const database::DbError& error) {
  return IntegrationsError{IntegrationsCode::Db,
                           fmt::format("the integrations database could not be reached: {}", error.text())};
}

shell::Task<std::expected<snapshot::ApiState, IntegrationsError>> restart_impl(shell::Shell& shell) {
  if (!shell.state().try_get<database::AppState>()) co_return std::unexpected(no_app_state());
  auto reading = shell.runtime().spawn_blocking([] { return read_gateway_config(); });
  const GatewayConfig config = co_await std::move(reading);
  if (auto passed = gate(GatedAction::RestartEngine, facts_for(config)); !passed) {
    co_return std::unexpected(std::move(passed.error()));
  }
  if (!claim_start()) {
    co_return std::unexpected(
        IntegrationsError{IntegrationsCode::Internal, "The engine is already starting. Give it a moment."});
  }
  // Released again if the command is dropped before the start takes the claim over.
  struct ClaimGuard {
    bool owned = true;
    ~ClaimGuard() {
      if (owned) release_start_claim();
    }
  } claim;
  auto stopping = stop_serving(shell);
  auto stopped = co_await std::move(stopping);
  if (!stopped) {
    record_bind_failure_and_nudge(
        shell, ApiFailure{ApiFailureCode::PortInUse, "the gateway could not restart: " + stopped.error().message, true});
    co_return std::unexpected(std::move(stopped.error()));
  }
  claim.owned = false;
  spawn_engine_start(shell);
  auto snapshotting = fresh_snapshot(shell);
  auto snapshot = co_await std::move(snapshotting);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  co_return std::move(snapshot->api);
}

}  // namespace corvane::gateway
