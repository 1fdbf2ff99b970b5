#include "audio/session/stop/exit_capture.h"

#include <memory>

#include "audio/session/recording_manager.h"
#include "audio/session/transcription_task.h"
#include "util/let_go.h"
#include "util/log.h"

namespace corvane::audio::session {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::session::stop";
}

bool stop_capture_at_exit(SessionOwner& owner, std::chrono::milliseconds limit) {
  auto manager = owner.take_manager();
  // Without a manager no capture runs, or a stop has taken it and shuts it down on the blocking pool, which the
  // runtime's stop joins.
  if (!manager) return true;
  CZ_WARN("A recording was still capturing at exit; stopping its capture");
  // As the stop does once it holds the manager: the phase word no longer says capture is live.
  owner.submit(command::CaptureReleased{}, std::chrono::steady_clock::now());
  if (auto task = owner.take_transcription_task()) task->abort();
  // Past the limit the shutdown runs on, let go (util/let_go.h's rule): it holds the manager itself.
  if (util::run_bounded("exit-capture", [manager] { manager->stop_streams_and_force_flush(); }, limit)) {
    CZ_INFO("Capture stopped at exit; the meeting is left for the next launch's repair");
    return true;
  }
  CZ_ERROR("Capture did not stop within {}s of the exit", std::chrono::duration<double>(limit).count());
  return false;
}

}  // namespace corvane::audio::session
