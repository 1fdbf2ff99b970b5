// The recording manager's handle on the live pipeline. `start` creates the pipeline's input channel (registering
// a sender copy with the recording state), builds the pipeline and runs it on its own thread "corvane-pipeline",
// which drives a single-threaded io_context; the stop sequence then calls `force_flush` (send the flush marker,
// wait for the acknowledgement) and `stop` (drop the sender, wait for the thread's result and join it).
//
// Errors: "pipeline thread could not start: {}" from `start` (the manager is left unchanged); "pipeline runtime
// could not start: {}" as the thread's result. A detector that cannot start is no error: live transcription is
// off ("Live transcription is off for this recording: {}", and the notice through the notice sink) and audio is
// still recorded.
//
// Dropping a manager whose thread still runs lets the thread go on detached. `force_flush` and `stop` block the
// calling thread (call them from a blocking worker, not from a runtime task); the manager is not shared between
// threads.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "audio/pipeline/audio_pipeline.h"
#include "audio/session/notices.h"

namespace corvane::audio::pipeline {

struct PipelineStartArgs {
  std::shared_ptr<session::RecordingState> state;
  session::AudioChunkSender transcription;
  std::uint32_t sample_rate = 16000;
  std::optional<session::AudioChunkSender> mixed;
  TrackInfo mic{"No Microphone", devices::InputDeviceKind::Unknown};
  TrackInfo system{"No System Audio", devices::InputDeviceKind::Unknown};
  std::optional<config::speaker_identification::SpeakerIdentificationConfig> speaker_id;
  std::optional<session::AudioChunkSender> mic_channel;
  std::optional<session::AudioChunkSender> system_channel;
  std::optional<session::AudioChunkSender> aec_channel;
  std::shared_ptr<LiveDiarizationSender> diarization;
};

enum class FlushOutcome { NoSender, SendFailed, Acknowledged, TimedOut };

inline constexpr std::chrono::seconds FLUSH_ACK_LIMIT{5};

class AudioPipelineManager {
 public:
  using NoticeSink = std::function<void(const session::RecordingNotice&)>;

  AudioPipelineManager() = default;
  ~AudioPipelineManager();
  AudioPipelineManager(const AudioPipelineManager&) = delete;
  AudioPipelineManager& operator=(const AudioPipelineManager&) = delete;

  void set_notice_sink(NoticeSink sink) { notice_sink_ = std::move(sink); }
  util::Status start(PipelineStartArgs args, PipelineSeams seams = {});

  // Sends the flush marker and waits up to `limit` for its acknowledgement.
  FlushOutcome force_flush(std::chrono::steady_clock::duration limit = FLUSH_ACK_LIMIT);
  // Drops the sender and waits (without a limit) for the run's result; success when nothing was running.
  util::Status stop();

  bool running() const { return thread_.has_value(); }
  const std::shared_ptr<FlushNotify>& flush_notify() const { return flush_notify_; }

 private:
  struct PipelineThread {
    std::thread handle;
    std::future<util::Status> result;
  };

  std::shared_ptr<FlushNotify> flush_notify_ = std::make_shared<FlushNotify>();
  std::optional<PipelineThread> thread_;
  std::optional<session::AudioChunkSender> sender_;
  NoticeSink notice_sink_;
};

// The body of the pipeline thread: runs `pipeline` to completion on a fresh single-threaded io_context.
util::Status run_pipeline_on_own_context(std::unique_ptr<AudioPipeline> pipeline);

}  // namespace corvane::audio::pipeline
