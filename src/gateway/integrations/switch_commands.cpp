/*
 * Carries out the page's switch commands and builds the table that registers them. Apart from the
 * engine restart, a command first gets the database pool, then changes the settings inside
 * with_config_locked, and after that call has returned starts or stops serving or announces the
 * doors. It ends by answering from a fresh snapshot, so the page sees the state after the change.
 * Failures travel as IntegrationsError and become JSON at the point of return.
 */
#include "gateway/integrations/switch_commands.h"

#include <fmt/format.h>

#include <stdexcept>

#include "gateway/integrations/door_switches.h"
#include "gateway/integrations/integrations_clock.h"
#include "gateway/integrations/pending_undo.h"
#include "gateway/lifecycle/runtime_commands.h"
#include "gateway/integrations/switches.h"
#include "shell/state.h"

namespace corvane::gateway {

// The page's "door" argument: exactly "lan" or "webhooks".
template <class BasicJson>
void from_json(const BasicJson& value, DoorKind& door) {
  // A from_json has no return value to carry a refusal, so both refusals are thrown. The match is
  // case-sensitive: "lan" is accepted, while "Lan" ends as an unknown variant.
  if (!value.is_string()) {
    throw std::invalid_argument(std::string("invalid type: ") + value.type_name() + ", expected a door text");
  }
  const auto text = value.template get<std::string>();
  if (text == "lan") {
    door = DoorKind::Lan;
  } else if (text == "webhooks") {
    door = DoorKind::Webhooks;
  } else {
    throw std::invalid_argument(fmt::format("unknown variant `{}`, expected `lan` or `webhooks`", text));
  }
}

namespace {

using util::OrderedJson;
using Reply = std::expected<OrderedJson, OrderedJson>;

// The flags choose the shape of the reply. With `api` false the doors object is answered bare,
// whatever `doors` says; with `api` alone it is {"api": …}; with both it is {"api": …, "doors":
// …}. An error at this point concerns the snapshot and does not take back the change made before
// it.
shell::Task<Reply> snapshot_reply(shell::Shell& shell, bool api, bool doors) {
  // The task gets a name before it is awaited, the form used throughout these coroutines, so that
  // no temporary task has to live across the suspension.
  auto pending = fresh_snapshot(shell);
  auto snapshot = co_await std::move(pending);
  if (!snapshot) co_return std::unexpected(to_json(snapshot.error()));
  if (!api) co_return snapshot::to_json(snapshot->doors);
  OrderedJson out = OrderedJson::object();
  out["api"] = snapshot::to_json(snapshot->api);
  if (doors) out["doors"] = snapshot::to_json(snapshot->doors);
  co_return out;
}

// After a door switch: the error, or the door announcement and the snapshot's doors.
shell::Task<Reply> doors_after(shell::Shell& shell, const database::Pool& pool,
                               const std::expected<GatewayConfig, IntegrationsError>& switched) {
  if (!switched) co_return std::unexpected(to_json(switched.error()));
  // Announces from the configuration the locked change returned, and finishes before the snapshot
  // for the reply is taken.
  auto announcing = recompute_doors(shell, pool, *switched);
  co_await std::move(announcing);
  auto reply = snapshot_reply(shell, false, false);
  co_return co_await std::move(reply);
}

using DoorSwitch = std::function<std::expected<GatewayConfig, IntegrationsError>(const GatewayConfig&, const ConfigSaver&)>;

// Owns `change`, a pointer (shell/runtime.h's coroutine-temporary rule).
shell::Task<Reply> run_door_switch(shell::Shell& shell, DoorSwitch* change) {
  // Ownership is taken before anything can return, so the early exit without a pool frees the
  // change too.
  std::unique_ptr<DoorSwitch> owned(change);
  auto pool = app_pool(shell);
  if (!pool) co_return std::unexpected(to_json(pool.error()));
  // Capturing `owned` by reference works because this coroutine's frame stays alive, suspended,
  // until the locked call has finished.
  auto locked = with_config_locked([&owned](GatewayConfig current, const ConfigSaver& save) {
    return (*owned)(current, save);
  });
  const auto switched = co_await std::move(locked);
  auto after = doors_after(shell, *pool, switched);
  co_return co_await std::move(after);
}

// Moves the closure to the heap and hands over a raw pointer, so the coroutine's parameter is
// trivial; run_door_switch deletes it.
shell::Task<Reply> door_switch(shell::Shell& shell, DoorSwitch change) {
  return run_door_switch(shell, std::make_unique<DoorSwitch>(std::move(change)).release());
}

shell::Task<Reply> set_api_enabled(shell::Shell& shell, bool enabled) {
  auto pool = app_pool(shell);
  if (!pool) co_return std::unexpected(to_json(pool.error()));
  auto locked = with_config_locked([enabled](GatewayConfig current, const ConfigSaver& save) {
    // The clock is read inside the locked call, so time spent waiting for the lock does not
    // shorten the undo window.
    return set_api_enabled_impl(current, enabled, save, integrations_now());
  });
  const auto switched = co_await std::move(locked);
  // Teardown comes before the error test: switching off runs it even when the settings change
  // failed, and the error is reported afterwards. Switching on is the reverse, since a start is
  // tried only after the change succeeded.
  if (!enabled) {
    auto tearing = teardown_for_off(shell);
    co_await std::move(tearing);
  }
  if (!switched) co_return std::unexpected(to_json(switched.error()));
  if (enabled) start_unless_serving(shell);
  auto reply = snapshot_reply(shell, true, false);
  co_return co_await std::move(reply);
}

shell::Task<Reply> set_lan_enabled(shell::Shell& shell, bool enabled) {
  auto pool = app_pool(shell);
  if (!pool) co_return std::unexpected(to_json(pool.error()));
  auto locked = with_config_locked(
      [enabled](GatewayConfig current, const ConfigSaver& save) -> std::expected<GatewayConfig, IntegrationsError> {
        // A live import blocks the change only when it would force a restart. With `enabled` true
        // and a bound generation of 0 the values differ, so the change is refused; with a
        // generation of 5 the LAN listener is already bound, no restart follows and the change
        // goes through. The lambda names its return type because one branch returns
        // std::unexpected and the other a full result.
        const bool serves = effective_api_enabled();
        const bool lan_bound = LAN_BOUND_GENERATION.load() != 0;
        if (live_import_count() > 0 && serves && enabled != lan_bound) {
          return std::unexpected(IntegrationsError{
              IntegrationsCode::ImportInFlight,
              "An import is still processing \u2014 finish or cancel it before changing this setting."});
        }
        return set_lan_enabled_impl(current, enabled, save);
      });
  const auto switched = co_await std::move(locked);
  if (!switched) co_return std::unexpected(to_json(switched.error()));
  // The state is read again because it may have moved since the locked call. claim_start stands
  // last so that the claim is taken only when a restart is needed; if it is not granted, the
  // restart is skipped and the doors are still answered.
  if (effective_api_enabled() && enabled != (LAN_BOUND_GENERATION.load() != 0) && claim_start()) {
    auto stopping = stop_serving(shell);
    auto stopped = co_await std::move(stopping);
    // On a failed stop the claim must be given back, or later starts could not claim it. The
    // settings change has already been made by then and is not reverted here.
    if (!stopped) {
      record_bind_failure_and_nudge(
          shell, ApiFailure{ApiFailureCode::PortInUse, "the gateway could not restart: " + stopped.error().message, true});
      release_start_claim();
      co_return std::unexpected(to_json(stopped.error()));
    }
    // The claim is still held at this call, and the start is not awaited, so the reply may
    // describe doors that are not bound yet.
    spawn_engine_start(shell);
  }
  auto after = doors_after(shell, *pool, switched);
  co_return co_await std::move(after);
}

shell::Task<Reply> undo_change(shell::Shell& shell, std::string token) {
  auto pool = app_pool(shell);
  if (!pool) co_return std::unexpected(to_json(pool.error()));
  // Brings two results out of the locked call: whether the undo turns the API off, and the
  // restored settings or the refusal.
  struct Undone {
    bool switches_off = false;
    std::expected<GatewayConfig, IntegrationsError> restored;
  };
  auto locked = with_config_locked([&token](GatewayConfig current, const ConfigSaver& save) {
    // One instant serves both the peek and the undo, so the offer cannot expire between the two.
    // The peek does not consume the token, which undo_impl still has to match.
    const auto now = integrations_now();
    auto peek = matching_undo(token, now, false);
    // True when the API is on now and the saved value is off, as when undoing a switch-on. A
    // refused token leaves it false, so no teardown runs.
    const bool switches_off = current.enabled && peek && !peek->api_enabled;
    return Undone{switches_off, undo_impl(current, token, now, save)};
  });
  const auto undone = co_await std::move(locked);
  if (undone.switches_off) {
    auto tearing = teardown_for_off(shell);
    co_await std::move(tearing);
  }
  if (!undone.restored) co_return std::unexpected(to_json(undone.restored.error()));
  if (undone.restored->enabled) start_unless_serving(shell);
  // Both parts are answered because the saved values cover the LAN and webhooks doors as well as
  // the API.
  auto reply = snapshot_reply(shell, true, true);
  co_return co_await std::move(reply);
}

using shell::AppParam;
using shell::Arg;
using Shell = std::reference_wrapper<shell::Shell>;

}  // namespace

// In each entry the handler's parameters correspond by position to AppParam and the Arg
// descriptors, so the two must be changed together. The Arg names are the keys the page sends.
std::vector<shell::CommandEntry> switch_commands() {
  std::vector<shell::CommandEntry> out;
  constexpr auto Task = shell::CommandMode::Task;
  out.push_back(shell::command(
      "restart_integrations_engine", Task, 27,
      [](Shell shell) -> shell::Task<Reply> {
        auto pending = restart_impl(shell.get());
        auto api = co_await std::move(pending);
        if (!api) co_return std::unexpected(to_json(api.error()));
        // Answers the API state bare, unlike set_api_enabled, which nests it under "api".
        co_return snapshot::to_json(*api);
      },
      AppParam{}));
  out.push_back(shell::command(
      "set_api_enabled", Task, 27, [](Shell shell, bool enabled) { return set_api_enabled(shell.get(), enabled); },
      AppParam{}, Arg<bool>{"enabled"}));
  out.push_back(shell::command(
      "set_lan_enabled", Task, 27, [](Shell shell, bool enabled) { return set_lan_enabled(shell.get(), enabled); },
      AppParam{}, Arg<bool>{"enabled"}));
  out.push_back(shell::command(
      "set_deeplink_enabled", Task, 27,
      [](Shell shell, bool enabled) {
        // The closure copies `enabled` because it runs after this handler has returned its task; a
        // reference would dangle. The door commands below capture by value for the same reason.
        return door_switch(shell.get(), [enabled](const GatewayConfig& current, const ConfigSaver& save) {
          return set_deeplink_enabled_impl(current, enabled, save);
        });
      },
      AppParam{}, Arg<bool>{"enabled"}));
  out.push_back(shell::command(
      "set_webhooks_enabled", Task, 27,
      [](Shell shell, bool enabled) {
        return door_switch(shell.get(), [enabled](const GatewayConfig& current, const ConfigSaver& save) {
          return set_webhooks_enabled_impl(current, enabled, save);
        });
      },
      AppParam{}, Arg<bool>{"enabled"}));
  out.push_back(shell::command(
      "set_door_off", Task, 27,
      [](Shell shell, DoorKind door, bool off) {
        return door_switch(shell.get(), [door, off](const GatewayConfig& current, const ConfigSaver& save) {
          return set_door_off_impl(current, door, off, save);
        });
      },
      AppParam{}, Arg<DoorKind>{"door"}, Arg<bool>{"off"}));
  out.push_back(shell::command(
      "set_webhook_local_targets", Task, 27,
      [](Shell shell, std::vector<std::string> targets) {
        // The list is moved into the closure, which then owns it until the locked change has used
        // it.
        return door_switch(shell.get(), [targets = std::move(targets)](const GatewayConfig& current,
                                                                       const ConfigSaver& save) {
          return set_webhook_local_targets_impl(current, targets, save);
        });
      },
      AppParam{}, Arg<std::vector<std::string>>{"targets"}));
  out.push_back(shell::command(
      "undo_integrations_change", Task, 27,
      [](Shell shell, std::string token) { return undo_change(shell.get(), std::move(token)); }, AppParam{},
      Arg<std::string>{"undoToken"}));
  return out;
}

}  // namespace corvane::gateway
