// A recording's live diarization recorder: the pipeline's LiveDiarizationSender, owning the bounded chunk queue,
// the recording's counters and its precompute worker (precompute_worker.h).
//
// start: the model files under the application-data folder (resolve_model_paths' error), then the queue and the
// worker ("[diarization-staging] starting live precompute worker with bounded queue capacity 500 (~300.0s
// backlog at current mixed-audio cadence)"). The pipeline's try_send goes through the sender's rules (sender.h).
//
// seal (at stop, once the pipeline is flushed): closes the queue, so the worker drains what it holds and ends
// even when a pipeline thread still holds the recorder; then, with a meeting folder set, registers the worker
// and the counters under that folder (sealed_staging.h) for the meeting's diarization run. Without a folder it
// warns ("[diarization-staging] dropping staged diarization because no meeting folder was bound") and aborts the
// worker; without a worker (sealed before) it warns ("[diarization-staging] seal requested without an active
// worker"). Never fails. Chunks sent after the seal are dropped silently.
//
// A recorder released without a seal aborts its worker and registers nothing. Thread-safe: try_send on the
// pipeline's thread, the rest on the session's tasks.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "audio/pipeline/audio_pipeline.h"
#include "diarization/live_precompute/precompute_worker.h"
#include "diarization/live_precompute/sender.h"
#include "util/result.h"

namespace corvane::diarization::live_precompute {

class LiveDiarizationRecorder final : public audio::pipeline::LiveDiarizationSender {
 public:
  static util::Result<std::shared_ptr<LiveDiarizationRecorder>> start(const std::filesystem::path& app_data_dir);
  // With another session (tests, benchmarks), and the worker's pause between looks at an empty queue.
  static std::shared_ptr<LiveDiarizationRecorder> start_with(SessionFactory factory,
                                                             std::chrono::microseconds idle_look = IDLE_LOOK);

  ~LiveDiarizationRecorder() override;

  void try_send(audio::session::AudioChunk chunk) override;
  void set_meeting_folder(std::filesystem::path folder) override;
  void seal() override;

  const live_precompute::LiveDiarizationSender& sender() const { return sender_; }
  const std::shared_ptr<StagingCounters>& counters() const { return sender_.counters(); }

 private:
  LiveDiarizationRecorder(std::shared_ptr<ChunkChannel> channel, live_precompute::LiveDiarizationSender sender,
                          std::shared_ptr<PrecomputeWorker> worker)
      : channel_(std::move(channel)), sender_(std::move(sender)), worker_(std::move(worker)) {}

  std::shared_ptr<ChunkChannel> channel_;
  live_precompute::LiveDiarizationSender sender_;
  std::mutex mutex_;
  std::optional<std::filesystem::path> folder_;
  std::shared_ptr<PrecomputeWorker> worker_;  // taken out by the seal
};

}  // namespace corvane::diarization::live_precompute
