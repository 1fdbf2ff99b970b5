/*
 * Shifts word timings from segment time to recording time by adding whole milliseconds as
 * integers, after dropping words whose times cannot be used.
 */
#include "audio/common/audio_job_helpers.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "audio/common/sample_math.h"
#include "util/debug_format.h"
#include "util/log.h"
#include "util/number_format.h"

namespace corvane::audio::common {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::common";

// Seconds as whole milliseconds, halves away from zero, saturating: NaN and negatives give 0.
std::uint64_t whole_millis(double seconds) {
  const double ms = std::round(seconds * 1000.0);
  // The negated test also catches NaN, for which every comparison is false.
  if (!(ms > 0.0)) return 0;
  // The literal is 2^64; casting a double that large to 64 bits is undefined, so it is capped
  // first.
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

bool valid_time(double t) { return std::isfinite(t) && t >= 0.0; }

}  // namespace

std::vector<WordTiming> offset_words_to_recording_relative(std::vector<WordTiming> words, double segment_start_s) {
  const std::uint64_t offset = whole_millis(segment_start_s);
  std::vector<WordTiming> kept;
  kept.reserve(words.size());
  for (auto& word : words) {
    // Must come before the rounding, which would turn NaN or a negative time into a plausible 0.
    if (!valid_time(word.start_sec) || !valid_time(word.end_sec)) {
      CZ_WARN("offset_words_to_recording_relative: dropping bad word {} (start={}, end={})",
              util::debug_str(word.word), util::display_f64(word.start_sec), util::display_f64(word.end_sec));
      continue;
    }
    // With a segment start of 12.3456 s the offset is 12346 ms, so a word at 0.5 s lands at 12.846
    // s.
    word.start_sec = static_cast<double>(saturating_add(offset, whole_millis(word.start_sec))) / 1000.0;
    word.end_sec = static_cast<double>(saturating_add(offset, whole_millis(word.end_sec))) / 1000.0;
    kept.push_back(std::move(word));
  }
  return kept;
}

}  // namespace corvane::audio::common
