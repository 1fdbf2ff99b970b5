/*
 * Takes microphone and system chunks from one input queue and turns them into speech segments for
 * transcription and sample streams for recording and diarization. A data chunk goes to its side's
 * recorder and into the mixer; in channel mode it also passes through the joiner, the echo
 * canceller and the per-channel detector, while otherwise the mixed windows feed a single
 * detector. Channel-mode speech is placed in time by counters kept here, in the joiner and in the
 * mixer, so the order of steps matters. A flush marker or the closing of the input drains what is
 * still buffered.
 */
#include "audio/pipeline/audio_pipeline.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>

#include "audio/common/metrics_clock.h"
#include "audio/common/sample_math.h"
#include "audio/common/speaker_degraded.h"
#include "audio/session/recording_state.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::audio::pipeline {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::pipeline::audio_pipeline";

using session::AudioChunk;
using session::DeviceType;

std::string buffer_text(devices::InputDeviceKind kind) {
  const auto buffers = devices::buffer_durations(kind);
  return fmt::format("({}ms, {}ms)", buffers.min_ms, buffers.max_ms);
}

// The device type is fixed: mixed windows and echo-cancelled frames both leave as Microphone, so a
// receiver cannot tell them apart by that field.
AudioChunk produced_chunk(std::vector<float> samples, double timestamp, std::uint64_t id, std::uint32_t rate) {
  AudioChunk chunk;
  chunk.data = std::move(samples);
  chunk.timestamp = timestamp;
  chunk.chunk_id = id;
  chunk.sample_rate = rate;
  chunk.device_type = DeviceType::Microphone;
  return chunk;
}

// Fills the seams a caller left empty with the real detectors, canceller and clocks.
PipelineSeams complete(PipelineSeams seams) {
  if (!seams.vad_creator) seams.vad_creator = vad_creator();
  if (!seams.aec_factory) seams.aec_factory = [](std::uint32_t rate) { return AecProcessor::create(rate); };
  if (!seams.now) seams.now = [] { return std::chrono::steady_clock::now(); };
  if (!seams.metrics_ms) seams.metrics_ms = [] { return static_cast<std::uint64_t>(common::metrics_now_ms()); };
  if (seams.gauge == nullptr) seams.gauge = &pipe_in_gauge();
  return seams;
}
}  // namespace

// Each output is the mean of three inputs; a tail of one or two is divided by its own count, so it
// does not come out quieter. Seven samples give three outputs, the last being the seventh sample
// itself. Nothing is kept between calls, so the grouping restarts with each chunk.
std::vector<float> downsample_48k_to_16k(std::span<const float> samples) {
  std::vector<float> out;
  out.reserve(samples.size() / 3 + 1);
  for (std::size_t i = 0; i < samples.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, samples.size() - i);
    float sum = 0.0f;
    for (std::size_t k = 0; k < n; ++k) sum += samples[i + k];
    out.push_back(sum / static_cast<float>(n));
  }
  return out;
}

// The stored flag keeps a signal that comes before anyone waits from being lost; several signals
// before one wait count as one.
void FlushNotify::notify_one() {
  {
    std::lock_guard lock(mutex_);
    stored_ = true;
  }
  cv_.notify_one();
}

// The predicate covers spurious wake-ups and an earlier signal. Success clears the flag, so the
// next wait needs a new signal.
bool FlushNotify::wait_for(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [this] { return stored_; })) return false;
  stored_ = false;
  return true;
}

// The stage clock takes `seams_.now`, so `seams_` must be completed before `stage_clock_` is
// initialized. Members are initialized in declaration order, not in the order of this list.
AudioPipeline::AudioPipeline(session::AudioChunkReceiver input, session::AudioChunkSender transcription,
                             std::uint32_t rate, bool sample_clock, std::shared_ptr<FlushNotify> notify,
                             PipelineSeams seams)
    : input_(std::move(input)),
      segments_(std::move(transcription)),
      mixer_(rate, sample_clock),
      flush_notify_(std::move(notify)),
      seams_(complete(std::move(seams))),
      stage_clock_(seams_.now),
      sample_rate_(rate),
      sample_clock_(sample_clock) {
  segments_.set_sent_hook(seams_.speech_sent);
}

std::unique_ptr<AudioPipeline> AudioPipeline::new_with_vad_creator(
    session::AudioChunkReceiver input, session::AudioChunkSender transcription, std::uint32_t sample_rate,
    const TrackInfo& mic, const TrackInfo& system,
    const std::optional<config::speaker_identification::SpeakerIdentificationConfig>& speaker_id,
    const std::shared_ptr<session::RecordingState>& state, std::shared_ptr<FlushNotify> flush_notify,
    PipelineSeams seams) {
  CZ_INFO(" AudioPipeline initializing with device characteristics:");
  CZ_INFO("Mic: '{}' ({}) - Buffer: {}", util::hash_and_remember(mic.name), devices::debug_name(mic.kind),
          buffer_text(mic.kind));
  CZ_INFO("System: '{}' ({}) - Buffer: {}", util::hash_and_remember(system.name), devices::debug_name(system.kind),
          buffer_text(system.kind));

  // Without a recording state the sample clock is used. The flag is read once here and given to
  // both the mixer and the pipeline, so the two start out agreeing.
  const bool sample_clock = state ? state->mixer_sample_clock.load() : true;
  std::unique_ptr<AudioPipeline> p(new AudioPipeline(std::move(input), std::move(transcription), sample_rate,
                                                     sample_clock, std::move(flush_notify), std::move(seams)));
  p->speaker_id_ = speaker_id;

  const auto settings = p->seams_.vad_settings ? *p->seams_.vad_settings : load_vad_settings();
  const auto detector_settings = smoothed_settings(settings);
  auto vad = p->seams_.vad_creator(sample_rate, settings.enabled, detector_settings, settings.redemption_time_ms);
  // A detector that fails to start does not stop construction: the reason is kept and the pipeline
  // is still returned. The stored reason also rules out channel mode below.
  if (vad) {
    p->vad_ = std::move(*vad);
  } else {
    p->off_reason_ = vad.error().display();
    CZ_ERROR("Live transcription is off for this recording: {}", *p->off_reason_);
  }

  CZ_INFO("[MIXER] clock={}", sample_clock ? "sample" : "legacy");
  const auto& mixer = p->mixer_;
  CZ_INFO("Ring buffer initialized: window={}ms ({} samples), max={}ms ({} samples)",
          AudioMixerRingBuffer::WINDOW_MS, mixer.window(), AudioMixerRingBuffer::WINDOW_MS * 8, mixer.capacity());

  const bool switch_on = speaker_id && speaker_id->enabled;
  if (switch_on && speaker_id->detection_method != "channel") {
    CZ_WARN("Speaker ID detection_method '{}' is deprecated — using channel mode. Update config or delete "
            "speaker_identification.json to silence this warning.",
            speaker_id->detection_method);
  }
  // Stays true when the channel detector fails to start below; `process_windows` reads that
  // combination and raises the degraded flags for both sides.
  p->channel_mode_ = switch_on && !p->off_reason_;
  if (!p->channel_mode_) {
    CZ_INFO("[RMS_MODE] Using RMS-based speaker detection (legacy)");
    return p;
  }
  CZ_INFO("[CHANNEL_MODE] Initializing dual-channel speech detection with echo cancellation");
  auto channel = ChannelVadProcessor::create(
      VAD_RATE, settings.redemption_time_ms, detector_settings,
      p->seams_.channel_runner_factory ? *p->seams_.channel_runner_factory : default_vad_runner_factory());
  if (channel) {
    p->channel_vad_.emplace(std::move(*channel));
  } else {
    CZ_ERROR("[CHANNEL_MODE] Failed to create ChannelVadProcessor: {}", channel.error());
  }
  auto aec = p->seams_.aec_factory(VAD_RATE);
  if (aec) {
    p->aec_.emplace(std::move(*aec));
  } else {
    CZ_WARN("[CHANNEL_MODE] Echo canceller could not be created: {} — recording continues without echo "
            "cancellation",
            aec.error());
  }
  if (!p->channel_vad_) {
    CZ_WARN("[CHANNEL_MODE] Channel-mode speaker ID disabled (VAD init failed) — all segments will be tagged as "
            "microphone");
    return p;
  }
  // Built last, so a joiner implies a channel detector. `flush_channel_mode` relies on the reverse
  // too: it uses the joiner unchecked once `channel_vad_` is set.
  p->joiner_ = std::make_unique<AecJoiner>(AEC_FRAME_MS, VAD_RATE, p->now());
  CZ_INFO("[CHANNEL_MODE] Dual-channel speech detection and echo cancellation initialized");
  return p;
}

shell::Task<util::Status> AudioPipeline::run() {
  CZ_INFO("VAD-driven audio pipeline started - segments sent in real-time based on speech detection");
  stage_clock_ = StageClock(seams_.now);
  auto executor = co_await boost::asio::this_coro::executor;
  // Needs the coroutine's executor, which is not known at construction; `process_data_chunk`
  // therefore checks for null.
  metrics_ = std::make_unique<AudioMetricsBatcher>(executor);
  for (;;) {
    // Lets the batcher (and anything else on this thread's context) run between chunks.
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    stage_clock_.charge(Stage::Other);
    // Blocks the thread, not just the coroutine, so the limit also bounds how long other tasks on
    // this context wait for a turn. Charging Other before and Wait after keeps idle time out of
    // the working stages.
    std::optional<AudioChunk> chunk = input_.blocking_receive(seams_.receive_limit);
    stage_clock_.charge(Stage::Wait);
    stage_clock_.tick();
    ++loop_turns_;
    seams_.gauge->update(input_.depth(), metrics_now());
    if (!chunk) {
      // No chunk means either a timeout or a closed input. Leaving only when the input is closed
      // and empty keeps chunks queued before the close from being lost.
      if (input_.closed() && input_.depth() == 0) break;
      continue;
    }
    handle_chunk(std::move(*chunk));
  }
  on_close();
  metrics_->close();
  co_return util::ok();
}

void AudioPipeline::handle_chunk(AudioChunk chunk) {
  if (chunk.is_marker()) {
    acknowledge_flush(chunk.chunk_id);
  } else {
    process_data_chunk(std::move(chunk));
  }
}

void AudioPipeline::on_close() {
  CZ_INFO("Audio pipeline: sender closed after processing {} chunks", chunks_processed_);
  stage_clock_.finish();
  // Not needed when nothing but markers followed the last flush. Data after a marker resets
  // `flushed_`, so late audio is still flushed here.
  if (!flushed_) flush_remaining_audio();
  CZ_INFO("VAD-driven audio pipeline ended");
}

void AudioPipeline::acknowledge_flush(std::uint64_t marker_id) {
  // Markers count down from FLUSH_CHUNK_ID: an id two below it is logged as #2.
  CZ_INFO(" Received FLUSH signal #{} - flushing VAD processor", session::FLUSH_CHUNK_ID - marker_id);
  flush_remaining_audio();
  flushed_ = true;
  const auto& a = segments_.accounting();
  CZ_INFO("channel-vad accounting: candidates={} echo_dropped={} too_short={} sent={} send_failed={} zero_clamps={} "
          "end_clamps={} dropped_mic_samples={} dropped_system_samples={}",
          a.candidates, a.echo_dropped, a.too_short, a.sent, a.send_failed, a.zero_clamps, a.end_clamps,
          mixer_.mic_overflow_dropped(), mixer_.sys_overflow_dropped());
  // Signalled last, so a waiter wakes after the remaining segments and windows have been handed
  // on.
  if (flush_notify_) flush_notify_->notify_one();
}

void AudioPipeline::process_data_chunk(AudioChunk chunk) {
  flushed_ = false;
  last_chunk_timestamp_ = chunk.timestamp;
  seams_.gauge->mark_chunk(chunk.device_type, chunk.data.size(), chunk.sample_rate, input_.depth(), metrics_now());
  ++chunks_processed_;
  stage_clock_.count_chunk();
  if (metrics_) metrics_->send(make_audio_metric(chunk.chunk_id, chunk.data, chunk.sample_rate, now()));

  const bool is_mic = chunk.device_type == DeviceType::Microphone;
  std::vector<float> downsampled;
  // Views either the chunk's own samples or `downsampled`, which is declared outside the branch so
  // that the view stays valid until the push below. The recorder and the mixer get the chunk at
  // its original rate.
  std::span<const float> prepared = chunk.data;
  if (joiner_) {
    if (chunk.sample_rate == 48000) {
      downsampled = downsample_48k_to_16k(chunk.data);
      prepared = downsampled;
    } else if (chunk.sample_rate != VAD_RATE) {
      CZ_WARN("[CHANNEL_MODE] AEC path received unexpected rate {}Hz, skipping chunk", chunk.sample_rate);
      stage_clock_.charge(Stage::Other);
      return;
    }
  }
  stage_clock_.charge(Stage::Other);

  auto& recorder = is_mic ? outputs_.mic : outputs_.system;
  if (recorder && !recorder->send(chunk)) {
    if (is_mic) {
      CZ_WARN("Mic channel recording sender failed (receiver dropped)");
    } else {
      CZ_WARN("System channel recording sender failed (receiver dropped)");
    }
  }
  stage_clock_.charge(Stage::Save);

  // Has to come before the joiner step: `projection_times` adds the ring length to the mixed
  // samples, and the rings must contain this chunk by then.
  mixer_.add_samples(chunk.timestamp, chunk.device_type, chunk.data);
  stage_clock_.charge(Stage::Mix);

  if (joiner_) {
    if (is_mic) {
      joiner_->push_mic(prepared);
    } else {
      joiner_->push_spk(prepared);
    }
    stage_clock_.charge(Stage::Aec);
    process_frame_pairs(chunk.timestamp);
  }
  process_windows(chunk.timestamp);
}

// Position on the mixed timeline: samples already cut into windows plus, if asked, those waiting
// in the longer ring. At 48,000 Hz, 96,000 sent and 24,000 waiting give 2.5 s with the rings and
// 2.0 s without.
double AudioPipeline::h_seconds(bool include_rings) const {
  if (sample_rate_ == 0) return 0.0;
  const std::uint64_t rings = include_rings ? mixer_.longer_len() : 0;
  return static_cast<double>(common::saturating_add(mixed_samples_sent_, rings)) / sample_rate_;
}

ProjectionTimes AudioPipeline::projection_times(bool include_rings) const {
  ProjectionTimes times;
  times.h = h_seconds(include_rings);
  if (sample_clock_ && joiner_) {
    const double rate = sample_rate_ == 0 ? 1.0 : static_cast<double>(sample_rate_);
    // Shifts h by the side's own corrections: joiner fill moves the origin later, joiner trimming
    // and the mixer's net insertions move it earlier. With h = 10 s, 1,920 filled at 16 kHz, none
    // trimmed and 4,800 inserted at 48 kHz, the origin is 10 + 0.12 - 0.1 = 10.02 s.
    const auto side = [&](std::uint64_t fill, std::uint64_t trimmed, DeviceType type) {
      // Each count becomes a double before the subtraction; as unsigned integers, more trimmed
      // than filled would wrap to a huge value instead of going negative.
      return times.h + (static_cast<double>(fill) - static_cast<double>(trimmed)) / VAD_RATE -
             static_cast<double>(mixer_.net_inserted(type)) / rate;
    };
    times.mic_origin = side(joiner_->mic_fill_total(), joiner_->mic_trimmed_total(), DeviceType::Microphone);
    times.sys_origin = side(joiner_->spk_fill_total(), joiner_->spk_trimmed_total(), DeviceType::System);
  } else {
    times.mic_origin = static_cast<double>(channel_mic_input_) / VAD_RATE;
    times.sys_origin = static_cast<double>(channel_sys_input_) / VAD_RATE;
  }
  return times;
}

void AudioPipeline::process_frame_pairs(double chunk_timestamp) {
  if (!channel_vad_) return;
  while (auto pair = joiner_->pop_pair_tagged_at(now())) {
    CZ_DEBUG("[JOINER_POP] mic_rms={:.6f} spk_rms={:.6f} mic_len={} spk_len={}", common::rms(pair->mic),
             common::rms(pair->spk), pair->mic.size(), pair->spk.size());
    // Without a canceller the microphone samples are moved out, so `pair->mic` must not be read
    // after this line.
    std::vector<float> cleaned = aec_ ? aec_->process(pair->mic, pair->spk) : std::move(pair->mic);
    stage_clock_.charge(Stage::Aec);
    // With the sample clock, a pair whose microphone side was silenced is not written; the legacy
    // clock writes it too. An untagged pair compares unequal to Mic and is written.
    if (outputs_.aec && (!sample_clock_ || pair->silenced != SilencedSide::Mic)) {
      AudioChunk out = produced_chunk(cleaned, chunk_timestamp, segments_.sequence(), VAD_RATE);
      if (!outputs_.aec->send(std::move(out))) {
        CZ_ERROR("Mic post-AEC recording sender failed (recording continues): {}", "receiver dropped");
      }
    }
    stage_clock_.charge(Stage::Save);
    ProjectionTimes times = projection_times(true);
    auto result = channel_vad_->process_channels(cleaned, pair->spk);
    // Counted before the result is checked, so a pair the detector failed on still moves the
    // legacy origins forward.
    channel_mic_input_ += cleaned.size();
    channel_sys_input_ += pair->spk.size();
    stage_clock_.charge(Stage::Vad);
    if (!result) {
      CZ_WARN("[CHANNEL_MODE] ChannelVAD error: {}", result.error());
      continue;
    }
    if (!sample_clock_) {
      // The legacy origins include the pair just processed: after ten pairs of 1,920 samples they
      // stand at 1.2 s, where the projection above saw nine pairs, 1.08 s.
      times.mic_origin = static_cast<double>(channel_mic_input_) / VAD_RATE;
      times.sys_origin = static_cast<double>(channel_sys_input_) / VAD_RATE;
    }
    segments_.emit_channel(std::move(*result), channel_vad_->system_speech(), times, "channel VAD segment", false);
    stage_clock_.charge(Stage::Tx);
  }
}

// Takes the window by value because comfort noise is written into it, while the callers go on to
// record their own unaltered copy.
void AudioPipeline::run_legacy_detector(std::vector<float> window, bool comfort, std::string_view error_text) {
  if (comfort) apply_comfort_noise(window, sample_rate_);
  auto segments = vad_.process_audio(window);
  if (!segments) {
    CZ_WARN("{}{}", error_text, segments.error());
    return;
  }
  segments_.emit_legacy(std::move(*segments), false);
}

void AudioPipeline::process_windows(double chunk_timestamp) {
  while (auto windows = mixer_.extract_window()) {
    std::vector<float> mixed = mix_window(windows->mic, windows->system);
    stage_clock_.charge(Stage::Mix);
    if (!channel_vad_) {
      if (channel_mode_) {
        // Channel mode was asked for but its detector did not start: both sides go unlabelled.
        common::raise_degraded(common::MIC_DEGRADED, common::MIC_DEGRADED_REASON,
                               common::DEGRADED_REASON_CHANNEL_MODE_UNAVAILABLE);
        common::raise_degraded(common::SPK_DEGRADED, common::SPK_DEGRADED_REASON,
                               common::DEGRADED_REASON_CHANNEL_MODE_UNAVAILABLE);
      }
      run_legacy_detector(mixed, false, " VAD error: ");
      stage_clock_.charge(Stage::Vad);
    }
    send_mixed_audio_for_recording(mixed, chunk_timestamp);
    stage_clock_.charge(Stage::Save);
    send_diarization(mixed, chunk_timestamp);
    stage_clock_.charge(Stage::Diar);
  }
}

void AudioPipeline::send_mixed_audio_for_recording(const std::vector<float>& window, double timestamp) {
  // Counted even when there is no output or the send fails: `h_seconds` reads this total as the
  // mixed timeline, and a skipped window would place later speech too early.
  mixed_samples_sent_ = common::saturating_add(mixed_samples_sent_, window.size());
  if (!outputs_.mixed) return;
  if (!outputs_.mixed->send(produced_chunk(window, timestamp, segments_.sequence(), sample_rate_))) {
    CZ_WARN("Mixed recording sender failed (recording continues): {}", "receiver dropped");
  }
}

void AudioPipeline::send_diarization(const std::vector<float>& window, double timestamp) {
  if (outputs_.diarization) {
    // The outcome is ignored, so a window that is not accepted is missing from diarization without
    // a log line.
    outputs_.diarization->try_send(produced_chunk(window, timestamp, segments_.sequence(), sample_rate_));
  }
}

void AudioPipeline::flush_remaining_audio() {
  CZ_INFO("Flushing remaining audio from pipeline (processed {} chunks)", chunks_processed_);
  // Comes before the ring tail, which moves ring samples into `mixed_samples_sent_` and would
  // shift the h used for drained speech under the legacy clock.
  if (channel_vad_) flush_channel_mode();
  flush_ring_tail();
  if (channel_vad_) {
    CZ_INFO("Channel mode active — skipping single-VAD flush (ChannelVAD already handled remaining audio)");
  } else {
    flush_legacy_detector();
  }
  // Logged after the tail is written, so that the mixed total and the end padding include it.
  if (sample_clock_ && mixer_.mark_summary_logged()) log_summary();
}

void AudioPipeline::flush_channel_mode() {
  // With the legacy clock the rings' contents are not yet on the mixed timeline when the drained speech is placed.
  const ProjectionTimes times = projection_times(sample_clock_);
  // Silence on both sides pushes a partial frame out: 500 microphone samples and an empty speaker
  // side become 6,260 and 5,760, which gives three pairs and leaves 500 zeros. The projection is
  // taken beforehand so that this padding does not move the origins.
  const std::vector<float> pad(3 * joiner_->target_samples(), 0.0f);
  joiner_->push_mic(pad);
  joiner_->push_spk(pad);
  std::uint64_t drained = 0;
  while (auto pair = joiner_->pop_pair_tagged_at(now())) {
    std::vector<float> cleaned = aec_ ? aec_->process(pair->mic, pair->spk) : std::move(pair->mic);
    auto result = channel_vad_->process_channels(cleaned, pair->spk);
    channel_mic_input_ += cleaned.size();
    channel_sys_input_ += pair->spk.size();
    if (!result) {
      CZ_WARN("Error processing drained AecJoiner audio: {}", result.error());
      continue;
    }
    ++drained;
    segments_.emit_channel(std::move(*result), channel_vad_->system_speech(), times,
                           "drained channel VAD segment", false);
  }
  if (drained > 0) CZ_INFO("Drained {} AecJoiner pairs on shutdown", drained);
  // Runs after the drained pairs, so that speech still open at their end is closed here and placed
  // with the same projection.
  auto final_segments = channel_vad_->flush();
  if (!final_segments) {
    CZ_WARN("Failed to flush ChannelVAD: {}", final_segments.error());
    return;
  }
  segments_.emit_channel(std::move(*final_segments), std::nullopt, times, "final channel VAD segment", true);
}

void AudioPipeline::flush_ring_tail() {
  // Either clock: what is left in the rings is the meeting's last moments and belongs in the mixed recording.
  const double tail_timestamp = sample_clock_ ? mixer_.tail_timestamp() : last_chunk_timestamp_;
  std::uint64_t windows = 0;
  while (auto pair = mixer_.take_tail_window()) {
    std::vector<float> mixed = mix_window(pair->mic, pair->system);
    // Speech that ends inside the tail is sent like any other; what is still open comes out of the detector's
    // flush afterwards.
    if (!channel_vad_) run_legacy_detector(mixed, true, "Error processing the ring tail through VAD: ");
    send_mixed_audio_for_recording(mixed, tail_timestamp);
    send_diarization(mixed, tail_timestamp);
    ++windows;
  }
  if (windows > 0) {
    CZ_INFO("[MIXER] Stop flush wrote the ring tail: windows={} end_pad={}", windows, mixer_.end_pad());
  }
}

void AudioPipeline::flush_legacy_detector() {
  // The ring tail above has emptied both rings, so the detector holds everything that is left.
  auto segments = vad_.flush();
  if (!segments) {
    CZ_WARN("Failed to flush VAD processor: {}", segments.error());
    return;
  }
  segments_.emit_legacy(std::move(*segments), true);
}

void AudioPipeline::log_summary() {
  const double rate = sample_rate_ == 0 ? 1.0 : static_cast<double>(sample_rate_);
  const auto secs = [&](std::uint64_t samples) { return static_cast<double>(samples) / rate; };
  const auto& mic = mixer_.mic_clock();
  const auto& sys = mixer_.sys_clock();
  // A side that delivered nothing counts one absence more, so it shows in the summary even if no
  // episode was recorded for it.
  const auto episodes = [](const SideClock& side) { return side.absent_episodes + (side.received == 0 ? 1 : 0); };
  // Rounds to the nearest millisecond: a lead of 1,000 samples at 48,000 Hz is 20.83 ms, logged as
  // 21.
  const auto max_lead_ms = static_cast<std::uint64_t>(std::floor(secs(mixer_.max_lead()) * 1000.0 + 0.5));
  const std::string line = fmt::format(
      "[MIXER] summary clock=sample mixed_s={:.2f} mic_in_s={:.2f} sys_in_s={:.2f} pad_mic_s={:.2f} pad_sys_s={:.2f} "
      "refund_mic_s={:.2f} refund_sys_s={:.2f} end_pad_s={:.2f} absent_episodes_mic={} absent_episodes_sys={} "
      "max_lead_ms={}",
      secs(mixed_samples_sent_), secs(mic.received), secs(sys.received), secs(mic.zeros_inserted),
      secs(sys.zeros_inserted), secs(mic.budget_dropped), secs(sys.budget_dropped), secs(mixer_.end_pad()),
      episodes(mic), episodes(sys), max_lead_ms);
  // The limit is strict: at 48,000 Hz, 48,000 dropped samples are still logged as Info and 48,001
  // as Warn.
  if (secs(mic.budget_dropped) > 1.0 || secs(sys.budget_dropped) > 1.0) {
    CZ_WARN("{}", line);
  } else {
    CZ_INFO("{}", line);
  }
}

}  // namespace corvane::audio::pipeline
