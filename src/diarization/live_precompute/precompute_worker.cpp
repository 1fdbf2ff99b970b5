/*
 * Runs one detached thread per recording that opens a diarization session, feeds it resampled
 * chunks from the queue, and leaves the session, or the error that stopped it, for a single
 * caller. The handle and the thread share one State, so either may outlive the other. Control goes
 * in through the channel and the aborted and closing flags; the outcome comes back through
 * finish(), which publishes it under the mutex for wait(). Session use stays on the worker's
 * thread until that moment, and belongs afterwards to whoever took the result.
 */
#include "diarization/live_precompute/precompute_worker.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "diarization/live_precompute/lag_meter.h"
#include "diarization/live_precompute/polled_receive.h"
#include "diarization/live_precompute/stoppable_wait.h"
#include "diarization/live_precompute/streaming_resampler.h"
#include "diarize_core/precompute_session.h"
#include "util/let_go.h"
#include "util/log.h"

namespace corvane::diarization::live_precompute {

namespace {
constexpr std::string_view kLogTarget = "corvane::diarization::live_precompute";
using Clock = std::chrono::steady_clock;
// Constant-initialised with a trivial destructor, so a worker still running at exit can always touch it.
constinit std::atomic<std::size_t> g_running_workers{0};

// Owns the engine's session behind the StagedSession interface, so the worker loop and the later
// finalisation need not know the concrete type and start_with can supply another.
class SegmentorStagedSession final : public StagedSession {
 public:
  explicit SegmentorStagedSession(diarize_core::SegmentorPrecomputeSession session) : session_(std::move(session)) {}
  diarize_core::DiarizeResult<void> push_audio_16k_mono(std::span<const float> samples) override {
    return session_.push_audio_16k_mono(samples);
  }
  diarize_core::DiarizeResult<diarize_core::DiarizationResult> finalize_cancellable(
      const diarize_core::KeepGoing& keep_going) override {
    return session_.finalize_cancellable(keep_going);
  }

 private:
  diarize_core::SegmentorPrecomputeSession session_;
};

std::string staging_failure(std::string_view what, std::string_view cause) {
  return fmt::format("Recording-time diarization staging failed while {}: {}", what, cause);
}

}  // namespace

// Nothing is opened here: the paths are captured by value and the models load when the returned
// function is called, which spawn arranges to happen on the worker's thread.
SessionFactory segmentor_session_factory(DiarizeCoreModelPaths paths) {
  return [paths = std::move(paths)]() -> util::Result<std::unique_ptr<StagedSession>> {
    auto session = diarize_core::SegmentorPrecomputeSession::create(
        paths.segmentation, paths.embedding, paths.plda, paths.xvec_transform, build_shared_backbone_config(paths));
    if (!session) return util::fail(session.error().chain());
    return std::make_unique<SegmentorStagedSession>(std::move(*session));
  };
}

// Kept alive by the handle and by the thread's lambda. The mutex guards closing, done and result;
// aborted is atomic because run() reads it between chunks without the lock. The channel, counters
// and idle_look are set before the thread starts and not reassigned.
struct PrecomputeWorker::State {
  std::shared_ptr<ChunkChannel> channel;
  std::shared_ptr<StagingCounters> counters;
  std::chrono::microseconds idle_look{IDLE_LOOK};
  std::atomic<bool> aborted{false};
  mutable std::mutex mutex;
  std::condition_variable done_cv;
  std::condition_variable idle_cv;
  bool closing = false;  // the queue was closed through close(): an idle worker looks at once
  bool done = false;
  std::optional<WorkerResult> result;

  WorkerResult run(const SessionFactory& factory);
  std::optional<audio::session::AudioChunk> next_chunk();
  void finish(WorkerResult r) {
    // Done before the result is published, so a caller that sees done also finds the queue already
    // given up.
    channel->discard();
    std::lock_guard lock(mutex);
    result = std::move(r);
    done = true;
    done_cv.notify_all();
  }
};

// Empty means the queue is closed and drained. The pause tests closing as its predicate, so a
// close that came before the wait ends it immediately instead of costing a full idle_look.
std::optional<audio::session::AudioChunk> PrecomputeWorker::State::next_chunk() {
  // No send wakes the pause (a wake is a system call on the audio thread's path); the next look finds it.
  return polled_receive(*channel, [this] {
    std::unique_lock lock(mutex);
    idle_cv.wait_for(lock, idle_look, [this] { return closing; });
  });
}

// Runs the whole life of the session on the calling thread. Each early return destroys the
// session; success moves it out to the caller, even for a degraded recording or one that sent no
// chunk.
WorkerResult PrecomputeWorker::State::run(const SessionFactory& factory) {
  const auto began = Clock::now();
  auto opened = factory();
  if (!opened) return util::fail("Failed to create recording-time diarization precompute session: " + opened.error());
  std::unique_ptr<StagedSession> session = std::move(*opened);
  CZ_INFO("[diarization-staging] started shared-backbone precompute session in {:.2f}s",
          std::chrono::duration<double>(Clock::now() - began).count());
  LagMeter lag(Clock::now());
  std::optional<StreamingDiarizationResampler> resampler;
  // Skips empty buffers, which a resampler flush may produce, and counts samples towards the lag
  // figures once the session has accepted them.
  auto push = [&](const std::vector<float>& samples, std::string_view what) -> util::Status {
    if (samples.empty()) return util::ok();
    if (auto pushed = session->push_audio_16k_mono(samples); !pushed) {
      return util::fail(staging_failure(what, pushed.error().chain()));
    }
    lag.add(samples.size());
    return util::ok();
  };
  const auto aborted_error = [] { return util::fail("staged precompute aborted"); };

  while (auto chunk = next_chunk()) {
    // Checked after a chunk is taken, so an abort during a long push takes effect before the next
    // chunk is converted.
    if (aborted.load()) return aborted_error();
    // Keeps receiving without converting, so the queue still empties and the loop still ends at
    // the close.
    if (counters->degraded.load(std::memory_order_acquire)) continue;
    if (!resampler) {
      auto made = StreamingDiarizationResampler::create(chunk->sample_rate);
      if (!made) return util::fail("Failed to initialize canonical diarization resampler: " + made.error());
      resampler.emplace(std::move(*made));
    } else if (chunk->sample_rate != resampler->input_rate()) {
      counters->dropped.fetch_add(1, std::memory_order_acq_rel);
      // True for the first degradation from either side: if the sender has already degraded the
      // recording on an overflow, no second warning appears here.
      if (counters->degrade()) {
        CZ_WARN("[diarization-staging] chunk at {} Hz in a recording at {} Hz; disabling staged fast path for this "
                "recording",
                chunk->sample_rate, resampler->input_rate());
      }
      continue;
    }
    auto converted = resampler->push_mono(chunk->data);
    if (!converted) return util::fail(staging_failure("resampling audio", converted.error()));
    // The resampler holds back input until it has a full block, so a short chunk may yield nothing
    // yet.
    if (converted->empty()) continue;
    if (auto pushed = push(*converted, "pushing audio"); !pushed) return util::fail(pushed.error());
    if (auto line = lag.poll(Clock::now(), channel->depth(), channel->closed())) CZ_INFO("{}", *line);
  }
  // An abort while the queue is empty ends the loop without passing the check inside it; without
  // this one the worker would return a session as if it had been closed normally.
  if (aborted.load()) return aborted_error();
  // No resampler means that no chunk was converted, so there is no tail to flush. A degraded
  // recording skips the flush as well.
  if (resampler && !counters->degraded.load(std::memory_order_acquire)) {
    auto rest = resampler->finalize();
    if (!rest) return util::fail(staging_failure("finalizing resampler", rest.error()));
    if (auto pushed = push(*rest, "pushing final audio"); !pushed) return util::fail(pushed.error());
  }
  CZ_INFO("{}", lag.line(Clock::now(), channel->depth(), channel->closed()));
  CZ_INFO("[diarization-staging] worker drained mixed audio stream ({:.2f}s precomputed)",
          static_cast<double>(lag.precomputed()) / ENGINE_SAMPLE_RATE);
  return session;
}

std::shared_ptr<PrecomputeWorker> PrecomputeWorker::spawn(std::shared_ptr<ChunkChannel> channel,
                                                          std::shared_ptr<StagingCounters> counters,
                                                          SessionFactory factory,
                                                          std::chrono::microseconds idle_look) {
  auto state = std::make_shared<State>();
  state->idle_look = idle_look;
  state->channel = std::move(channel);
  state->counters = std::move(counters);
  // Let go (util/let_go.h's rule): the handle may be dropped while the engine is inside a chunk; the thread ends
  // at the next one, and its waiters wait on its state with a limit of their own.
  g_running_workers.fetch_add(1, std::memory_order_acq_rel);
  auto started = util::let_go("diar-staging", [state, factory = std::move(factory)] {
    WorkerResult result = util::fail("staged precompute aborted");
    try {
      result = state->run(factory);
    } catch (const std::exception& e) {
      result = util::fail(fmt::format("Staged diarization worker join failed: {}", e.what()));
    } catch (...) {
      result = util::fail("Staged diarization worker join failed: unknown exception");
    }
    // The text is copied out because finish() takes the result, and a waiter may carry it off
    // before the warning below is logged.
    const std::string error = result ? std::string() : result.error();
    const bool aborted = state->aborted.load();
    state->finish(std::move(result));
    if (!error.empty() && !aborted) CZ_WARN("[diarization-staging] precompute worker ended: {}", error);
    g_running_workers.fetch_sub(1, std::memory_order_acq_rel);
  });
  if (!started) {
    // As a worker that failed at once: its waiters get the reason.
    g_running_workers.fetch_sub(1, std::memory_order_acq_rel);
    // Going through finish() also gives up the channel, so senders see a closed queue just as
    // after a worker that ran and failed.
    state->finish(util::fail("Staged diarization worker could not start: " + started.error()));
  }
  return std::shared_ptr<PrecomputeWorker>(new PrecomputeWorker(std::move(state)));
}

void PrecomputeWorker::close() {
  // The channel closes before the flag is raised. A worker woken by the flag then finds the queue
  // closed; in the other order it could look again and again without pause until the close
  // arrived.
  state_->channel->close();
  {
    // Taking the lock keeps the change from falling between the worker's predicate test and its
    // sleep, where the notification would be lost.
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->idle_cv.notify_all();
}

void PrecomputeWorker::abort() {
  // Stored before the close, so a worker that drains and leaves its loop because of this close
  // already sees the abort.
  state_->aborted.store(true);
  close();
}

bool PrecomputeWorker::ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

std::optional<WorkerResult> PrecomputeWorker::wait(const std::function<bool()>& stop) {
  std::unique_lock lock(state_->mutex);
  if (!wait_unless_stopped(state_->done_cv, lock, [&] { return state_->done; }, stop)) return std::nullopt;
  // Moves the result out and leaves the slot empty while done stays true, so a second caller
  // returns at once with none.
  return std::exchange(state_->result, std::nullopt);
}

std::size_t running_precompute_workers() { return g_running_workers.load(std::memory_order_acquire); }

}  // namespace corvane::diarization::live_precompute
