/*
 * Builds the set of functions through which the recording session reaches diarization, jobs, the
 * tray, detection and notifications, and installs it for the process. Binding and unbinding change
 * the bound pointer and the installed set together under one exclusive lock. Of the functions, the
 * tray update alone needs the Neighbours object, so it goes through with_bound.
 */
#include "app/recording_neighbours_binding.h"

#include <functional>
#include <shared_mutex>

#include "app/detection_binding.h"
#include "diarization/diarization_switch.h"
#include "diarization/live_precompute/hand_off.h"
#include "diarization/live_precompute/recorder.h"
#include "finalize/analytics_events.h"
#include "finalize/folder_reading.h"
#include "jobs/manager.h"
#include "notifications/commands.h"
#include "shell/state.h"
#include "util/log.h"

namespace corvane::app {
namespace {

// The bound set's owner. Calls through it hold the lock shared, so an unbind (exclusive) waits for them and no
// call reaches an owner that is gone.
std::shared_mutex bound_mutex;
Neighbours* bound = nullptr;

// expected is compared but not dereferenced, so a leftover copy of the set does nothing once its
// owner is unbound or replaced. The shared lock is held throughout the call, so the callback must
// not bind or unbind: that would deadlock.
void with_bound(const Neighbours* expected, const std::function<void(Neighbours&)>& call) {
  std::shared_lock lock(bound_mutex);
  if (bound != nullptr && bound == expected) call(*bound);
}
}  // namespace

audio::session::RecordingNeighbours app_recording_neighbours(Neighbours& neighbours) {
  audio::session::RecordingNeighbours out;
  out.diarization_enabled = []() -> util::Result<bool> {
    auto enabled = diarization::ensure_diarization_effectively_enabled();
    if (enabled) return true;
    // The disabled case is recognised by its exact message and becomes a plain false; any other
    // error stays a failure.
    if (enabled.error() == diarization::DIARIZATION_DISABLED_MESSAGE) return false;
    return util::fail(enabled.error());
  };
  out.live_diarization =
      [](shell::Shell& shell) -> util::Result<std::shared_ptr<audio::pipeline::LiveDiarizationSender>> {
    auto data = shell.app_data_dir();
    if (!data) return util::fail("app data dir unavailable: " + data.error());
    auto recorder = diarization::live_precompute::LiveDiarizationRecorder::start(*data);
    if (!recorder) return util::fail(recorder.error());
    return std::shared_ptr<audio::pipeline::LiveDiarizationSender>(std::move(*recorder));
  };
  // The result says whether pausing is taken care of: true with a full manager or with just the
  // base one registered, false with neither.
  out.start_recording_pause_watcher = [](shell::Shell& shell) {
    if (auto manager = shell.state().try_get<jobs::JobManager>()) {
      jobs::JobManager::spawn_recording_pause_watcher(manager);
      return true;
    }
    // A manager without jobs of its own (early start-up) has nothing to pause.
    return shell.state().try_get<JobManager>() != nullptr;
  };
  out.track_event = [](std::string_view name, const std::map<std::string, std::string>& properties) {
    finalize::track_event_best_effort(std::string(name), properties);
  };
  const Neighbours* around = &neighbours;
  out.update_tray_menu = [around](shell::Shell& shell) {
    with_bound(around, [&shell](Neighbours& n) { n.update_tray_menu(shell); });
  };
  out.detection = detection_view;
  out.display_title = [](std::string_view name) { return finalize::default_display_title(name); };
  out.show_recording_started = [](shell::Shell& shell, std::optional<std::string> name) {
    return notifications::show_recording_started_notification(shell, std::move(name));
  };
  return out;
}

// A later bind replaces an earlier one without an unbind in between.
void bind_recording_neighbours(Neighbours& neighbours) {
  std::unique_lock lock(bound_mutex);
  bound = &neighbours;
  audio::session::install_recording_neighbours(app_recording_neighbours(neighbours));
  // What the recorders seal is taken by the meeting's diarization run.
  diarization::live_precompute::install_staged_take();
}

void unbind_recording_neighbours(const Neighbours& neighbours) {
  std::unique_lock lock(bound_mutex);
  // If A is bound, then B, destroying A stops here and B stays installed.
  if (bound != &neighbours) return;
  bound = nullptr;
  audio::session::install_recording_neighbours({});
}

// Clears the binding whoever owns it.
void unbind_recording_neighbours() {
  std::unique_lock lock(bound_mutex);
  bound = nullptr;
  audio::session::install_recording_neighbours({});
}

std::function<shell::Task<util::Status>(shell::Shell&, std::optional<std::string>)> show_started_through_neighbours() {
  return [](shell::Shell& shell, std::optional<std::string> name) -> shell::Task<util::Status> {
    // Looked up on every call, so the returned function may be made before anything is bound. The
    // local copy keeps the callback alive until its task finishes, even if an unbind happens
    // meanwhile.
    auto neighbours = audio::session::recording_neighbours();
    if (!neighbours.show_recording_started) co_return util::ok();
    auto pending = neighbours.show_recording_started(shell, std::move(name));
    co_return co_await std::move(pending);
  };
}

}  // namespace corvane::app
