/*
 * Converts transcript segments between their live, stored and on-disk forms and builds the text of
 * both transcript files. Live segments go through to_stored and segment_block into blocks,
 * envelope_text joins the blocks, and write_text puts the result on disk. Reading runs the other
 * way, from the strict parse to stored segments, which project_disk_segments turns into live ones.
 * The text file takes a separate path through whole_seconds, time_mark and transcript_text. No
 * state is kept here; a caller that wants to save rendering work passes its own block list.
 */
#include "audio/recording/transcript_files.h"

#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <set>

#include "config/config_files.h"
#include "util/bounded_read.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/time_format.h"

namespace corvane::audio::recording {
namespace {

namespace fs = std::filesystem;
using util::OrderedJson;
constexpr std::string_view kLogTarget = "corvane::audio::transcripts";

}  // namespace

// Speaker and words are left out when absent, not written as null, so a reader has to test for the
// keys.
OrderedJson to_json(const TranscriptSegment& s) {
  OrderedJson out = OrderedJson::object();
  out["id"] = s.id;
  out["text"] = s.text;
  out["audio_start_time"] = s.audio_start_time;
  out["audio_end_time"] = s.audio_end_time;
  out["duration"] = s.duration;
  out["display_time"] = s.display_time;
  out["wall_clock_rfc3339"] = s.wall_clock_rfc3339;
  out["confidence"] = util::f32_for_answer(s.confidence);
  out["sequence_id"] = s.sequence_id;
  if (s.speaker) out["speaker"] = *s.speaker;
  if (s.words) out["words"] = speech::to_json(*s.words);
  return out;
}

OrderedJson to_json(const std::vector<TranscriptSegment>& segments) {
  OrderedJson out = OrderedJson::array();
  for (const auto& s : segments) out.push_back(to_json(s));
  return out;
}

// The wall clock time becomes the stored timestamp. Display time and confidence are not carried
// over, which is why project_disk_segments has to rebuild the first and set the second to 1.0.
StoredSegment to_stored(const TranscriptSegment& live) {
  StoredSegment s;
  s.id = live.id;
  s.text = live.text;
  s.timestamp = live.wall_clock_rfc3339;
  s.audio_start_time = live.audio_start_time;
  s.audio_end_time = live.audio_end_time;
  s.duration = live.duration;
  s.speaker = live.speaker;
  s.sequence_id = live.sequence_id;
  s.words = live.words;
  return s;
}

// The two text writers differ in the flag: the import path passes false and gets the current time
// for an unreadable date, the live sink passes true and keeps the given text.
std::string transcript_date(std::optional<std::string_view> created_at, bool keep_unparsed) {
  if (created_at) {
    if (auto t = util::parse_rfc3339(*created_at)) {
      return util::format_time(*t, "%Y-%m-%d %H:%M", util::TimeZone::Local);
    }
    if (keep_unparsed) return std::string(*created_at);
  }
  return util::format_time(util::now_utc(), "%Y-%m-%d %H:%M", util::TimeZone::Local);
}

std::string time_mark(std::uint64_t seconds) {
  // For 3723 seconds, h is 1, m is 62 % 60 = 2 and s is 3, giving [01:02:03]. Hours are not
  // wrapped, so they may take more than two digits.
  const std::uint64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  if (h == 0) return fmt::format("[{:02}:{:02}]", m, s);
  return fmt::format("[{:02}:{:02}:{:02}]", h, m, s);
}

std::uint64_t whole_seconds(std::optional<double> start) {
  if (!start || !std::isfinite(*start) || *start <= 0.0) return 0;
  // Converting a double beyond the integer's range is undefined, so values from 1.8e19, a little
  // below 2^64, are capped before the cast. Infinity has already returned 0 above.
  if (*start >= 1.8e19) return UINT64_MAX;
  return static_cast<std::uint64_t>(*start);
}

std::string transcript_text(std::string_view title, std::string_view date, const std::vector<TextLine>& lines) {
  std::string out = fmt::format("Transcript: {}\nDate: {}\n\n", title, date);
  for (const auto& line : lines) {
    out += time_mark(line.seconds);
    out += ' ';
    out += line.text;
    out += '\n';
  }
  return out;
}

std::string segment_block(const StoredSegment& segment) {
  const std::string flat = util::to_pretty(database::to_json(segment));
  std::string out = "    ";
  out.reserve(flat.size() + flat.size() / 8);
  for (char ch : flat) {
    out += ch;
    // JSON escapes line breaks inside strings, so each raw one here is layout, and indenting after
    // it cannot alter a segment's text.
    if (ch == '\n') out += "    ";
  }
  return out;
}

// The pointers must be non-null and their strings must outlive the call. The segment total is
// taken from the number of blocks, so it matches the array. Two blocks A and B give "[", A, a
// comma, B and the closing bracket, each block starting on a new line; no blocks give a plain
// "[]".
std::string envelope_text(const std::vector<const std::string*>& blocks) {
  // An estimate for the reservation only: 128 for the fixed text and 2 per block for the comma and
  // line break.
  std::size_t size = 128;
  for (const auto* b : blocks) size += b->size() + 2;
  std::string out;
  out.reserve(size);
  out += "{\n  \"version\": \"1.0\",\n  \"last_updated\": ";
  out += util::to_compact(OrderedJson(util::rfc3339(util::now_utc())));
  out += ",\n  \"total_segments\": ";
  out += std::to_string(blocks.size());
  out += ",\n  \"segments\": ";
  if (blocks.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (i > 0) out += ",\n";
      out += *blocks[i];
    }
    out += "\n  ]";
  }
  out += "\n}";
  return out;
}

namespace transcripts_json {

util::Status write_text(const fs::path& folder, std::string_view text) {
  return util::durable_atomic_write(folder / TRANSCRIPTS_JSON, ".transcripts.json.tmp", text);
}

util::Status write(const fs::path& folder, const std::vector<StoredSegment>& segments) {
  std::vector<std::string> blocks;
  std::vector<const std::string*> order;
  blocks.reserve(segments.size());
  try {
    // Rendering happens before the file is touched, so an exception here becomes a failed status
    // and leaves the old transcripts.json in place.
    for (const auto& s : segments) blocks.push_back(segment_block(s));
  } catch (const std::exception& e) {
    return util::fail(e.what());
  }
  // Pointers are taken once all blocks exist, since growth of the vector could move the strings.
  for (const auto& b : blocks) order.push_back(&b);
  return write_text(folder, envelope_text(order));
}

util::Result<std::vector<StoredSegment>> read(const fs::path& folder) {
  auto text = util::read_meeting_file(folder / TRANSCRIPTS_JSON);
  if (!text) return util::fail(text.error());
  // Two levels of result: a failed read has returned above, while an empty optional here stands
  // for a missing file and gives no segments.
  if (!*text) return std::vector<StoredSegment>{};
  // Strict: a key named twice in a segment is refused, as the segment reader's contract says.
  auto parsed = config::parse_config_strict(**text);
  if (!parsed) return util::fail(parsed.error());
  if (!parsed->is_object()) return util::fail("invalid type: expected a transcripts envelope object");
  // These keys must be present, but only the segments value is used further; the stored total is
  // not compared with the array's length.
  for (const char* key : {"version", "last_updated", "total_segments", "segments"}) {
    if (!parsed->contains(key)) return util::fail(fmt::format("missing field `{}`", key));
  }
  const auto& list = (*parsed)["segments"];
  if (!list.is_array()) return util::fail("invalid type for `segments`: expected an array");
  return database::transcript_segments_from_json(list);
}

std::vector<StoredSegment> union_missing_by_sequence_id(const std::vector<StoredSegment>& base,
                                                        const std::vector<StoredSegment>& extra) {
  // Only ids of the base are collected. With base ids 1, 2 and extra ids 2, 3, 3 the result is 1,
  // 2, 3, 3. Base segments without an id stay in the result.
  std::set<std::uint64_t> present;
  for (const auto& s : base) {
    if (s.sequence_id) present.insert(*s.sequence_id);
  }
  std::vector<StoredSegment> out = base;
  for (const auto& s : extra) {
    if (s.sequence_id && !present.contains(*s.sequence_id)) out.push_back(s);
  }
  return out;
}

}  // namespace transcripts_json

util::Status write_transcripts_json_with(const fs::path& folder, const std::vector<TranscriptSegment>& segments,
                                         std::vector<std::string>* blocks) {
  CZ_DEBUG("Writing {} transcript segments to JSON", segments.size());
  std::vector<std::string> own;
  if (blocks == nullptr) blocks = &own;
  // Blocks pair with segments by index. The resize gives newly appended segments an empty block
  // and happens before pointers are taken, so those stay valid.
  blocks->resize(segments.size());
  std::vector<const std::string*> order;
  order.reserve(segments.size());
  util::Status written;
  try {
    for (std::size_t i = 0; i < segments.size(); ++i) {
      // A rendered block begins with four spaces and is never empty, so empty can stand for not
      // rendered. Whoever replaces a segment must clear its block, or the old text is written
      // again. Blocks rendered before a failed write are kept for the next call.
      if ((*blocks)[i].empty()) (*blocks)[i] = segment_block(to_stored(segments[i]));
      order.push_back(&(*blocks)[i]);
    }
    written = transcripts_json::write_text(folder, envelope_text(order));
  } catch (const std::exception& e) {
    written = util::fail(e.what());
  }
  if (!written) {
    CZ_ERROR("Failed to durably write transcript file to {}: {}", util::redact_path(folder / TRANSCRIPTS_JSON),
             util::redact_paths_in_text(written.error()));
    // The returned error is not redacted, unlike the log line above, so a caller that logs it has
    // to redact it, as the sink does.
    return util::fail("Failed to write transcripts.json: " + written.error());
  }
  CZ_INFO("Successfully wrote transcripts.json with {} segments", segments.size());
  return util::ok();
}

util::Status write_transcripts_json(const fs::path& folder, const std::vector<StoredSegment>& segments) {
  auto written = transcripts_json::write(folder, segments);
  if (written) {
    CZ_INFO("Wrote transcripts.json with {} segments to {}", segments.size(), util::redact_path(folder));
  }
  return written;
}

util::Status write_transcripts_txt(const fs::path& folder, std::string_view title, std::string_view created_at,
                                   const std::vector<StoredSegment>& segments) {
  if (segments.empty()) return util::ok();
  std::vector<TextLine> lines;
  lines.reserve(segments.size());
  // Each line holds a view of the segment's text, so the segments must stay unchanged until
  // transcript_text has copied them.
  for (const auto& s : segments) lines.push_back({whole_seconds(s.audio_start_time), s.text});
  const std::string text = transcript_text(title, transcript_date(created_at, false), lines);
  auto written = util::durable_atomic_write(folder / TRANSCRIPTS_TXT, ".transcripts.txt.tmp", text);
  if (written) CZ_INFO("Wrote transcripts.txt with {} segments to {}", segments.size(), util::redact_path(folder));
  return written;
}

std::vector<TranscriptSegment> project_disk_segments(const std::vector<StoredSegment>& segments) {
  std::size_t dropped = 0;
  std::vector<TranscriptSegment> out;
  out.reserve(segments.size());
  for (const auto& s : segments) {
    // A live segment needs a sequence id, the key by which the sink replaces segments; a default
    // of 0 would make different segments look like one.
    if (!s.sequence_id) {
      ++dropped;
      continue;
    }
    TranscriptSegment live;
    live.id = s.id;
    live.text = s.text;
    live.audio_start_time = s.audio_start_time.value_or(0.0);
    live.audio_end_time = s.audio_end_time.value_or(0.0);
    live.duration = s.duration.value_or(0.0);
    auto parsed = util::parse_rfc3339(s.timestamp);
    live.display_time = parsed ? util::format_time(*parsed, "%H:%M:%S", util::TimeZone::Local) : s.timestamp;
    live.wall_clock_rfc3339 = s.timestamp;
    live.confidence = 1.0f;
    live.sequence_id = *s.sequence_id;
    live.speaker = s.speaker;
    live.words = s.words;
    out.push_back(std::move(live));
  }
  if (dropped > 0) {
    CZ_DEBUG("project_disk_segments: dropping {} id-less segments (import/retranscription writer)", dropped);
  }
  return out;
}


}  // namespace corvane::audio::recording
