#include "audio/session/stop/exit_capture.h"

#include <memory>

#include "audio/common/transcript_gap.h"
#include "audio/session/recording_manager.h"
#include "audio/session/stop/stop_hold.h"
#include "audio/session/transcription_drain.h"
#include "audio/session/transcription_task.h"
#include "util/let_go.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/time_format.h"

namespace corvane::audio::session {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::session::stop";

bool stopping(const SessionOwner& owner) {
  return (owner.phase_word() & PHASE_CODE_BITS) == static_cast<std::uint64_t>(PhaseCode::Stopping);
}

// The exit's wait for a stop ran out: nothing of the recording may stay in memory only. What the stop's saver still
// buffers is written raw at once (no encoder: a slow ffmpeg may be why the stop is late) and its save abandoned,
// its ffmpeg children killed, so that no run in flight holds the runtime's end; the gap the stop would have written
// at its end is written now.
void take_over_stop() {
  auto gap = stop_hold().take_over([](RecordingManager& manager) {
    if (auto kept = manager.saver().keep_held_audio_raw(); !kept) {
      CZ_ERROR("The audio the stop still held was not all written: {}", util::redact_paths_in_text(kept.error()));
    } else {
      CZ_WARN("The audio the stop still held was written raw for the next launch's rebuild");
    }
  });
  if (!gap) return;
  auto at = util::rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  auto persisted = common::persist(gap->folder, gap->gap, at);
  if (!persisted) {
    CZ_WARN("[TX_GAP] not persisted at exit ({})", util::redact_paths_in_text(persisted.error()));
  } else if (!*persisted) {
    CZ_WARN("[TX_GAP] not persisted at exit (no metadata.json)");
  } else {
    CZ_INFO("[TX_GAP] persisted at exit start_s={:.2} end_s={:.2} reason={}", gap->gap.gap.start_s,
            gap->gap.gap.end_s, gap->gap.reason);
  }
}

// A stop holds the manager: its save is the only one that writes what it holds as the meeting's files, so the exit
// waits for the stop's end (its audio saved, its gap and row written) rather than let the runtime's end drop it
// half way; past the limit it takes over what the stop still holds. The wait for live transcription is ended
// first, as the person's "end now" would.
bool wait_for_stop_in_progress(SessionOwner& owner, std::chrono::milliseconds limit, const ExitPause& pause) {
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
      take_over_stop();
      return false;
    }
    if (pause) {
      pause(EXIT_STOP_POLL);
    } else {
      std::this_thread::sleep_for(EXIT_STOP_POLL);
    }
  }
  CZ_INFO("The recording's stop ended before the exit went on");
  return true;
}

// The exit stopped the capture itself, so no stop saves what the savers buffer since their last checkpoint: it
// becomes one more checkpoint, for the next launch's repair (raw, past the limit).
void keep_held_audio(const std::shared_ptr<RecordingManager>& manager, std::chrono::milliseconds limit) {
  if (auto kept = manager->saver().checkpoint_held_audio(limit, manager); !kept) {
    CZ_ERROR("The audio held at exit was not written: {}", kept.error());
  } else {
    CZ_INFO("The audio held at exit was written as checkpoints");
  }
}

}  // namespace

bool stop_capture_at_exit(SessionOwner& owner, std::chrono::milliseconds limit, std::chrono::milliseconds save_limit,
                          const ExitPause& pause) {
  auto manager = owner.take_manager();
  // Without a manager no capture runs, or a stop has taken it: that stop saves the audio, and the exit waits for it.
  if (!manager) return wait_for_stop_in_progress(owner, save_limit, pause);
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
  // The savers' tasks may still take chunks; what they buffer now is written raw and the save abandoned, so that
  // the exit going on leaves nothing only in memory.
  if (auto kept = manager->saver().keep_held_audio_raw(); !kept) {
    CZ_ERROR("The audio held at exit was not all written raw: {}", util::redact_paths_in_text(kept.error()));
  }
  return false;
}

}  // namespace corvane::audio::session
