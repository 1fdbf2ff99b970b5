/*
 * Loads the detector settings, builds a detector, and turns detected segments into audio chunks
 * for transcription. create_vad prefers the smoothed detector when it is enabled and falls back to
 * the continuous one; callers reach either through VadProcessor. The emitter has one path for
 * plain microphone segments and one for segments tagged with a side, and both end in send, which
 * numbers the chunks. In either path a candidate is counted once more when it is dropped, sent or
 * refused, so those counters add up to the number of candidates.
 */
#include "audio/pipeline/speech_segments.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

#include "audio/common/sample_math.h"
#include "audio/common/speaker_degraded.h"
#include "audio/pipeline/offline_vad.h"
#include "util/log.h"

namespace corvane::audio::pipeline {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::pipeline::speech_segments";

constexpr std::uint64_t CONTINUOUS_MIN_SPEECH_MS = 250;
constexpr float CONTINUOUS_POSITIVE = 0.5f;
constexpr float CONTINUOUS_NEGATIVE = 0.35f;
// A settings file is a few hundred bytes; anything far larger is not ours.
constexpr std::uintmax_t MAX_SETTINGS_BYTES = 1 << 20;

// Every failure handled here, from a missing file to malformed JSON, ends as nullopt, so the
// caller has a single case to deal with.
std::optional<util::OrderedJson> read_json(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > MAX_SETTINGS_BYTES) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  auto value = util::OrderedJson::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, the parser reports bad input through a discarded value instead of
  // throwing.
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string_view type_name(session::DeviceType type) { return session::debug_name(type); }
}  // namespace

config::vad_config::VadConfigData load_vad_settings(const std::optional<std::filesystem::path>& path) {
  if (path) {
    // A missing path and an unusable file both fall through to the defaults.
    if (auto value = read_json(*path)) {
      auto data = config::vad_config::from_file_value(*value);
      CZ_INFO("Loaded VAD config from file: enabled={}, prefill={}, onset={}, hangover={}", data.enabled,
              data.prefill_frames, data.onset_frames, data.hangover_frames);
      return data;
    }
  }
  CZ_INFO(" Using default VAD config (file not found or invalid)");
  return {};
}

config::vad_config::VadConfigData load_vad_settings() { return load_vad_settings(get_vad_config_path()); }

SmoothedVadSettings smoothed_settings(const config::vad_config::VadConfigData& data) {
  return {.prefill_frames = data.prefill_frames,
          .onset_frames = data.onset_frames,
          .hangover_frames = data.hangover_frames,
          .speech_threshold = data.speech_threshold,
          .silence_threshold = data.silence_threshold};
}

util::Result<std::vector<SpeechSegment>> VadProcessor::process_audio(std::span<const float> samples) {
  return std::visit(
      [&](auto& impl) -> util::Result<std::vector<SpeechSegment>> {
        // std::monostate has no process_audio, so the choice must be made at compile time. An
        // empty processor returns no segments and no error.
        if constexpr (std::is_same_v<std::decay_t<decltype(impl)>, std::monostate>) {
          return std::vector<SpeechSegment>{};
        } else {
          return impl.process_audio(samples);
        }
      },
      impl_);
}

util::Result<std::vector<SpeechSegment>> VadProcessor::flush() {
  return std::visit(
      [&](auto& impl) -> util::Result<std::vector<SpeechSegment>> {
        if constexpr (std::is_same_v<std::decay_t<decltype(impl)>, std::monostate>) {
          return std::vector<SpeechSegment>{};
        } else {
          return impl.flush();
        }
      },
      impl_);
}

VadResult create_vad(std::uint32_t sample_rate, bool enabled, const SmoothedVadSettings& settings,
                     std::uint32_t redemption_ms, const VadRunnerFactory& runner_factory) {
  // `enabled` chooses the detector, not whether there is one: false goes straight to the
  // continuous detector. That one is not given `settings` and runs with the constants above.
  if (enabled) {
    auto two_layer = SmoothedVadProcessor::create(sample_rate, redemption_ms, settings, runner_factory);
    if (two_layer) {
      CZ_INFO(" Using SmoothedVAD (two-layer) processor for improved accuracy");
      return VadProcessor(std::move(*two_layer));
    }
    CZ_ERROR("Failed to create SmoothedVAD processor: {}, falling back to ContinuousVAD", two_layer.error());
  }
  auto continuous = ContinuousVadProcessor::new_with_params(sample_rate, redemption_ms, CONTINUOUS_MIN_SPEECH_MS,
                                                            CONTINUOUS_POSITIVE, CONTINUOUS_NEGATIVE, runner_factory);
  if (continuous) {
    CZ_INFO(" Using ContinuousVAD processor");
    return VadProcessor(std::move(*continuous));
  }
  CZ_ERROR(" Failed to create VAD processor: {}", continuous.error());
  // Carries the continuous detector's message; a smoothed failure before it is only logged.
  return std::unexpected(VadInitError{continuous.error()});
}

VadCreator vad_creator(VadRunnerFactory runner_factory) {
  // The factory is captured by value so the returned function can outlive the argument.
  return [runner_factory = std::move(runner_factory)](std::uint32_t rate, bool enabled,
                                                      const SmoothedVadSettings& settings, std::uint32_t redemption) {
    return create_vad(rate, enabled, settings, redemption, runner_factory);
  };
}

float comfort_noise_at(std::uint32_t k) {
  std::uint32_t x = k * 2654435761u;
  x ^= x >> 16;
  x ^= x << 5;
  x ^= x >> 13;
  return (static_cast<float>(x) / 4294967296.0f) * 0.002f - 0.001f;
}

void apply_comfort_noise(std::span<float> samples, std::uint32_t sample_rate) {
  // 30 ms, or 480 samples at 16000 Hz. The minimum of 1 keeps the loop advancing at rates so low
  // that the product truncates to 0.
  const auto block = std::max<std::size_t>(
      static_cast<std::size_t>(static_cast<float>(sample_rate) * 0.03f), 1);
  for (std::size_t begin = 0; begin < samples.size(); begin += block) {
    auto part = samples.subspan(begin, std::min(block, samples.size() - begin));
    if (common::rms(part) < 0.005) {
      // Indexing by position in the whole buffer keeps the noise from repeating in every block.
      for (std::size_t i = 0; i < part.size(); ++i) part[i] = comfort_noise_at(static_cast<std::uint32_t>(begin + i));
    }
  }
  if (samples.empty()) return;
  double sum = 0.0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  if (sum / static_cast<double>(samples.size()) < 1e-10) {
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = comfort_noise_at(static_cast<std::uint32_t>(i));
  }
}

// While a side is marked degraded its chunks go out without a label. Any type other than System is
// treated as the microphone.
std::optional<std::string> speaker_label(session::DeviceType type) {
  if (type == session::DeviceType::System) {
    if (common::SPK_DEGRADED.load(std::memory_order_acquire)) return std::nullopt;
    return std::string("system");
  }
  if (common::MIC_DEGRADED.load(std::memory_order_acquire)) return std::nullopt;
  return std::string("mic");
}

bool SegmentEmitter::send(std::vector<float> samples, std::optional<std::string> label, double timestamp,
                          session::DeviceType type) {
  session::AudioChunk chunk;
  chunk.data = std::move(samples);
  chunk.device_label = std::move(label);
  chunk.timestamp = timestamp;
  // The sequence advances only after a successful send, so accepted chunks are numbered without
  // gaps and a refused number is used again.
  chunk.chunk_id = sequence_;
  chunk.sample_rate = VAD_RATE;
  chunk.device_type = type;
  // Noted before the send: a chunk the live worker no longer takes is speech left untranscribed all the same.
  if (sent_hook_) sent_hook_(timestamp, timestamp + static_cast<double>(chunk.data.size()) / VAD_RATE);
  // The chunk is moved only now, as the hook above still reads its sample count.
  if (!transcription_.send(std::move(chunk))) {
    accounting_.send_failed += 1;
    return false;
  }
  accounting_.sent += 1;
  sequence_ += 1;
  return true;
}

void SegmentEmitter::emit_legacy(std::vector<SpeechSegment> segments, bool final_flush) {
  accounting_.candidates += segments.size();
  for (auto& segment : segments) {
    const std::size_t n = segment.samples.size();
    const double duration_ms = segment.end_ms - segment.start_ms;
    if (n < MIN_SEGMENT_SAMPLES) {
      accounting_.too_short += 1;
      if (final_flush) CZ_INFO(" Skipping short final segment: {:.1f}ms ({} samples < 800)", duration_ms, n);
      continue;
    }
    if (final_flush) CZ_INFO(" Sending final VAD segment to Whisper: {:.1f}ms duration, {} samples", duration_ms, n);
    apply_comfort_noise(segment.samples, VAD_RATE);
    const double start_s = segment.start_ms / 1000.0;
    // A refused segment doesn't stop the loop; the rest are still tried and counted.
    if (!send(std::move(segment.samples), speaker_label(session::DeviceType::Microphone), start_s,
              session::DeviceType::Microphone)) {
      if (final_flush) {
        CZ_WARN("Failed to send final VAD segment: {}", "channel closed");
      } else {
        CZ_WARN("Failed to send VAD segment: {}", "channel closed");
      }
    }
  }
}

void SegmentEmitter::emit_channel(std::vector<TaggedSpeechSegment> segments,
                                  std::optional<SpeechSpan> system_speech, const ProjectionTimes& times,
                                  std::string_view context, bool final_flush) {
  accounting_.candidates += segments.size();
  // Read before the move, since the difference to what the gate returns is the number of dropped
  // segments.
  const std::size_t before = segments.size();
  auto kept_segments = gate_.filter(std::move(segments), system_speech);
  accounting_.echo_dropped += before - kept_segments.size();

  // Holds what sending needs until all starts are known, because the segments go out, and get
  // their chunk_id, in order of start.
  struct Kept {
    std::size_t index;
    double start;
    double duration_ms;
    std::vector<float> samples;
    session::DeviceType type;
    std::optional<std::string> label;
  };
  std::vector<Kept> kept;
  for (std::size_t i = 0; i < kept_segments.size(); ++i) {
    auto& tagged = kept_segments[i];
    auto& segment = tagged.segment;
    if (segment.samples.size() < MIN_SEGMENT_SAMPLES) {
      accounting_.too_short += 1;
      continue;
    }
    const auto type = tagged.side == Side::System ? session::DeviceType::System : session::DeviceType::Microphone;
    auto label = speaker_label(type);
    apply_comfort_noise(segment.samples, VAD_RATE);
    const double origin = type == session::DeviceType::System ? times.sys_origin : times.mic_origin;
    // A segment starting at 1.5 s with times.h = 10 and an origin of 12 projects to -0.5 and is
    // clamped to 0 below.
    const double projected = segment.start_ms / 1000.0 + times.h - origin;
    const double duration = static_cast<double>(segment.samples.size()) / VAD_RATE;
    double start = projected;
    bool clamped = false;
    if (projected < 0.0) {
      start = 0.0;
      accounting_.zero_clamps += 1;
      clamped = true;
    }
    // A segment may not run past times.h: with times.h = 10, a projected start of 9 and 2 s of
    // audio, the start moves back to 8. If the audio is longer than times.h, the start becomes 0.
    // Both clamps can hit one segment, and each is counted.
    if (duration > 0.0 && times.h < duration + std::max(projected, 0.0)) {
      start = std::max(times.h - duration, 0.0);
      accounting_.end_clamps += 1;
      clamped = true;
    }
    if (clamped) {
      const std::uint64_t total = accounting_.zero_clamps + accounting_.end_clamps;
      // Logs the first five clamps, then only totals divisible by 100, so that a lasting offset
      // doesn't flood the log.
      if (total <= 5 || total % 100 == 0) {
        CZ_WARN("channel projection clamp: context={} device={} start={:.3f}s duration={:.3f}s zero_clamps={} "
                "end_clamps={}",
                context, type_name(type), start, duration, accounting_.zero_clamps, accounting_.end_clamps);
      }
    }
    kept.push_back({i, start, segment.end_ms - segment.start_ms, std::move(segment.samples), type, std::move(label)});
  }
  // Stable by start; a start that does not compare (NaN) counts as equal. Insertion sort: a handful of segments,
  // and unlike std::stable_sort it stays well-defined when NaN breaks the ordering.
  for (std::size_t i = 1; i < kept.size(); ++i) {
    for (std::size_t j = i; j > 0 && kept[j].start < kept[j - 1].start; --j) std::swap(kept[j], kept[j - 1]);
  }
  for (auto& k : kept) {
    if (final_flush) {
      CZ_INFO(" Sending {}: {:.1f}ms, {}", context, k.duration_ms, type_name(k.type));
    } else {
      CZ_DEBUG("[CHANNEL] VAD segment: {:.1f}ms, {} samples, source: {}", k.duration_ms, k.samples.size(),
               type_name(k.type));
    }
    if (!send(std::move(k.samples), std::move(k.label), k.start, k.type)) {
      CZ_WARN("Failed to send {}: {}", context, "channel closed");
    }
  }
}

}  // namespace corvane::audio::pipeline
