/*
 * Builds the default settings, with one environment variable able to replace min_pi.
 */
#include "diarize_core/segmentor_config.h"

#include <charconv>
#include <cstdlib>

#include "util/utf8.h"

namespace corvane::diarize_core {

std::optional<double> parse_min_pi(std::string_view value) {
  if (!util::is_valid_utf8(value)) return std::nullopt;
  const std::string_view text = util::utf8_trim(value);
  if (text.empty()) return std::nullopt;
  double parsed = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // from_chars stops at the first character it cannot use, so without the end check "0.5x" would
  // pass as 0.5.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return parsed;
}

SegmentorConfig SegmentorConfig::defaults() {
  SegmentorConfig config;
  if (const char* value = std::getenv(MIN_PI_ENV)) config.min_pi = parse_min_pi(value).value_or(DEFAULT_MIN_PI);
  return config;
}

}  // namespace corvane::diarize_core
