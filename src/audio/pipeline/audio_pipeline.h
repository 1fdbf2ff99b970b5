// The live pipeline of one recording: receives every `AudioChunk` of both live tracks and fans the audio out.
//   - each chunk unchanged to its track's recorder (microphone or system);
//   - both tracks into the mixer (mixer_ring.h), whose 600 ms windows go to the mixed recorder and to the live
//     diarization precompute;
//   - channel mode (speaker identification on and a detector available): microphone and speaker frames through
//     the joiner and the echo canceller into the two-stream detector; its segments go to transcription tagged
//     "mic"/"system", the echo-cancelled microphone to its own recorder;
//   - legacy mode: the mixed windows through one detector whose segments go to transcription.
// A control marker (the eleven highest chunk ids) makes the pipeline flush what it still holds (joiner, open
// speech, mixer rings) and acknowledge through the flush notify; closing the input (every sender gone) flushes
// too unless a flush was the last thing done. Nothing here stops the recording: a detector that cannot start
// turns live transcription off, a missing canceller runs unechoed, closed output channels are logged and
// counted.
//
// `run` is the body of the pipeline thread (pipeline_manager.h), driven on that thread's own single-threaded
// io_context; it waits at most 50 ms for input so the input gauge and the stage clock keep moving. The pipeline
// belongs to that thread alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/devices/input_device_kind.h"
#include "audio/pipeline/aec_joiner.h"
#include "audio/pipeline/aec_processor.h"
#include "audio/pipeline/audio_metrics.h"
#include "audio/pipeline/channel_vad.h"
#include "audio/pipeline/input_gauge.h"
#include "audio/pipeline/mixer_ring.h"
#include "audio/pipeline/speech_segments.h"
#include "audio/pipeline/stage_clock.h"
#include "audio/session/audio_chunk.h"
#include "config/speaker_identification.h"
#include "shell/runtime.h"

namespace corvane::audio::session {
class RecordingState;
}

namespace corvane::audio::pipeline {

// The recording-time diarization precompute's recorder: the pipeline hands it each mixed window (try_send: never
// blocks, never fails); the stop names the meeting folder and seals it once the pipeline is flushed, which ends
// its input and leaves the precompute for the meeting's diarization run. Thread-safe.
class LiveDiarizationSender {
 public:
  virtual ~LiveDiarizationSender() = default;
  virtual void try_send(session::AudioChunk chunk) = 0;
  virtual void set_meeting_folder(std::filesystem::path folder) = 0;
  virtual void seal() = 0;
};

// The echo path's 48 kHz conversion: the mean of each group of three samples (a short last group over its own
// length).
std::vector<float> downsample_48k_to_16k(std::span<const float> samples);

// One signal per completed flush; a signal given while nobody waits is kept (at most one) and ends the next
// wait at once. Thread-safe.
class FlushNotify {
 public:
  void notify_one();
  // Blocks the calling thread until a signal or `timeout`; answers whether a signal came (and consumes it).
  bool wait_for(std::chrono::steady_clock::duration timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stored_ = false;
};

struct TrackInfo {
  std::string name;
  devices::InputDeviceKind kind = devices::InputDeviceKind::Unknown;
};

struct PipelineOutputs {
  std::optional<session::AudioChunkSender> mixed;
  std::optional<session::AudioChunkSender> mic;
  std::optional<session::AudioChunkSender> system;
  std::optional<session::AudioChunkSender> aec;
  std::shared_ptr<LiveDiarizationSender> diarization;
};

// What tests replace; the defaults are the real detectors, canceller and clocks.
struct PipelineSeams {
  VadCreator vad_creator;                     // default: create_vad on the Silero runner
  std::optional<VadRunnerFactory> channel_runner_factory;  // the channel detector's runner
  std::function<util::Result<AecProcessor>(std::uint32_t)> aec_factory;  // default: AecProcessor::create
  std::optional<config::vad_config::VadConfigData> vad_settings;          // default: load_vad_settings()
  StageClock::Now now;                        // the joiner's and the stage clock's time
  std::function<std::uint64_t()> metrics_ms;  // the reliability clock
  InputGauge* gauge = nullptr;                // default: pipe_in_gauge()
  std::chrono::milliseconds receive_limit{50};
  // Told the span (seconds on the recording's timeline) of every speech chunk handed to live transcription, also
  // of one its closed channel refused; unset: nothing.
  SpeechSentHook speech_sent;
};

class AudioPipeline {
 public:
  static constexpr std::uint32_t AEC_FRAME_MS = 120;

  static std::unique_ptr<AudioPipeline> new_with_vad_creator(
      session::AudioChunkReceiver input, session::AudioChunkSender transcription, std::uint32_t sample_rate,
      const TrackInfo& mic, const TrackInfo& system,
      const std::optional<config::speaker_identification::SpeakerIdentificationConfig>& speaker_id,
      const std::shared_ptr<session::RecordingState>& state, std::shared_ptr<FlushNotify> flush_notify,
      PipelineSeams seams = {});

  void set_outputs(PipelineOutputs outputs) { outputs_ = std::move(outputs); }

  // The run loop; ends with success when the input channel closes.
  shell::Task<util::Status> run();
  // Pushes what the pipeline holds through to transcription, recording and diarization.
  void flush_remaining_audio();

  // The reason live transcription is off, when it is.
  const std::optional<std::string>& live_transcription_off() const { return off_reason_; }
  bool channel_mode() const { return channel_mode_; }
  bool has_channel_detector() const { return channel_vad_.has_value(); }
  bool has_canceller() const { return aec_.has_value(); }
  const SegmentAccounting& accounting() const { return segments_.accounting(); }
  const AudioMixerRingBuffer& mixer() const { return mixer_; }
  const AecJoiner* joiner() const { return joiner_.get(); }
  std::uint64_t chunks_processed() const { return chunks_processed_; }
  std::uint64_t mixed_samples_sent() const { return mixed_samples_sent_; }
  std::uint64_t loop_turns() const { return loop_turns_; }
  // Handles one data chunk or marker, as the run loop does (tests drive the pipeline directly).
  void handle_chunk(session::AudioChunk chunk);

 private:
  AudioPipeline(session::AudioChunkReceiver input, session::AudioChunkSender transcription, std::uint32_t rate,
                bool sample_clock, std::shared_ptr<FlushNotify> notify, PipelineSeams seams);

  void process_data_chunk(session::AudioChunk chunk);
  void process_frame_pairs(double chunk_timestamp);
  void process_windows(double chunk_timestamp);
  void acknowledge_flush(std::uint64_t marker_id);
  void send_mixed_audio_for_recording(const std::vector<float>& window, double timestamp);
  void send_diarization(const std::vector<float>& window, double timestamp);
  void run_legacy_detector(std::vector<float> window, bool comfort, std::string_view error_text);
  ProjectionTimes projection_times(bool include_rings) const;
  double h_seconds(bool include_rings) const;
  void flush_channel_mode();
  void flush_ring_tail();
  void flush_legacy_detector();
  void log_summary();
  void on_close();
  std::chrono::steady_clock::time_point now() const { return seams_.now(); }
  std::uint64_t metrics_now() const { return seams_.metrics_ms(); }

  session::AudioChunkReceiver input_;
  PipelineOutputs outputs_;
  SegmentEmitter segments_;
  AudioMixerRingBuffer mixer_;
  VadProcessor vad_;
  std::optional<std::string> off_reason_;
  std::optional<config::speaker_identification::SpeakerIdentificationConfig> speaker_id_;
  std::optional<ChannelVadProcessor> channel_vad_;
  std::optional<AecProcessor> aec_;
  std::unique_ptr<AecJoiner> joiner_;
  std::unique_ptr<AudioMetricsBatcher> metrics_;
  std::shared_ptr<FlushNotify> flush_notify_;
  PipelineSeams seams_;
  StageClock stage_clock_;
  // Samples each side of the channel detector was given (16 kHz): its clock, for the legacy projection.
  std::uint64_t channel_mic_input_ = 0;
  std::uint64_t channel_sys_input_ = 0;
  std::uint64_t chunks_processed_ = 0;
  std::uint64_t mixed_samples_sent_ = 0;
  std::uint64_t loop_turns_ = 0;
  double last_chunk_timestamp_ = 0.0;
  std::uint32_t sample_rate_;
  bool channel_mode_ = false;
  bool sample_clock_;
  bool flushed_ = false;
};

}  // namespace corvane::audio::pipeline
