#include "audio/session/stop/exit_capture.h"

#include <memory>

#include "audio/session/recording_manager.h"
#include "audio/session/transcription_drain.h"
#include "audio/session/transcription_task.h"
#include "util/let_go.h"
#include "util/log.h"

namespace corvane::audio::session {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::session::stop";

bool stopping(const SessionOwner& owner) {
  return (owner.phase_word() & PHASE_CODE_BITS) == static_cast<std::uint64_t>(PhaseCode::Stopping);
}

// A stop holds the manager: its save is the only one that can write what it holds, so the exit waits for the
// stop's end (its audio saved, its gap and row written) rather than let the runtime's end drop it half way. The
// wait for live transcription is ended first, as the person's "end now" would.
bool wait_for_stop_in_progress(SessionOwner& owner, std::chrono::milliseconds limit) {
  if (!stopping(owner)) return true;
  CZ_WARN("A recording's stop was still saving at exit; waiting at most {}s for its audio",
          std::chrono::duration<double>(limit).count());
  const auto until = std::chrono::steady_clock::now() + limit;
  while (stopping(owner)) {
    // Also a drain that begins after this point: the flag of a forced exit ends it at its begin, this at the next
    // poll.
    (void)transcription_drain::request_end();
    if (std::chrono::steady_clock::now() >= until) {
      CZ_ERROR("The recording's stop did not save its audio within {}s of the exit",
               std::chrono::duration<double>(limit).count());
      return false;
    }
    std::this_thread::sleep_for(EXIT_STOP_POLL);
  }
  CZ_INFO("The recording's stop ended before the exit went on");
  return true;
}

// The exit stopped the capture itself, so no stop saves what the savers buffer since their last checkpoint: it
// becomes one more checkpoint, for the next launch's repair.
void keep_held_audio(const std::shared_ptr<RecordingManager>& manager, std::chrono::milliseconds limit) {
  if (auto kept = manager->saver().checkpoint_held_audio(limit, manager); !kept) {
    CZ_ERROR("The audio held at exit was not written: {}", kept.error());
  } else {
    CZ_INFO("The audio held at exit was written as checkpoints");
  }
}

}  // namespace

bool stop_capture_at_exit(SessionOwner& owner, std::chrono::milliseconds limit, std::chrono::milliseconds save_limit) {
  auto manager = owner.take_manager();
  // Without a manager no capture runs, or a stop has taken it: that stop saves the audio, and the exit waits for it.
  if (!manager) return wait_for_stop_in_progress(owner, save_limit);
  CZ_WARN("A recording was still capturing at exit; stopping its capture");
  // As the stop does once it holds the manager: the phase word no longer says capture is live.
  owner.submit(command::CaptureReleased{}, std::chrono::steady_clock::now());
  if (auto task = owner.take_transcription_task()) task->abort();
  // Past the limit the shutdown runs on, let go (util/let_go.h's rule): it holds the manager itself.
  if (util::run_bounded("exit-capture", [manager] { manager->stop_streams_and_force_flush(); }, limit)) {
    CZ_INFO("Capture stopped at exit; the meeting is left for the next launch's repair");
    keep_held_audio(manager, save_limit);
    return true;
  }
  CZ_ERROR("Capture did not stop within {}s of the exit", std::chrono::duration<double>(limit).count());
  return false;
}

}  // namespace corvane::audio::session
