/*
 * Builds the tray menu from the recording state and the onboarding mode, and turns menu clicks
 * into session actions. A click first puts up an intermediate menu such as "Stopping..." and then
 * spawns a handler; if the handler fails, it rebuilds the menu from the session's phase word.
 * After a successful stop, pause or resume the handler does not refresh the menu itself. The
 * session calls and the sleep go through a replaceable set of services shared by the process and
 * guarded by a mutex.
 */
#include "desktop/tray.h"

#include <mutex>

#include "audio/session/facade.h"
#include "audio/session/recording_manager.h"
#include "audio/session/stop/stop_road.h"
#include "desktop/onboarding.h"
#include "desktop/window_utils.h"
#include "shell/dispatcher.h"
#include "util/log.h"

namespace corvane::desktop::tray {
namespace {
constexpr std::string_view kLogTarget = "corvane::desktop::tray";

using audio::session::Origin;
using audio::session::PhaseCode;

std::mutex services_mutex;
// An empty member means that the default is used, so a replacement may fill in just the services
// it needs.
TrayServices installed;

// Returns a copy, so a caller can call and await a service without holding the mutex, and a later
// replacement does not disturb a handler already under way. The defaults go into the copy and
// never into the installed set.
TrayServices services() {
  TrayServices s;
  {
    std::lock_guard lock(services_mutex);
    s = installed;
  }
  if (!s.phase_word) s.phase_word = [] { return audio::session::owner().phase_word(); };
  if (!s.is_paused) {
    // Without a manager, or with one that has no state yet, the answer is not paused.
    s.is_paused = [] {
      return audio::session::owner().with_manager_slot([](const auto& manager) {
        return manager && manager->state() && manager->state()->is_paused();
      });
    };
  }
  if (!s.stop) s.stop = stop_through_facade;
  if (!s.pause) s.pause = pause_current_recording;
  if (!s.resume) s.resume = resume_current_recording;
  if (!s.sleep) s.sleep = [](std::chrono::milliseconds d) { return shell::sleep_for(d); };
  return s;
}

}  // namespace

// Hands update_tray_menu to the session as a callback, because pause_or_resume refreshes the menu
// itself only on failure.
util::Status pause_current_recording(shell::Shell& shell) {
  return audio::session::pause_recording(shell, audio::session::owner(), update_tray_menu);
}

util::Status resume_current_recording(shell::Shell& shell) {
  return audio::session::resume_recording(shell, audio::session::owner(), update_tray_menu);
}

// Not a coroutine: it passes on the facade's own task, and the options are moved into that call.
shell::Task<util::Result<audio::session::StopOutcome>> stop_through_facade(shell::Shell& shell, Origin origin,
                                                                            audio::session::StopRecordingOptions options) {
  return audio::session::stop_facade()->stop(shell, origin, std::move(options));
}

namespace {

shell::MenuItem item(std::string_view id, std::string_view text) {
  shell::MenuItem out;
  out.id = std::string(id);
  out.text = std::string(text);
  return out;
}
// Intermediate items are disabled and report nothing.
shell::MenuItem pending(std::string_view text) {
  shell::MenuItem out;
  out.text = std::string(text);
  out.enabled = false;
  return out;
}
shell::MenuItem separator() {
  shell::MenuItem out;
  out.kind = shell::MenuItemKind::Separator;
  return out;
}

// Installs a menu; false when the shell has no tray icon (its only refusal).
util::Status install(shell::Shell& shell, const shell::Menu& menu) { return shell.set_tray_menu(menu); }

// Shared by both ways of setting a menu, so a missing tray reads the same in the log; the tests
// match this text.
constexpr std::string_view kNoTray = "Tray: Could not find tray with id 'main-tray'";

// A failed emit is only logged, so the stop goes on even if the page was not told.
void emit_stop_requested(shell::Shell& shell) {
  if (auto sent = shell.emit("tray-stop-recording", util::OrderedJson(true)); !sent) {
    CZ_ERROR("Failed to emit tray-stop-recording: {}", sent.error());
  }
}

}  // namespace

std::string_view state_name(RecordingState state) {
  switch (state) {
    case RecordingState::Stopped: return "Stopped";
    case RecordingState::Starting: return "Starting";
    case RecordingState::Recording: return "Recording";
    case RecordingState::Pausing: return "Pausing";
    case RecordingState::Paused: return "Paused";
    case RecordingState::Resuming: return "Resuming";
    case RecordingState::Stopping: return "Stopping";
  }
  // Reached only by a value outside the enum.
  return "Stopped";
}

std::string_view mode_name(TrayMode mode) { return mode == TrayMode::Normal ? "Normal" : "OnboardingMode"; }

// The caller gives both inputs and nothing is read from the session, so the same arguments give
// the same menu. In onboarding mode the state is ignored.
shell::Menu build_menu(RecordingState state, TrayMode mode) {
  shell::Menu menu;
  auto& items = menu.items;
  if (mode == TrayMode::OnboardingMode) {
    items = {item(ITEM_OPEN_WINDOW, "Open Main Window"), separator(), item(ITEM_QUIT, "Quit")};
    return menu;
  }
  // Shared by Recording, Pausing, Paused and Resuming, so a recording can still be stopped while a
  // pause or resume is pending.
  const auto stop = item(ITEM_STOP, "\u23F9 Stop Recording");
  switch (state) {
    case RecordingState::Stopped: items = {item(ITEM_TOGGLE, "Start Recording")}; break;
    case RecordingState::Starting: items = {pending("\U0001F504 Starting...")}; break;
    case RecordingState::Recording: items = {item(ITEM_PAUSE, "\u23F8 Pause Recording"), stop}; break;
    case RecordingState::Pausing: items = {pending("\u23F8 Pausing..."), stop}; break;
    case RecordingState::Paused: items = {item(ITEM_RESUME, "\u25B6 Resume Recording"), stop}; break;
    case RecordingState::Resuming: items = {pending("\u25B6 Resuming..."), stop}; break;
    case RecordingState::Stopping: items = {pending("\u23F9 Stopping...")}; break;
  }
  // The tail is the same for every state. Paused, for example, has two head items and these five,
  // which puts Quit at index 6.
  items.push_back(separator());
  items.push_back(item(ITEM_OPEN_WINDOW, "Open Main Window"));
  items.push_back(item(ITEM_SETTINGS, "Settings"));
  items.push_back(separator());
  items.push_back(item(ITEM_QUIT, "Quit"));
  return menu;
}

// The mask drops the live bit and the deadline: 2 with CAPTURE_LIVE_BIT set masks to 2, which is
// Recording. Pausing and Resuming never come from here, since the phase word has no code for them;
// they are shown only by set_tray_state.
RecordingState state_from_phase(std::uint64_t phase_word, bool paused) {
  const auto code = phase_word & audio::session::PHASE_CODE_BITS;
  switch (code) {
    case static_cast<std::uint64_t>(PhaseCode::Starting): return RecordingState::Starting;
    case static_cast<std::uint64_t>(PhaseCode::Recording):
      return paused ? RecordingState::Paused : RecordingState::Recording;
    case static_cast<std::uint64_t>(PhaseCode::Stopping): return RecordingState::Stopping;
    default: return RecordingState::Stopped;  // Idle, Settling before or after its deadline, Poisoned, 6, 7
  }
}

// Replaces the whole set; an empty TrayServices brings all defaults back. Handlers that already
// hold a copy keep using it.
void install_services(TrayServices replacement) {
  std::lock_guard lock(services_mutex);
  installed = std::move(replacement);
}

TrayMode get_onboarding_mode(shell::Shell& shell) {
  auto status = onboarding::get_onboarding_status(shell);
  if (!status) {
    CZ_ERROR("Tray: Failed to get onboarding status: {}, defaulting to OnboardingMode", status.error());
    return TrayMode::OnboardingMode;
  }
  // Three answers lead to the onboarding menu: a failed read, no stored status, and a status that
  // is not completed.
  return *status && (*status)->completed ? TrayMode::Normal : TrayMode::OnboardingMode;
}

// Shows a state the session has not reached yet, so it must be followed by a handler that later
// settles the menu. It uses the normal layout without asking for the onboarding mode.
void set_tray_state(shell::Shell& shell, RecordingState state) {
  CZ_DEBUG("Tray: Setting intermediate state: {}", state_name(state));
  auto installed_menu = install(shell, build_menu(state, TrayMode::Normal));
  if (!installed_menu) {
    CZ_WARN("{}", kNoTray);
    return;
  }
  CZ_DEBUG("Tray: Intermediate state menu update result: Ok");
}

// Returns at once. The phase is read after the delay, so the menu shows the state at that time and
// not the one at the call. The task keeps a reference to the shell, which must outlive it.
void update_tray_menu(shell::Shell& shell) {
  shell.runtime().spawn_task([&shell]() -> shell::Task<void> {
    // Kept in a local so that the callable lives in the coroutine frame through the await.
    auto wait = services().sleep;
    co_await wait(REFRESH_DELAY);
    co_await update_tray_menu_async(shell);
  });
}

// Refreshes without a delay; callers that need the menu in place before they go on await this
// instead of calling update_tray_menu.
shell::Task<void> update_tray_menu_async(shell::Shell& shell) {
  const auto mode = get_onboarding_mode(shell);
  auto s = services();
  const auto state = state_from_phase(s.phase_word(), s.is_paused());
  CZ_DEBUG("Tray: menu update (state={}, mode={})", state_name(state), mode_name(mode));
  if (!install(shell, build_menu(state, mode))) CZ_WARN("{}", kNoTray);
  co_return;
}

// An id that matches no branch, such as the empty one of a disabled item, does nothing. Each
// intermediate menu is set before its handler is spawned; the other way round, a quick failure
// could restore the real menu and then be overwritten by the intermediate one.
void on_menu_event(shell::Shell& shell, std::string_view item_id) {
  // Takes a plain function pointer, so an action gets nothing but the shell.
  auto spawn = [&shell](shell::Task<void> (*action)(shell::Shell&)) {
    shell.runtime().spawn_task([&shell, action] { return action(shell); });
  };
  if (item_id == ITEM_OPEN_WINDOW) {
    window_utils::focus_main_window(shell);
  } else if (item_id == ITEM_SETTINGS) {
    window_utils::focus_main_window(shell);
    // If the main window does not exist the click has no further effect, and the script's result
    // is dropped.
    if (auto window = shell.window(window_utils::MAIN_WINDOW)) (void)window->eval_script(SETTINGS_SCRIPT);
  } else if (item_id == ITEM_QUIT) {
    // The exit request passes the quit guard, which may refuse it.
    shell.request_exit(0);
  } else if (item_id == ITEM_STOP) {
    // Menu, focus and event all come before the spawn, so the page hears of the stop before it
    // begins.
    set_tray_state(shell, RecordingState::Stopping);
    window_utils::focus_main_window(shell);
    emit_stop_requested(shell);
    spawn(stop_recording_handler);
  } else if (item_id == ITEM_PAUSE) {
    set_tray_state(shell, RecordingState::Pausing);
    spawn(pause_recording_handler);
  } else if (item_id == ITEM_RESUME) {
    set_tray_state(shell, RecordingState::Resuming);
    spawn(resume_recording_handler);
  } else if (item_id == ITEM_TOGGLE) {
    // No intermediate menu here: whether it is "Starting..." or "Stopping..." depends on the phase
    // word, which the handler reads.
    window_utils::focus_main_window(shell);
    spawn(toggle_recording_handler);
  }
}

shell::Task<void> stop_recording_handler(shell::Shell& shell) {
  CZ_INFO("Tray: Stopping recording...");
  // The local keeps the callable alive while its task is awaited.
  auto stop = services().stop;
  // The task is made outside the co_await (shell/runtime.h's coroutine-temporary rule).
  auto pending = stop(shell, Origin::TrayItem, audio::session::completion_options(true));
  auto done = co_await std::move(pending);
  if (done) {
    CZ_INFO("Tray: Recording stopped successfully ({})", audio::session::to_json(*done).dump());
    co_return;
  }
  CZ_ERROR("Tray: Failed to stop recording: {}", done.error());
  // Without this refresh a failed stop would leave "Stopping..." standing, a menu with no item to
  // try again.
  co_await update_tray_menu_async(shell);
}

namespace {
// The pause and resume services are plain calls that return a status, so nothing is awaited until
// the refresh on failure.
shell::Task<void> pause_or_resume(shell::Shell& shell, bool pause) {
  auto s = services();
  auto done = pause ? s.pause(shell) : s.resume(shell);
  if (done) {
    CZ_INFO("{}", pause ? "Recording paused from tray" : "Recording resumed from tray");
    co_return;
  }
  CZ_ERROR("Failed to {} recording from tray: {}", pause ? "pause" : "resume", done.error());
  // Takes back "Pausing..." or "Resuming..." at once, without the refresh delay.
  co_await update_tray_menu_async(shell);
}
}  // namespace

shell::Task<void> pause_recording_handler(shell::Shell& shell) { return pause_or_resume(shell, true); }
shell::Task<void> resume_recording_handler(shell::Shell& shell) { return pause_or_resume(shell, false); }

shell::Task<void> toggle_recording_handler(shell::Shell& shell) {
  auto s = services();
  // The phase word decides the direction, not the text of the clicked item, so a stale menu that
  // still offers a start stops a live capture.
  if (audio::session::capture_live(s.phase_word())) {
    // The same order as for the stop item: menu, then event, then the stop.
    set_tray_state(shell, RecordingState::Stopping);
    emit_stop_requested(shell);
    CZ_INFO("Tray toggle: Stopping recording...");
    auto pending = s.stop(shell, Origin::TrayToggle, audio::session::completion_options(false));
    auto done = co_await std::move(pending);
    if (done) {
      CZ_INFO("Tray toggle: stop finished ({})", audio::session::to_json(*done).dump());
      co_return;
    }
    CZ_ERROR("Tray toggle: Failed to stop recording: {}", done.error());
    co_await update_tray_menu_async(shell);
    co_return;
  }
  set_tray_state(shell, RecordingState::Starting);
  // Both callables are named locals because request_tray_start takes them by reference and
  // suspends; they have to live in this frame until the await below ends.
  const std::function<void()> emit = [&shell] {
    if (auto sent = shell.emit("tray-start-recording", util::OrderedJson(true)); !sent) {
      CZ_ERROR("Failed to emit tray-start-recording: {}", sent.error());
    }
  };
  const std::function<shell::Task<void>()> refresh = [&shell] { return update_tray_menu_async(shell); };
  co_await request_tray_start(shell, emit, refresh);
}

// Does not start a recording itself: it asks the page to, waits, and then refreshes whatever came
// of it. If the page did nothing and the word is still 0, "Starting..." turns back into "Start
// Recording". emit and refresh must outlive the whole wait.
shell::Task<void> request_tray_start(shell::Shell&, const std::function<void()>& emit,
                                     const std::function<shell::Task<void>()>& refresh) {
  CZ_INFO("Emitting tray-start-recording event to frontend");
  emit();
  auto wait = services().sleep;
  co_await wait(std::chrono::duration_cast<std::chrono::milliseconds>(START_REQUEST_WAIT));
  co_await refresh();
}

shell::CommandEntry update_tray_for_onboarding_command() {
  return shell::command(
      "update_tray_for_onboarding", shell::CommandMode::Task, 33,
      [](std::reference_wrapper<shell::Shell> shell) -> shell::Task<void> {
        CZ_DEBUG("Tray: Received request to update tray for onboarding completion");
        // Awaited directly, so the command answers only after the new menu has been tried.
        co_await update_tray_menu_async(shell.get());
      },
      shell::AppParam{});
}

}  // namespace corvane::desktop::tray
