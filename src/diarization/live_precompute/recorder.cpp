/*
 * Ties the live pipeline to one precompute worker for the length of a recording. Chunks go through
 * the sender into a channel that the worker reads, and all three share one set of counters. seal()
 * moves the worker out of the recorder into the sealed registry, after which the recorder no
 * longer controls it.
 */
#include "diarization/live_precompute/recorder.h"

#include "diarization/live_precompute/sealed_staging.h"
#include "diarization/service.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::diarization::live_precompute {
namespace {
constexpr std::string_view kLogTarget = "corvane::diarization::live_precompute";
}  // namespace

util::Result<std::shared_ptr<LiveDiarizationRecorder>> LiveDiarizationRecorder::start(
    const std::filesystem::path& app_data_dir) {
  auto paths = resolve_model_paths(app_data_dir);
  // Missing models are reported before a queue or thread exists, so a failed start leaves nothing
  // to tear down.
  if (!paths) return util::fail(paths.error());
  return start_with(segmentor_session_factory(std::move(*paths)));
}

std::shared_ptr<LiveDiarizationRecorder> LiveDiarizationRecorder::start_with(SessionFactory factory,
                                                                             std::chrono::microseconds idle_look) {
  auto channel = std::make_shared<ChunkChannel>(QUEUE_CAPACITY);
  auto counters = std::make_shared<StagingCounters>();
  CZ_INFO("[diarization-staging] starting live precompute worker with bounded queue capacity {} (~{:.1f}s backlog at "
          "current mixed-audio cadence)",
          QUEUE_CAPACITY, static_cast<double>(QUEUE_CAPACITY) * 0.6);
  auto worker = PrecomputeWorker::spawn(channel, counters, std::move(factory), idle_look);
  live_precompute::LiveDiarizationSender sender(channel, std::move(counters));
  return std::shared_ptr<LiveDiarizationRecorder>(
      new LiveDiarizationRecorder(std::move(channel), std::move(sender), std::move(worker)));
}

LiveDiarizationRecorder::~LiveDiarizationRecorder() {
  // After a seal worker_ is null, so releasing the recorder leaves the registered worker running.
  if (worker_) worker_->abort();
}

void LiveDiarizationRecorder::try_send(audio::session::AudioChunk chunk) {
  if (counters()->sealed.load(std::memory_order_acquire)) return;
  sender_.try_send(std::move(chunk));
}

void LiveDiarizationRecorder::set_meeting_folder(std::filesystem::path folder) {
  std::lock_guard lock(mutex_);
  // Read once by seal(), so a folder set afterwards has no effect on where the result is
  // registered.
  folder_ = std::move(folder);
}

void LiveDiarizationRecorder::seal() {
  std::shared_ptr<PrecomputeWorker> worker;
  std::optional<std::filesystem::path> folder;
  {
    std::lock_guard lock(mutex_);
    // Moving the pointer out under the lock leaves null behind, so of two concurrent seals one
    // gets the worker and the other takes the warning path.
    worker = std::move(worker_);
    folder = folder_;
  }
  // Must precede the close: a sender that finds the queue closed then sees the recording as sealed
  // and drops its chunk, instead of degrading a recording that is complete.
  counters()->sealed.store(true, std::memory_order_release);
  channel_->close();
  if (!worker) {
    CZ_WARN("[diarization-staging] seal requested without an active worker");
    return;
  }
  if (!folder) {
    CZ_WARN("[diarization-staging] dropping staged diarization because no meeting folder was bound");
    worker->abort();
    return;
  }
  // The channel is closed already; this call is needed for its wake-up, which spares an idle
  // worker the rest of its pause.
  worker->close();
  CZ_INFO("[diarization-staging] sealing staged precompute session for {} (queue_capacity={}, dropped_chunks={}, "
          "degraded={})",
          util::redact_path(*folder), QUEUE_CAPACITY, counters()->dropped.load(), counters()->degraded.load());
  register_sealed(*folder, PendingStagedDiarization{std::move(worker), counters()});
}

}  // namespace corvane::diarization::live_precompute
