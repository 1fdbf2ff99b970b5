// The track restart: one task per restart that the track supervisor admitted. It waits until the recording is
// the current one (50 ms steps), waits out the back-off (`restart_backoff`: 0.5, 1, 2, 4, then 8 s), waits while
// the computer sleeps (250 ms steps), checks that the track is still pending, the recording active and capture
// live, and then reopens the track once:
// - the microphone by a swap to the same device (nothing when another swap holds `MIC_SWAP_IN_PROGRESS`), and
//   when that fails while the recording goes on, by the fallback to the default input;
// - the system audio by taking its stream out of the recording manager, stopping it and opening a new one on the
//   bounded open thread (at most 5 s; a time-out fails the track with StreamOpenTimedOut).
// A failed reopen logs "[TRACK] {mic|system} reopen failed: {error}" and, while capture is live, reports
// StreamFailed, which lets the supervisor decide on the next restart. Nothing is retried inside the task.
//
// The task holds only a weak reference to its recording, so a finished recording is never kept alive. It never
// holds the recording-manager lock across a stream open; the manager operations take it themselves.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "audio/session/mic_fallback.h"
#include "audio/session/recording_state.h"
#include "shell/runtime.h"
#include "util/result.h"

namespace corvane::audio::session {

inline constexpr std::chrono::milliseconds RESTART_CURRENT_POLL{50};
inline constexpr std::chrono::milliseconds RESTART_ASLEEP_POLL{250};
inline constexpr std::chrono::seconds SYSTEM_OPEN_LIMIT{5};

// A stream as the reopen hands it between the manager and the open thread; its owner knows its type.
using OpaqueStream = std::shared_ptr<void>;

// How the bounded open of the system stream ended: a stream, a time-out (also when its slot was taken), or an
// error text ("Failed to create the system stream: ...", the open thread's start error, "the stream open thread
// ended without a result").
struct SystemOpenOutcome {
  OpaqueStream stream;
  bool timed_out = false;
  std::string error;
};

// What the system reopen reaches of the recording manager.
struct SystemReopenOps {
  // Under the manager slot's lock: the system stream taken out (null when it had none), or "Recording manager
  // not available", "Recording stopped - aborting system reopen", "Recording changed during hot-swap".
  std::function<util::Result<OpaqueStream>()> take_stream;
  // Stops the stream taken out (blocking teardown, so a task that puts it on the blocking pool).
  std::function<shell::Task<void>(OpaqueStream)> stop_stream;
  // The open on the system open slot, waiting at most SYSTEM_OPEN_LIMIT.
  std::function<shell::Task<SystemOpenOutcome>()> open_bounded;
  // Under the manager slot's lock: installs the new stream, or "Recording manager gone during the system
  // reopen", "Recording changed during hot-swap" (the stream is then dropped).
  std::function<util::Result<void>(OpaqueStream)> install;
};

struct RestartServices {
  std::function<std::shared_ptr<RecordingState>()> current_state;  // recording_state_arc
  MicSwapServices mic;  // capture_live, do_mic_swap and sleep are the restart's own too
  // The fallback (unset: trigger_mic_fallback_to_default with `mic`).
  std::function<shell::Task<FallbackResult>(std::string device, std::shared_ptr<RecordingState>)> fallback;
  SystemReopenOps system;
};

// The reopen's result: true reopened, false nothing to do (or another path took over), or the error text.
using ReopenResult = util::Result<bool>;

shell::Task<void> restart_track(RestartServices services, Track track, std::weak_ptr<RecordingState> state);

shell::Task<ReopenResult> reopen_mic(const RestartServices& services, const std::shared_ptr<RecordingState>& state);
shell::Task<ReopenResult> reopen_system(const RestartServices& services, const std::shared_ptr<RecordingState>& state);

}  // namespace corvane::audio::session
