/*
 * Holds stateless helpers for the steps before and after a batch speech engine runs. Before it,
 * the key lookup asks the database and then the store file, the length check refuses tiny input,
 * and the splitter walks a long segment with a cursor, looking for a quiet cut near each target.
 * After it, words are grouped by segment, and the record builder matches that grouping to its
 * segments by index, so both need the same segments in the same order.
 */
#include "audio/common/transcription_audio.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "database/settings_repository.h"
#include "database/transcript_config.h"
#include "util/log.h"
#include "util/time_format.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace corvane::audio::common {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::transcription_audio";

constexpr std::size_t WINDOW = 1'600;       // 100 ms
constexpr std::size_t HALF_WINDOW = 800;
constexpr std::size_t STEP = 160;           // 10 ms
constexpr std::size_t MIN_PIECE = 16'000;   // a cut never falls in the first second of a piece
constexpr std::size_t SEARCH = 48'000;      // 3 s either side of the target
constexpr std::size_t OVERLAP = 16'000;     // how far past a loud split point the piece runs
constexpr float SILENCE_RMS = 0.02f;

bool blank(std::string_view text) { return util::utf8_trim(text).empty(); }

// Reads WINDOW samples from `begin` without a bounds check; the splitter's `end` limit keeps the
// window inside the segment. Summing in double keeps small squares from vanishing in the growing
// total.
float window_rms(const std::vector<float>& samples, std::size_t begin) {
  double sum = 0.0;
  for (std::size_t i = begin; i < begin + WINDOW; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return static_cast<float>(std::sqrt(sum / WINDOW));
}

SpeechSegment piece(const SpeechSegment& segment, std::size_t from, std::size_t to, double start, double end) {
  SpeechSegment out;
  out.samples.assign(segment.samples.begin() + static_cast<std::ptrdiff_t>(from),
                     segment.samples.begin() + static_cast<std::ptrdiff_t>(to));
  out.start = start;
  out.end = end;
  out.score = segment.score;
  return out;
}

}  // namespace

util::Result<std::optional<std::string>> load_transcript_api_key(const database::Pool& pool, shell::KvStores& stores,
                                                                 std::string_view provider) {
  auto stored = database::SettingsRepository::get_transcript_api_key(pool, provider);
  if (!stored) return util::fail("Failed to query API key: " + stored.error().text());
  // A blank stored key does not end the search; it falls through to the store file as if there
  // were none.
  if (*stored && !blank(**stored)) return *stored;

  auto fields = database::read_transcript_store_fields(stores);
  if (!fields) return std::optional<std::string>();
  auto key = fields->api_key(provider);
  if (!key || blank(*key)) return std::optional<std::string>();
  return key;
}

util::Status validate_minimum_transcription_audio(std::size_t sample_count, std::string_view label) {
  if (sample_count >= MIN_TRANSCRIPTION_SAMPLES) return util::ok();
  // Rounded for the message only: 1,000 samples are 62.5 ms and are reported as 63ms.
  const double ms = std::round(static_cast<double>(sample_count) / TRANSCRIPTION_SAMPLE_RATE * 1000.0);
  return util::fail(fmt::format(
      "{} is too short for speech detection and transcription. Minimum duration is 250ms (received about {}ms).",
      label, static_cast<std::uint64_t>(ms)));
}

std::vector<SpeechSegment> split_segment_at_silence(const SpeechSegment& segment, std::size_t max_samples) {
  const std::size_t n = segment.samples.size();
  if (max_samples >= n) return {segment};
  const std::size_t m = std::max<std::size_t>(max_samples, 1);  // a zero maximum could never advance
  // `n` is larger than `max_samples` here, so it is at least 1 and the division is defined. The
  // result keeps whatever time unit the segment uses.
  const double time_per_sample = (segment.end - segment.start) / static_cast<double>(n);
  const auto time_at = [&](std::size_t index) { return segment.start + static_cast<double>(index) * time_per_sample; };

  std::vector<SpeechSegment> pieces;
  std::size_t cursor = 0;
  for (;;) {
    if (n - cursor <= m) {
      // The last piece takes the segment's own end time instead of an interpolated one, so no
      // rounding creeps in.
      pieces.push_back(piece(segment, cursor, n, time_at(cursor), segment.end));
      return pieces;
    }
    const std::size_t target = cursor + m;
    // With the cursor at 0 and a maximum of 400,000, windows are sought between samples 352,000
    // and 448,000, as far as the segment reaches. The comparison with SEARCH keeps the unsigned
    // subtraction from wrapping when the target is small.
    const std::size_t begin = std::max(cursor + MIN_PIECE, target >= SEARCH ? target - SEARCH : 0);
    const std::size_t end = std::min(n >= WINDOW ? n - WINDOW : 0, target + SEARCH);

    // If no window fits, these defaults stand: `best` stays at the float maximum, which counts as
    // loud, and the cut lands OVERLAP samples past the target.
    std::size_t split = target;
    float best = std::numeric_limits<float>::max();
    if (begin + WINDOW <= end) {
      for (std::size_t w = begin; w + WINDOW <= end; w += STEP) {
        const float rms = window_rms(segment.samples, w);
        if (rms < best) {
          best = rms;
          // The cut goes through the middle of the window, leaving about 50 ms of it on each side.
          // The strict comparison keeps the earliest of equally quiet windows.
          split = w + HALF_WINDOW;
        }
      }
    }

    std::size_t piece_end;
    if (best <= SILENCE_RMS) {
      piece_end = split;
      CZ_DEBUG("Splitting at silence boundary: sample {} (RMS={:.4f})", split, best);
    } else {
      // The next piece starts at `piece_end`, so no sample is repeated: a loud split at 410,000
      // only moves the cut to 426,000.
      piece_end = std::min(split + OVERLAP, n);
      CZ_DEBUG("No silence found near target (best RMS={:.4f}), splitting with overlap at sample {}", best, split);
    }
    pieces.push_back(piece(segment, cursor, piece_end, time_at(cursor), time_at(piece_end)));
    // The extra second can reach the end of the segment; returning here avoids an empty last
    // piece.
    if (piece_end >= n) return pieces;
    cursor = piece_end;
  }
}

std::vector<std::optional<std::vector<WordTiming>>> group_words_by_segment(std::span<const TimedText> segments,
                                                                           std::span<const WordTiming> words) {
  std::vector<std::optional<std::vector<WordTiming>>> out(segments.size());
  if (words.empty()) return out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const double start = segments[i].start_ms / 1000.0;
    const double end = segments[i].end_ms / 1000.0;
    std::vector<WordTiming> mine;
    for (const auto& word : words) {
      // The range is half-open, so a word starting exactly where two segments touch goes to the
      // later one. Where segments overlap, each gets its own copy.
      if (word.start_sec >= start && word.start_sec < end) mine.push_back(word);
    }
    if (!mine.empty()) out[i] = std::move(mine);
  }
  return out;
}

std::vector<database::TranscriptSegment> create_transcript_segments_with_words(
    std::span<const TimedText> segments, std::span<const std::optional<std::vector<WordTiming>>> words) {
  std::vector<database::TranscriptSegment> out;
  out.reserve(segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& segment = segments[i];
    database::TranscriptSegment record;
    record.id = "transcript-" + util::random_uuid_v4();
    record.text = std::string(util::utf8_trim(segment.text));
    record.timestamp = util::rfc3339(util::now_utc());
    const double start = segment.start_ms / 1000.0;
    const double end = segment.end_ms / 1000.0;
    record.audio_start_time = start;
    record.audio_end_time = end;
    record.duration = end - start;
    if (i < words.size()) record.words = words[i];
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace corvane::audio::common
