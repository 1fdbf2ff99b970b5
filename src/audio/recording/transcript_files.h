// The two transcript files of a meeting folder and the live segment record of a running recording.
//
// `transcripts.json` is the envelope {"version": "1.0", "last_updated", "total_segments", "segments"} holding the
// stored segments, written and read by the segment record's own writer and reader (database/transcript_segment.h).
// Reading requires all four envelope keys and refuses a key named twice; a missing file reads as no segments.
//
// `transcripts.txt` is "Transcript: <title>", "Date: <date>", an empty line, then "<mark> <text>" per segment,
// the mark being the start as [MM:SS] below an hour and [HH:MM:SS] from an hour on (whole seconds, negative as 0).
//
// Both files are written whole through the durable write (".transcripts.json.tmp", ".transcripts.txt.tmp").
// Blocking file I/O; no state, any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/transcripts_repository.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::audio::recording {

inline constexpr std::string_view TRANSCRIPTS_JSON = "transcripts.json";
inline constexpr std::string_view TRANSCRIPTS_TXT = "transcripts.txt";

using StoredSegment = database::TranscriptSegment;

// One live segment of a running recording (its JSON form, in command replies, has these keys in this order).
struct TranscriptSegment {
  std::string id;  // "seg_<sequence_id>" from the live listener
  std::string text;
  double audio_start_time = 0.0;
  double audio_end_time = 0.0;
  double duration = 0.0;
  std::string display_time;
  std::string wall_clock_rfc3339;
  float confidence = 0.0f;
  std::uint64_t sequence_id = 0;
  std::optional<std::string> speaker;
  std::optional<std::vector<database::WordTiming>> words;
};

util::OrderedJson to_json(const TranscriptSegment& segment);
util::OrderedJson to_json(const std::vector<TranscriptSegment>& segments);

StoredSegment to_stored(const TranscriptSegment& live);

// "[07:05]", "[01:02:03]", "[100:00:00]" for whole seconds.
std::string time_mark(std::uint64_t seconds);
// Whole seconds of a start time: fractions dropped; negative, NaN or absent give 0.
std::uint64_t whole_seconds(std::optional<double> start);

// One stored segment as it stands inside the envelope's "segments" array (pretty, indented by four spaces), and
// the whole envelope text from such blocks; together byte for byte the pretty form of the envelope. Writers that
// keep the blocks of unchanged segments only render what changed.
std::string segment_block(const StoredSegment& segment);
std::string envelope_text(const std::vector<const std::string*>& blocks);

namespace transcripts_json {
// The envelope text to `transcripts.json` of the folder.
util::Status write_text(const std::filesystem::path& folder, std::string_view text);
util::Status write(const std::filesystem::path& folder, const std::vector<StoredSegment>& segments);
util::Result<std::vector<StoredSegment>> read(const std::filesystem::path& folder);
// `base`, then the segments of `extra` whose sequence id `base` lacks (id-less ones dropped; the set of `base`
// is not extended while `extra` is walked).
std::vector<StoredSegment> union_missing_by_sequence_id(const std::vector<StoredSegment>& base,
                                                        const std::vector<StoredSegment>& extra);
}  // namespace transcripts_json

// Live segments converted and written as `transcripts.json`. Error: "Failed to write transcripts.json: <e>".
// With `blocks` (one per segment, empty for one not rendered yet) only the missing blocks are rendered.
util::Status write_transcripts_json_with(const std::filesystem::path& folder,
                                         const std::vector<TranscriptSegment>& segments,
                                         std::vector<std::string>* blocks = nullptr);
// The import and retranscription writers. The text writer writes nothing for no segments; its date is
// `created_at` in local time when it reads as RFC 3339, else the current local time.
util::Status write_transcripts_json(const std::filesystem::path& folder, const std::vector<StoredSegment>& segments);
util::Status write_transcripts_txt(const std::filesystem::path& folder, std::string_view title,
                                   std::string_view created_at, const std::vector<StoredSegment>& segments);

// The date line's text: `created_at` read as RFC 3339 in local time "%Y-%m-%d %H:%M"; one that does not read is
// kept as it is with `keep_unparsed`, else (and when absent) the current local time is used.
std::string transcript_date(std::optional<std::string_view> created_at, bool keep_unparsed);

// The text of `transcripts.txt` for a title, a date text and (start, text) lines.
struct TextLine {
  std::uint64_t seconds = 0;
  std::string_view text;
};
std::string transcript_text(std::string_view title, std::string_view date, const std::vector<TextLine>& lines);

// Stored segments as live ones: those without sequence id dropped (one debug line counts them), display time the
// timestamp in local "%H:%M:%S" (or the text unchanged), absent times 0.0, confidence 1.0.
std::vector<TranscriptSegment> project_disk_segments(const std::vector<StoredSegment>& segments);

}  // namespace corvane::audio::recording
