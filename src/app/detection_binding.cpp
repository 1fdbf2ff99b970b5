/*
 * Builds the meeting actions from the shell's detection control and two tray callbacks, installs
 * them as the notification actions, and remembers the bound shell in one atomic pointer. The two
 * stop hooks take no shell argument, so they depend on that pointer and return early while it is
 * null or no detection state is managed. The view query works on the shell its caller passes and
 * needs no binding.
 */
#include "app/detection_binding.h"

#include <atomic>

#include "desktop/tray.h"
#include "detection/actions.h"
#include "detection/commands.h"
#include "detection/state.h"
#include "notifications/handlers.h"

namespace corvane::app {
namespace {

// Null before binding and after unbinding. It does not own the shell.
std::atomic<shell::Shell*> bound_shell{nullptr};

}  // namespace

void bind_meeting_detection(shell::Shell& shell, Neighbours&) {
  auto control = shell.state().try_get<detection::DetectionControl>();
  // An already managed control is reused, so the actions share it with its other users.
  if (!control) {
    shell.state().manage_new<detection::DetectionControl>();
    control = shell.state().try_get<detection::DetectionControl>();
  }
  detection::ActionServices services;
  // The neighbours' tray refresh, through the recording neighbours' binding (which outlives no neighbours).
  services.tray.update_menu = [](shell::Shell& s) {
    auto neighbours = audio::session::recording_neighbours();
    if (neighbours.update_tray_menu) neighbours.update_tray_menu(s);
  };
  // The tray shows the state a click asked for at once, before the session answers.
  services.tray.set_state = [](shell::Shell& s, std::string_view state) {
    using desktop::tray::RecordingState;
    for (auto candidate : {RecordingState::Stopped, RecordingState::Starting, RecordingState::Recording,
                           RecordingState::Pausing, RecordingState::Paused, RecordingState::Resuming,
                           RecordingState::Stopping}) {
      // The match is by text. A name that fits none of the seven states falls out of the loop and
      // leaves the tray as it was.
      if (desktop::tray::state_name(candidate) == state) return desktop::tray::set_tray_state(s, candidate);
    }
  };
  notifications::install_notification_actions(std::make_shared<detection::MeetingActions>(control, services));
  bound_shell.store(&shell);
}

void unbind_meeting_detection() {
  bound_shell.store(nullptr);
  notifications::install_notification_actions(nullptr);
}

std::optional<audio::session::DetectionView> detection_view(shell::Shell& shell) {
  auto state = shell.state().try_get<detection::DetectionState>();
  if (!state) return std::nullopt;
  audio::session::DetectionView view;
  {
    // The lock covers only the read of the tracked application; the generation is loaded
    // separately, after the guard is gone. With nothing tracked, tracked_app keeps its default.
    auto guard = state->tracked_app->lock.blocking_read();
    if (state->tracked_app->value) view.tracked_app = state->tracked_app->value->bundle_id;
  }
  view.generation = state->tracking_generation->load();
  return view;
}

void detection_recording_stopped() {
  auto* shell = bound_shell.load();
  if (!shell) return;
  auto state = shell->state().try_get<detection::DetectionState>();
  if (!state) return;
  // The lambda captures its own copy of the state handle, because the task may run after this
  // function has returned.
  shell->runtime().spawn_task([state] { return state->recording_stopped(); });
}

void detection_clear_rearm() {
  auto* shell = bound_shell.load();
  if (!shell) return;
  if (auto state = shell->state().try_get<detection::DetectionState>()) state->rearm_on_stop->store(false);
}

}  // namespace corvane::app
