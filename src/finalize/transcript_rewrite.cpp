/*
 * Adds database rows that a folder's transcript file lacks and writes both transcript files again.
 * The file is read first, then the meeting's sequenced rows, and the two are joined by sequence
 * id. Only when that join adds something are the JSON file and then the text file written. The
 * JSON file decides the result, while the text file may fail with only a warning.
 */
#include "finalize/transcript_rewrite.h"

#include <algorithm>

#include "audio/recording/transcript_files.h"
#include "finalize/folder_reading.h"
#include "speech/types.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::finalize {
namespace {

constexpr const char* kLogTarget = "corvane::database::finalize";
namespace fs = std::filesystem;

// The meeting's rows that carry a sequence id, as segments of the folder's file.
util::Result<std::vector<TranscriptSegment>> sequenced_rows(const database::Pool& pool, const std::string& meeting_id) {
  auto lease = pool.acquire();
  if (!lease) return util::fail(lease.error().text());
  const database::Value id_param = meeting_id;
  // No order is asked for, because the caller sorts after joining. Rows without a sequence id are
  // left out since they could not be matched against the file.
  auto rows = lease->get().query<TranscriptSegment>(
      "SELECT sequence_id, transcript, timestamp, audio_start_time, audio_end_time, duration, speaker, words "
      "FROM transcripts WHERE meeting_id = ? AND sequence_id IS NOT NULL",
      std::span<const database::Value>(&id_param, 1),
      [](database::Statement& s) -> database::DbResult<TranscriptSegment> {
        TranscriptSegment out;
        auto seq = s.get_opt_int64(0);
        if (!seq) return database::db_fail(seq.error());
        auto text = s.get_text(1);
        if (!text) return database::db_fail(text.error());
        auto timestamp = s.get_text(2);
        if (!timestamp) return database::db_fail(timestamp.error());
        auto start = s.get_opt_double(3);
        if (!start) return database::db_fail(start.error());
        auto end = s.get_opt_double(4);
        if (!end) return database::db_fail(end.error());
        auto duration = s.get_opt_double(5);
        if (!duration) return database::db_fail(duration.error());
        auto speaker = s.get_opt_text(6);
        if (!speaker) return database::db_fail(speaker.error());
        auto words = s.get_opt_text(7);
        if (!words) return database::db_fail(words.error());
        // The outer dereference opens the result and the inner one the optional, which the IS NOT
        // NULL condition guarantees to be filled. Sequence id 12 gives the id "seg_12"; the row's
        // own id is not read.
        out.sequence_id = static_cast<std::uint64_t>(**seq);
        out.id = "seg_" + std::to_string(**seq);
        out.text = std::move(*text);
        out.timestamp = std::move(*timestamp);
        out.audio_start_time = *start;
        out.audio_end_time = *end;
        out.duration = *duration;
        out.speaker = std::move(*speaker);
        if (*words) {
          // A word list that no longer reads is left out; the text is what the file must not lose.
          if (auto read = speech::parse_word_timings(**words)) out.words = std::move(*read);
        }
        return out;
      });
  if (!rows) return util::fail(rows.error().text());
  return std::move(*rows);
}

}  // namespace

util::Result<bool> write_transcripts_from_rows(const database::Pool& pool, const std::string& meeting_id,
                                               const fs::path& folder) {
  // An unreadable file ends the call before anything is written, since replacing it could lose
  // segments that exist only there. The caller gets false, the same value as for a file that is
  // already complete.
  auto file = read_segments(folder);
  if (!file) {
    CZ_WARN("[TRANSCRIPTS] meeting={} transcripts.json unreadable ({}); left as it is", meeting_id,
            util::redact_paths_in_text(file.error()));
    return false;
  }
  auto rows = sequenced_rows(pool, meeting_id);
  if (!rows) return std::unexpected(rows.error());
  auto merged = audio::recording::transcripts_json::union_missing_by_sequence_id(*file, *rows);
  // The join keeps the file's segments and only adds to them, so the difference in size is the
  // number of added rows: 10 in the file and 12 after joining means 2 were missing. This unsigned
  // subtraction relies on the joined list never being shorter.
  const std::size_t missing = merged.size() - file->size();
  if (missing == 0) return false;
  // Segments without a sequence id sort as the largest value and so go to the end. The stable sort
  // keeps them, and any with equal ids, in the order they already had.
  std::stable_sort(merged.begin(), merged.end(), [](const TranscriptSegment& a, const TranscriptSegment& b) {
    return a.sequence_id.value_or(UINT64_MAX) < b.sequence_id.value_or(UINT64_MAX);
  });
  if (auto written = audio::recording::write_transcripts_json(folder, merged); !written) {
    return util::fail("Failed to write transcripts.json: " + written.error());
  }
  // These defaults stay when the metadata is absent, is not an object, or holds a value that is
  // not a string. Each key is checked on its own, so a missing created_at does not discard a good
  // title.
  std::string title = "Untitled Meeting";
  std::string created_at;
  const MetadataRead read = read_metadata(folder);
  if (const auto* metadata = present_metadata(read); metadata && metadata->is_object()) {
    if (auto name = metadata->find("meeting_name"); name != metadata->end() && name->is_string()) {
      title = name->get<std::string>();
    }
    if (auto at = metadata->find("created_at"); at != metadata->end() && at->is_string()) {
      created_at = at->get<std::string>();
    }
  }
  // The JSON file is already in place here, so a failure is logged and the call still returns
  // true.
  if (auto txt = audio::recording::write_transcripts_txt(folder, title, created_at, merged); !txt) {
    CZ_WARN("[TRANSCRIPTS] meeting={} transcripts.txt not rewritten ({})", meeting_id,
            util::redact_paths_in_text(txt.error()));
  }
  CZ_INFO("[TRANSCRIPTS] meeting={} transcripts.json rewritten from the database: {} row(s) the file lacked",
          meeting_id, missing);
  return true;
}

}  // namespace corvane::finalize
