/*
 * Builds the set of indicator routines from slots filled elsewhere. The two notices look up their
 * routine each time they run, while the pill is copied once when the set is built, so a set made
 * before a pill is installed keeps its empty slot.
 */
#include "gateway/host/recording_indicators.h"

#include <mutex>

#include "audio/session/recording_neighbours.h"
#include "audio/session/stop/stop_facade.h"

namespace corvane::gateway {
namespace {

std::mutex pill_mutex;
PillRoutine pill_routine;

}  // namespace

void install_recording_pill(PillRoutine routine) {
  std::lock_guard lock(pill_mutex);
  pill_routine = std::move(routine);
}

RecordingIndicators application_indicators() {
  RecordingIndicators out;
  out.show_started = [](shell::Shell& shell, std::optional<std::string> title) -> shell::Task<util::Status> {
    // The copy lives in the coroutine frame, so the callable outlasts the await below.
    auto show = audio::session::recording_neighbours().show_recording_started;
    if (!show) co_return util::ok();
    auto showing = show(shell, std::move(title));
    co_return co_await std::move(showing);
  };
  out.show_stopped = [](shell::Shell& shell) -> shell::Task<util::Status> {
    auto show = audio::session::stop_facade()->services().show_recording_stopped_notification;
    if (!show) co_return util::ok();
    auto showing = show(shell);
    co_return co_await std::move(showing);
  };
  std::lock_guard lock(pill_mutex);
  out.show_pill = pill_routine;
  return out;
}

}  // namespace corvane::gateway
