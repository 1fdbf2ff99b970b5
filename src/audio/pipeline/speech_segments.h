// Speech for the live transcription worker: every speech segment a detector finds becomes one `AudioChunk` on the
// transcription channel, with its samples (near-silence replaced by faint comfort noise), its speaker label
// ("mic"/"system", none while that side is degraded) and its start on the recording's timeline.
//
//   - `load_vad_settings` reads "vad_config.json" key by key (defaults for anything missing, mistyped, unreadable
//     or malformed); `create_vad` builds the legacy detector from them: the two-layer detector when `enabled`,
//     else (or when it fails) the continuous one; `VadInitError` when neither starts, which turns live
//     transcription off for the recording while audio is still recorded.
//   - `SegmentEmitter` owns the transcription sender, the segment accounting counters and the segment sequence
//     (the chunk id of every chunk the pipeline produces). Segments under 800 samples (50 ms) are dropped as too
//     short. Channel segments pass the echo gate, are projected from their detector's clock onto the mixer's
//     timeline (clamped to [0, H − duration]) and are sent in start order. A closed transcription channel
//     counts a send failure per segment and never stops the pipeline.
//
// One owner (the pipeline thread); the degraded flags are process-wide atomics read at each segment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/pipeline/channel_vad.h"
#include "audio/pipeline/continuous_vad.h"
#include "audio/pipeline/echo_gate.h"
#include "audio/pipeline/smoothed_vad.h"
#include "audio/session/audio_chunk.h"
#include "config/vad_config.h"

namespace corvane::audio::pipeline {

inline constexpr std::size_t MIN_SEGMENT_SAMPLES = 800;

// The detector settings of `path` (the default: get_vad_config_path()).
config::vad_config::VadConfigData load_vad_settings(const std::optional<std::filesystem::path>& path);
config::vad_config::VadConfigData load_vad_settings();
SmoothedVadSettings smoothed_settings(const config::vad_config::VadConfigData& data);

// The legacy (single-stream) detector: two-layer, continuous, or off (no segments).
class VadProcessor {
 public:
  VadProcessor() = default;  // off
  explicit VadProcessor(SmoothedVadProcessor two_layer) : impl_(std::move(two_layer)) {}
  explicit VadProcessor(ContinuousVadProcessor continuous) : impl_(std::move(continuous)) {}

  bool is_off() const { return std::holds_alternative<std::monostate>(impl_); }
  bool is_two_layer() const { return std::holds_alternative<SmoothedVadProcessor>(impl_); }
  bool is_continuous() const { return std::holds_alternative<ContinuousVadProcessor>(impl_); }
  util::Result<std::vector<SpeechSegment>> process_audio(std::span<const float> samples);
  util::Result<std::vector<SpeechSegment>> flush();

 private:
  std::variant<std::monostate, SmoothedVadProcessor, ContinuousVadProcessor> impl_;
};

struct VadInitError {
  std::string message;
  std::string display() const { return "VAD processor creation failed: " + message; }
};

using VadResult = std::expected<VadProcessor, VadInitError>;
// The pipeline's detector factory: (rate, enabled, settings, redemption ms).
using VadCreator = std::function<VadResult(std::uint32_t, bool, const SmoothedVadSettings&, std::uint32_t)>;

VadResult create_vad(std::uint32_t sample_rate, bool enabled, const SmoothedVadSettings& settings,
                     std::uint32_t redemption_ms, const VadRunnerFactory& runner_factory = default_vad_runner_factory());
// create_vad bound to a runner factory.
VadCreator vad_creator(VadRunnerFactory runner_factory = default_vad_runner_factory());

// Replaces every 30 ms block whose RMS is below 0.005, and a whole segment whose mean square is below 1e-10, by
// noise in [−0.001, 0.001] that depends only on the sample's index in the segment.
void apply_comfort_noise(std::span<float> samples, std::uint32_t sample_rate);
// The noise value at index `k`.
float comfort_noise_at(std::uint32_t k);

struct SegmentAccounting {
  std::uint64_t candidates = 0;
  std::uint64_t echo_dropped = 0;
  std::uint64_t too_short = 0;
  std::uint64_t sent = 0;
  std::uint64_t send_failed = 0;
  std::uint64_t zero_clamps = 0;
  std::uint64_t end_clamps = 0;
};

// Where channel segments land: H (the mixer's timeline position) and each track's origin, in seconds.
struct ProjectionTimes {
  double h = 0.0;
  double mic_origin = 0.0;
  double sys_origin = 0.0;
};

// "mic" / "system", or nothing while that side's degraded flag is raised.
std::optional<std::string> speaker_label(session::DeviceType type);

// Told the start and end (seconds) of each speech chunk handed to live transcription.
using SpeechSentHook = std::function<void(double start_s, double end_s)>;

class SegmentEmitter {
 public:
  explicit SegmentEmitter(session::AudioChunkSender transcription) : transcription_(std::move(transcription)) {}
  // Every chunk sent from now on, delivered or not, is told to `hook` first.
  void set_sent_hook(SpeechSentHook hook) { sent_hook_ = std::move(hook); }

  // Segments of the legacy detector over the mixed timeline. `final_flush` selects the stop's log lines.
  void emit_legacy(std::vector<SpeechSegment> segments, bool final_flush);
  // Segments of the channel detector; `system_speech` is the system speech under way, for the echo gate.
  void emit_channel(std::vector<TaggedSpeechSegment> segments, std::optional<SpeechSpan> system_speech,
                    const ProjectionTimes& times, std::string_view context, bool final_flush);

  std::uint64_t sequence() const { return sequence_; }
  const SegmentAccounting& accounting() const { return accounting_; }
  // Drops the transcription sender (its channel closes when this was the last one).
  void close() { transcription_.reset(); }

 private:
  bool send(std::vector<float> samples, std::optional<std::string> label, double timestamp,
            session::DeviceType type);

  session::AudioChunkSender transcription_;
  SpeechSentHook sent_hook_;
  EchoGate gate_;
  SegmentAccounting accounting_;
  std::uint64_t sequence_ = 0;
};

}  // namespace corvane::audio::pipeline
