/*
 * Records in the database which parts of a meeting's folder lag behind its row, and writes them
 * again later. The marking functions merge a part into the row's mark; the rewrite reads the mark,
 * then the row, writes the files and clears the mark as its last step. That order means an early
 * return on any failure leaves the mark for another try. The launch pass runs the same rewrite for
 * each marked meeting. The other functions word a write error for the user and set the metadata
 * keys.
 */
#include "audio/common/folder_copy.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <vector>

#include "audio/common/meeting_row_query.h"
#include "audio/common/speaker_labels.h"
#include "audio/recording/metadata_writer.h"
#include "audio/recording/transcript_files.h"
#include "database/meetings_repository.h"
#include "database/repository_sql.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/time_format.h"

namespace corvane::audio::common {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::folder_copy";
constexpr std::string_view kOsError = "(os error ";
constexpr std::string_view kTitlePart = "meeting_name";
constexpr std::string_view kTranscriptPart = "transcript";

namespace sql = database::repo_sql;
namespace fs = std::filesystem;

// json_patch merges the part into the mark (a missing mark starts empty), in one statement.
util::Status mark(const database::Pool& pool, const std::string& meeting_id, const util::Json& part) {
  // A title part leaves a transcript part already in the mark as it was, and the other way round,
  // so both failures can wait together.
  return sql::with_connection(pool, [&](database::Connection& c) -> util::Status {
    auto changed = sql::execute(
        c, "UPDATE meetings SET folder_copy_stale = json_patch(COALESCE(folder_copy_stale, '{}'), ?) WHERE id = ?",
        {util::to_compact(part), meeting_id});
    if (!changed) return util::fail(changed.error());
    return util::ok();
  });
}

// The mark cleared only while it is still `seen`: a part marked meanwhile stays for the next write.
util::Status clear_mark(const database::Pool& pool, const std::string& meeting_id, const std::string& seen) {
  return sql::with_connection(pool, [&](database::Connection& c) -> util::Status {
    // Compares the whole text of the mark. If a second rename failed after `seen` was read, its
    // new time makes the texts differ, no row matches, and the call still succeeds with the mark
    // in place.
    auto changed = sql::execute(c, "UPDATE meetings SET folder_copy_stale = NULL WHERE id = ? AND folder_copy_stale = ?",
                                {meeting_id, seen});
    if (!changed) return util::fail(changed.error());
    return util::ok();
  });
}

// A stored segment of the folder's file from a row of the meeting.
recording::StoredSegment stored_segment(database::MeetingTranscript row) {
  recording::StoredSegment out;
  out.id = std::move(row.id);
  out.text = std::move(row.text);
  out.timestamp = std::move(row.timestamp);
  out.audio_start_time = row.audio_start_time;
  out.audio_end_time = row.audio_end_time;
  out.duration = row.duration;
  out.speaker = std::move(row.speaker);
  // A negative id is left unset, since the cast would wrap it: -1 would become
  // 18446744073709551615.
  if (row.sequence_id && *row.sequence_id >= 0) out.sequence_id = static_cast<std::uint64_t>(*row.sequence_id);
  out.words = std::move(row.words);
  return out;
}

// A missing key or a value that is not a string gives an empty string, where a plain `get` would
// throw on the wrong type.
std::string text_of(const util::Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string folder_write_cause(std::string_view error) {
  // The system's errors end as "<description> (os error <code>)" (util/durable_write.h).
  const auto at = error.rfind(kOsError);
  int code = 0;
  if (at != std::string_view::npos) {
    const char* first = error.data() + at + kOsError.size();
    const auto [end, ec] = std::from_chars(first, error.data() + error.size(), code);
    // Covers a marker with no digits after it and a number too large for an int; both end in the
    // general wording below.
    if (ec != std::errc() || end == first) code = 0;
  }
  if (code == ENOSPC) return "the disk is full";
  if (code <= 0) return "its files could not be read or written";
  std::string description = util::os_error_text(code);
  // Relies on the system text carrying this marker: without it `rfind` gives npos and `erase`
  // throws `std::out_of_range`.
  description.erase(description.rfind(" (os error "));
  // The description follows a colon in the user's message, so "Permission denied" becomes
  // "permission denied"; only ASCII letters are changed.
  if (!description.empty() && description[0] >= 'A' && description[0] <= 'Z') description[0] += 'a' - 'A';
  return description;
}

std::string folder_copy_unwritten(std::string_view error) {
  return "Saved; the meeting folder's copy could not be written: " + folder_write_cause(error);
}

util::Status mark_title_stale(const database::Pool& pool, const std::string& meeting_id) {
  // The time of the failure tells one mark from the next, so a clear never takes a newer one along.
  return mark(pool, meeting_id, {{std::string(kTitlePart), util::rfc3339(util::now_utc(), util::FractionDigits::Nanos)}});
}

util::Status mark_transcript_stale(const database::Pool& pool, const std::string& meeting_id,
                                   std::string_view provider, std::string_view retranscribed_at) {
  // The time is stored with the provider because a later rewrite copies both into `metadata.json`,
  // which then shows when the retranscription happened, not when the files were finally written.
  return mark(pool, meeting_id, {{std::string(kTranscriptPart), {{"at", retranscribed_at}, {"provider", provider}}}});
}

void set_retranscription_keys(util::Json& object, std::string_view provider, std::string_view retranscribed_at) {
  object["retranscribed_at"] = retranscribed_at;
  object["retranscribed_with_provider"] = provider;
  object["status"] = "completed";
  object["transcript_file"] = std::string(recording::TRANSCRIPTS_JSON);
  object.erase("transcript_gaps");
}

util::Status rewrite_stale_folder_copy(const database::Pool& pool, const fs::path& folder,
                                       const std::string& meeting_id) {
  auto marks = query_meeting_text(pool, "SELECT folder_copy_stale FROM meetings WHERE id = ?", meeting_id);
  if (!marks) return util::fail(marks.error());
  // Either no such meeting or a null mark: there is nothing to write.
  if (marks->empty() || !marks->front()) return util::ok();
  // Kept as the exact text read, because the clear compares against it; serializing the parsed
  // value again could give different text.
  const std::string seen = *marks->front();
  // With exceptions off, broken JSON parses to a discarded value, which is not an object and so
  // takes the same path as an array or a number.
  const util::Json stale = util::Json::parse(seen, nullptr, false);
  if (!stale.is_object()) {
    CZ_WARN("Meeting {}: its folder-copy mark does not read ({}); cleared", meeting_id, seen);
    return clear_mark(pool, meeting_id, seen);
  }
  // The row is read after the mark on purpose. Were it read first, a change marked in between
  // would have its mark cleared although the older row was written.
  auto read = database::MeetingsRepository::get_meeting(pool, meeting_id);
  if (!read) return util::fail(read.error());
  if (!*read) return util::ok();
  database::MeetingDetails& meeting = **read;

  const auto transcript = stale.find(std::string(kTranscriptPart));
  const bool with_transcript = transcript != stale.end() && transcript->is_object();
  const bool with_title = stale.contains(std::string(kTitlePart));
  if (with_transcript) {
    std::vector<recording::StoredSegment> rows;
    rows.reserve(meeting.transcripts.size());
    // Moves the texts out of `meeting.transcripts`, which must not be read after this; the title
    // and creation time used below are untouched.
    for (auto& row : meeting.transcripts) rows.push_back(stored_segment(std::move(row)));
    if (auto r = recording::write_transcripts_json(folder, rows); !r) return r;
    if (auto r = recording::write_transcripts_txt(folder, meeting.title, meeting.created_at, rows); !r) return r;
  }
  if (with_title || with_transcript) {
    // Runs after the transcript files, so the metadata says "completed" and names the transcript
    // file only once both are written. A title and a transcript part go into one update.
    auto written = recording::metadata_writer::update(folder, [&](util::Json& object) {
      if (with_title) object["meeting_name"] = meeting.title;
      if (with_transcript) {
        set_retranscription_keys(object, text_of(*transcript, "provider"), text_of(*transcript, "at"));
      }
    });
    if (!written) return util::fail(written.error());
  }
  CZ_INFO("Meeting {}: the folder's copy of its row is written again", meeting_id);
  return clear_mark(pool, meeting_id, seen);
}

void rewrite_stale_folder_copies(const database::Pool& pool, const fs::path& recordings_root) {
  // The ids are collected in full before the loop, so the query is finished when the rewrites
  // start clearing the column it filters on.
  auto ids = sql::with_connection(pool, [](database::Connection& c) {
    return sql::query<std::string>(c, "SELECT id FROM meetings WHERE folder_copy_stale IS NOT NULL", {},
                                   [](const sql::Stmt& s) { return s.text("id"); });
  });
  if (!ids) {
    CZ_WARN("The meetings whose folder copy is stale could not be listed: {}", ids.error());
    return;
  }
  for (const auto& id : *ids) {
    // A folder that is not there now (a drive not mounted) keeps its mark for a later launch.
    auto folder = get_meeting_folder(pool, recordings_root, id, FolderAccess::Write);
    if (!folder) {
      CZ_INFO("Meeting {}: its stale folder copy waits, the folder is not at hand ({})", id,
              util::redact_paths_in_text(folder.error()));
      continue;
    }
    // A failure is logged and the loop goes on, so one unwritable folder does not hold up the
    // other meetings. Paths are redacted from the error before it reaches the log.
    if (auto r = rewrite_stale_folder_copy(pool, *folder, id); !r) {
      CZ_WARN("Meeting {}: its folder's copy is still not written: {}", id, util::redact_paths_in_text(r.error()));
    }
  }
}

}  // namespace corvane::audio::common
