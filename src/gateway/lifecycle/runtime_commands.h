// The desktop side's control of the gateway engine: the one start claim START_IN_FLIGHT that keeps two starts
// from running at once, the start at launch, stopping the engine and waiting until its ports are free, the
// teardown when the API is switched off, the door announcement after a change, the facts and the gate the
// Integrations commands check, and `restart_impl` behind `restart_integrations_engine`.
//
// A start is claimed by a compare-and-swap of START_IN_FLIGHT from false to true; the claim passes to
// `spawn_engine_start`, whose watcher releases it as soon as the loopback listener binds, when the start routine
// returns (or its task is dropped), or after 30 seconds at the latest ("gateway: a start neither bound nor returned
// within 30s; releasing the start claim"). Every stop raises CONFIG_GENERATION first, so that a start still reading
// older settings does not switch the API back on.
//
// Errors are `IntegrationsError` values: "api_off" (the gate), "port_in_use" (a listener still bound 8 seconds
// after a stop), "internal" (a restart while a start holds the claim), "db".
// Concurrency: every flag is an atomic read without a lock; the waits poll every 50 ms on runtime timers, their
// deadlines read from the `EngineControl` clock. The start task and the watcher are counted
// (`engine_tasks_running`) so that tests can wait for them to end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>

#include "database/pool.h"
#include "database/sqlite.h"
#include "gateway/lifecycle/config.h"
#include "gateway/integrations/integrations_error.h"
#include "gateway/lifecycle/lifecycle.h"
#include "gateway/integrations/snapshot.h"
#include "shell/shell.h"

namespace corvane::gateway {

extern std::atomic<bool> START_IN_FLIGHT;
// Set when a switch turned the API on while another start held the claim: that start may already have read the
// switch as off, so its watcher starts once more after releasing the claim unless the gateway then serves.
extern std::atomic<bool> START_WANTED;

inline constexpr std::chrono::seconds START_CLAIM_LIMIT{30};
inline constexpr std::chrono::seconds STOP_WAIT{8};
inline constexpr std::chrono::milliseconds ENGINE_POLL{50};

// How this application starts its engine and how the waits tell time: the program's start routine is
// start_gateway with the options of the launch (registered in the shell's state by spawn_boot_start); tests
// register a scripted routine or a fast clock first. An empty member has the program's behaviour.
struct EngineControl {
  std::function<shell::Task<void>(shell::Shell&)> start;
  std::function<std::chrono::steady_clock::time_point()> monotonic;
};

// Claims START_IN_FLIGHT (false → true); false when a start holds it.
bool claim_start();
void release_start_claim();

// At launch: registers `options` as the start routine's unless an `EngineControl` is registered, then claims and
// spawns a start; with the claim held it warns "gateway: a start was already in flight at launch; not starting a
// second" and does nothing more.
void spawn_boot_start(shell::Shell& shell, StartOptions options);

// The caller holds the claim, which passes to the spawned start task and its watcher. Returns at once.
void spawn_engine_start(shell::Shell& shell);
// Starts the engine unless it serves; when a start holds the claim, asks its watcher for one more start
// (START_WANTED) instead of starting a second one beside it.
void start_unless_serving(shell::Shell& shell);

// Start tasks and watchers not yet ended.
std::size_t engine_tasks_running();

// Polls `predicate` every 50 ms until it holds (true) or `timeout` has passed on the control's clock (false).
shell::Task<bool> await_until(shell::Shell& shell, std::chrono::nanoseconds timeout, std::function<bool()> predicate);

// CONFIG_GENERATION + 1, the API and webhooks off, the live runtime disabled, then waits up to 8 seconds for both
// listener flags to clear: port_in_use "Couldn't start: the previous listener is still releasing its port. Try
// again in a moment." when they do not.
shell::Task<std::expected<void, IntegrationsError>> stop_serving(shell::Shell& shell);
// stop_serving whose failure is only the warning "gateway: the API is off, but a listener is still draining: {}".
shell::Task<void> teardown_for_off(shell::Shell& shell);

// Gathers the door inputs for `config`, derives the doors and announces them (doors.h's AppDoorSink). The
// arguments are copied before the first suspension.
shell::Task<void> recompute_doors(shell::Shell& shell, const database::Pool& pool, const GatewayConfig& config);

// The snapshot of integrations_snapshot.h.
shell::Task<std::expected<snapshot::IntegrationsSnapshot, IntegrationsError>> fresh_snapshot(shell::Shell& shell);

struct GateFacts {
  bool api_on = false;         // the settings' `enabled`
  bool webhooks_live = false;  // GATEWAY_ENABLED, WEBHOOKS_LIVE and LISTENERS_BOUND
};
GateFacts facts_for(const GatewayConfig& config);

enum class GatedAction { RestartEngine, TestDestination, Other };
// Restarting needs api_on, testing a destination webhooks_live (both refused with api_off "Automation API is off.
// Turn it on to continue?"); every other action passes.
std::expected<void, IntegrationsError> gate(GatedAction action, const GateFacts& facts);

// The pool of the registered application state; db "the app database is not available yet" before it exists.
std::expected<database::Pool, IntegrationsError> app_pool(shell::Shell& shell);

// db "the integrations database could not be reached: {error}".
IntegrationsError db_error(const database::DbError& error);

// The restart: application state, the gate, the claim ("internal" "The engine is already starting. Give it a
// moment." while held), stop_serving (its failure recorded as the API failure port_in_use "the gateway could not
// restart: {message}", retryable, and the claim released), a new start, and the `ApiState` of a fresh snapshot.
shell::Task<std::expected<snapshot::ApiState, IntegrationsError>> restart_impl(shell::Shell& shell);

}  // namespace corvane::gateway
