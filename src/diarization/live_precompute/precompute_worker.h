// A recording's precompute worker: its own thread, the only receiver of the recording's chunk queue, turning the
// mixed audio into 16 kHz (StreamingDiarizationResampler, made for the first chunk's rate) and pushing it into an
// unfinished diarization session, so that after the stop only the last chunk and the clustering are left.
//
// In order: the session is opened ("Failed to create recording-time diarization precompute session: <cause>");
// chunks are taken until the queue is closed and empty; a "[DIAR_LAG]" line at most every 30 s; at the end the
// resampler is flushed into the session, a last lag line and "[diarization-staging] worker drained mixed audio
// stream (<s>s precomputed)" are logged and the worker ends with the session. Errors end it at once: "Failed to
// initialize canonical diarization resampler: …", "Recording-time diarization staging failed while resampling
// audio: …", "… while pushing audio: …", "… while finalizing resampler: …", "… while pushing final audio: …";
// something thrown inside becomes "Staged diarization worker join failed: …". An ended worker's queue is closed,
// so the next send degrades the recording.
//
// A chunk at another rate than the first is not converted: it counts as dropped and degrades the recording (one
// warning), since its audio would land at the wrong times. Once the recording is degraded the worker only drains
// its queue: the result will be refused anyway.
//
// A send never wakes the worker: on the audio thread it stays a short push under the queue's lock, with no system
// call (unless it meets the worker's brief look at the queue, a few hundred nanoseconds every 20 ms). An idle
// worker looks at its queue again every IDLE_LOOK instead, so it takes a window at most that late, and `close`
// wakes it at once. A chunk queued before the close is always taken.
//
// `close` (any thread) closes the queue: the worker takes what is queued, drains and ends. `abort` closes it and
// makes the worker end with "staged precompute aborted" at its next chunk; `wait` hands the result to one caller.
// Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "diarization/live_precompute/sender.h"
#include "diarization/traits.h"
#include "diarize_core/diarization_result.h"
#include "diarize_core/error.h"
#include "diarize_core/keep_going.h"
#include "util/result.h"

namespace corvane::diarization::live_precompute {

// The unfinished session as the worker feeds it and the hand-off finalises it.
class StagedSession {
 public:
  virtual ~StagedSession() = default;
  virtual diarize_core::DiarizeResult<void> push_audio_16k_mono(std::span<const float> samples) = 0;
  virtual diarize_core::DiarizeResult<diarize_core::DiarizationResult> finalize_cancellable(
      const diarize_core::KeepGoing& keep_going) = 0;
};

// Opens the worker's session (on the worker's thread); an error is the engine's chain of messages.
using SessionFactory = std::function<util::Result<std::unique_ptr<StagedSession>>()>;
// The engine's SegmentorPrecomputeSession over the installed model files, shared-backbone settings.
SessionFactory segmentor_session_factory(DiarizeCoreModelPaths paths);

using WorkerResult = util::Result<std::unique_ptr<StagedSession>>;

// How long an idle worker waits before it looks at its queue again: far below the 600 ms between windows, and
// rare enough that an idle worker costs next to nothing.
inline constexpr std::chrono::milliseconds IDLE_LOOK{20};

class PrecomputeWorker {
 public:
  // Starts the worker's thread on `channel`, which it closes when it ends. The worker must be the channel's only
  // receiver, and the channel is closed through `close` or `abort` (another close is seen at the next look).
  // `idle_look` other than IDLE_LOOK: tests (0 looks without pause).
  static std::shared_ptr<PrecomputeWorker> spawn(std::shared_ptr<ChunkChannel> channel,
                                                 std::shared_ptr<StagingCounters> counters, SessionFactory factory,
                                                 std::chrono::microseconds idle_look = IDLE_LOOK);

  void close();
  void abort();
  bool ended() const;
  // Waits for the end, asking `stop` every 20 ms; the result, or none when `stop` said so first (or when the
  // result was already handed out).
  std::optional<WorkerResult> wait(const std::function<bool()>& stop = {});

  struct State;

 private:
  explicit PrecomputeWorker(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// How many worker threads have not ended yet (a thread counts until after its last log line). A process that is
// about to exit waits for this to fall, so no detached worker logs into statics being destroyed.
std::size_t running_precompute_workers();

}  // namespace corvane::diarization::live_precompute
