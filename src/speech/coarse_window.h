// The coarse-window planner of batch transcription: groups the detector's speech spans into windows of up to
// `max_len` seconds, joining spans separated by at most `bridge_gap` and, where a long region must be split,
// cutting where speech resumes nearest to `target_len` (within `snap_tolerance`), else at the target itself.
// Windows come in time order and never overlap; pauses longer than the bridge gap are covered by no window.
// Nothing fails: malformed spans are clamped into [0, total] or dropped. Pure functions; any thread.
//
// The switch "CORVANE_COARSE_WINDOWING" ("0", "false", "no" in any case, blanks around: off) is read each call.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "speech/speech_segment.h"

namespace corvane::speech {

enum class TranscriptionEngineKind { Whisper, Parakeet, Other };

// Trimmed, ASCII lower-cased: "whisper"/"localwhisper" → Whisper, "parakeet" → Parakeet, else Other.
TranscriptionEngineKind engine_kind_from_provider_str(std::string_view provider);

namespace coarse_window {

inline constexpr std::string_view SWITCH_VARIABLE = "CORVANE_COARSE_WINDOWING";

struct Span {
  std::optional<std::string> speaker;  // only counted for the log line
  double start = 0.0;                  // seconds
  double end = 0.0;
};

struct Window {
  double start = 0.0;  // seconds
  double end = 0.0;
  bool operator==(const Window&) const = default;
};

struct CoarseWindowConfig {
  double target_len = 30.0;
  double max_len = 30.0;
  double bridge_gap = 2.0;
  double snap_tolerance = 10.0;
};

bool coarse_windowing_enabled();

// The windows of plan_windowed_segments as sample ranges [from, to) of audio `sample_count` samples long, with
// their start and end in milliseconds, for audio that is read a window at a time.
struct WindowRange {
  std::size_t from = 0;
  std::size_t to = 0;
  double start_ms = 0.0;
  double end_ms = 0.0;
};
std::vector<WindowRange> plan_windowed_ranges(std::size_t sample_count, std::span<const Span> spans,
                                              const CoarseWindowConfig& config, double total_duration);
// Plans the windows and cuts them from 16 kHz `samples` (a copy each; start and end in milliseconds, score 1.0).
// Windows beyond the audio yield nothing. Logs one information line with the plan.
std::vector<SpeechSegment> plan_windowed_segments(std::span<const float> samples, std::span<const Span> spans,
                                                  const CoarseWindowConfig& config, double total_duration);

std::vector<Window> plan_coarse_windows(std::span<const Span> spans, const CoarseWindowConfig& config,
                                        double total_duration);

// Appends the windows of one region [region_start, region_end] given its ascending cut points.
void emit_region(std::span<const double> cut_points, const CoarseWindowConfig& config, std::vector<Window>& out,
                 double region_start, double region_end);

}  // namespace coarse_window
}  // namespace corvane::speech
