// Small operations shared by the two batch transcriptions (importing an audio file, retranscribing a saved
// meeting): finding the API key of a remote speech provider, refusing audio too short to transcribe, cutting an
// over-long speech segment at a quiet point, and handing word timings to the transcript segments they start in.
// Also the records both runs save: one transcript segment per kept text, with its words.
// Audio here is 32-bit float mono at 16,000 samples per second; the sample counts are fixed for that rate.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "speech/speech_segment.h"
#include "database/meetings_repository.h"
#include "database/transcript_segment.h"
#include "database/pool.h"
#include "shell/shell.h"
#include "util/result.h"

namespace corvane::audio::common {

using database::WordTiming;

inline constexpr std::size_t TRANSCRIPTION_SAMPLE_RATE = 16'000;
inline constexpr std::size_t MIN_TRANSCRIPTION_SAMPLES = 4'000;  // 250 ms
// The longest piece import and retranscription hand to an engine (25 s).
inline constexpr std::size_t MAX_SEGMENT_SAMPLES = 400'000;

// A stretch of speech found by the voice-activity detector; start and end in one unit (milliseconds for the
// detector's segments).
using speech::SpeechSegment;

// A transcript segment's text and times in milliseconds.
struct TimedText {
  std::string text;
  double start_ms = 0.0;
  double end_ms = 0.0;
};

// The provider's key from the transcript settings, else from the `api_keys` object of the store file
// "transcription_config.json" (read through database/transcript_config.h); blank keys count as none. Fails
// only with "Failed to query API key: {}".
util::Result<std::optional<std::string>> load_transcript_api_key(const database::Pool& pool, shell::KvStores& stores,
                                                                 std::string_view provider);

// Refuses fewer than 4,000 samples: "{label} is too short for speech detection and transcription. Minimum
// duration is 250ms (received about {ms}ms)." (milliseconds rounded half away from zero).
util::Status validate_minimum_transcription_audio(std::size_t sample_count, std::string_view label);

// Cuts a segment longer than `max_samples` into pieces that together hold every sample once, each ending at the
// quietest 100 ms window (RMS <= 0.02) within 3 s of the target length, or one second past the quietest window
// when none is that quiet. Piece times are interpolated linearly; the score is copied. The segment is unchanged.
std::vector<SpeechSegment> split_segment_at_silence(const SpeechSegment& segment, std::size_t max_samples);

// For each segment in order, copies of the words whose start lies in [start, end) of the segment (converted to
// seconds), or none when no word does.
std::vector<std::optional<std::vector<WordTiming>>> group_words_by_segment(std::span<const TimedText> segments,
                                                                           std::span<const WordTiming> words);

// One record per segment: id "transcript-<uuid v4>", the text trimmed of white space, the current UTC time in
// RFC 3339 as its timestamp, start and end in seconds (milliseconds / 1000), their difference as the duration, no
// speaker, no sequence number, and the segment's words (`words` has one entry per segment, or is shorter: the
// missing entries count as none).
std::vector<database::TranscriptSegment> create_transcript_segments_with_words(
    std::span<const TimedText> segments, std::span<const std::optional<std::vector<WordTiming>>> words);

}  // namespace corvane::audio::common
