/*
 * Picks a title and creation time for the meeting and writes the folder's transcript and metadata
 * files. Control runs downward from write_retranscription_files: the header comes from the
 * database row or, failing that, from the folder itself, then write_retranscription_artifacts
 * writes the files and reports the first failure as a value. At the top that failure becomes a
 * stale mark in the database plus a text for the caller, not an error. The metadata document is
 * read by two paths, the update and the fallback header, and only the update holds the metadata
 * lock.
 */
#include "retranscription/meeting_files.h"

#include <cmath>
#include <system_error>

#include "audio/common/folder_copy.h"
#include "audio/common/meeting_metadata_lock.h"
#include "audio/recording/transcript_files.h"
#include "database/models.h"
#include "database/repository_sql.h"
#include "util/bounded_read.h"
#include "util/durable_write.h"
#include "util/json.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/time_format.h"
#include "util/utf8.h"

namespace corvane::retranscription {
namespace {

constexpr std::string_view kLogTarget = "corvane::retranscription::meeting_files";

namespace fs = std::filesystem;
namespace sql = database::repo_sql;

bool is_blank(std::string_view text) { return util::utf8_trim(text).empty(); }

std::string now_text() { return util::rfc3339(util::now_utc()); }

// The metadata document as a generic value; none when the file cannot be looked at (normally: it is missing).
util::Result<std::optional<util::Json>> read_metadata_document(const fs::path& target) {
  std::error_code ec;
  const auto status = fs::status(target, ec);
  if (ec || !fs::exists(status)) return std::optional<util::Json>();
  // Two layers: a failed read is an error, while a read that succeeds without text counts as no
  // document, the same as a missing file.
  auto text = util::read_meeting_file(target);
  if (!text) return util::fail(text.error());
  if (!*text) return std::optional<util::Json>();
  // The strict reader refuses what the generic one would let pass (a key named twice).
  if (auto strict = util::parse_strict(**text); !strict) return util::fail(strict.error());
  // Json::parse throws on malformed text; the catch turns that into the error value the callers
  // expect.
  try {
    return std::optional<util::Json>(util::Json::parse(**text));
  } catch (const std::exception& e) {
    return util::fail(e.what());
  }
}

// Used only when the folder has no document yet. The caller passes one `now`, so the three time
// keys hold the same text.
util::Json new_metadata(const RetranscribedFiles& files, const std::string& now) {
  util::Json doc = util::Json::object();
  doc["version"] = "1.0";
  doc["meeting_id"] = files.meeting_id;
  doc["created_at"] = now;
  doc["completed_at"] = now;
  doc["retranscribed_at"] = now;
  doc["retranscribed_with_provider"] = files.provider;
  // JSON has no NaN or infinity, so a duration that is not finite is stored as null.
  doc["duration_seconds"] = std::isfinite(files.duration_seconds) ? util::Json(files.duration_seconds) : util::Json();
  doc["audio_file"] = files.audio_file;
  doc["transcript_file"] = std::string(audio::recording::TRANSCRIPTS_JSON);
  doc["status"] = "completed";
  doc["source"] = "retranscription";
  return doc;
}

// A non-blank string value of the document's `key`.
std::optional<std::string> non_blank_string(const util::Json& doc, std::string_view key) {
  // This also covers a default-constructed document, which is null: the fallback header passes one
  // when the file is missing or unreadable, and each lookup then answers none.
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(std::string(key));
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  // Trimming only decides blankness. "  Standup " is returned with its spaces, "   " counts as
  // absent.
  if (is_blank(text)) return std::nullopt;
  return text;
}

}  // namespace

util::Status write_retranscription_metadata(const RetranscribedFiles& files) {
  const fs::path target = files.folder / audio::common::METADATA_FILE_NAME;
  const std::string now = now_text();
  // Taken before the read and held until the function returns. With the lock taken only around the
  // write, a change another writer made after our read would be overwritten.
  auto lock = audio::common::lock_meeting_metadata(files.folder);
  auto existing = read_metadata_document(target);
  // Returning here, before any write, is what leaves an unreadable or unparsable file untouched.
  if (!existing) return util::fail(existing.error());
  util::Json doc;
  if (!*existing) {
    doc = new_metadata(files, now);
  } else {
    doc = std::move(**existing);
    // Keys can only be set on an object; an array or a plain value skips this and goes to the
    // write unchanged.
    if (doc.is_object()) audio::common::set_retranscription_keys(doc, files.provider, now);
  }
  std::string text;
  // Serialising comes before the file is touched, so text that cannot be serialised leaves the old
  // document in place.
  try {
    text = util::to_pretty(doc);
  } catch (const std::exception& e) {  // text that is not valid UTF-8
    return util::fail(e.what());
  }
  if (auto written = util::durable_atomic_write_retrying(target, audio::common::METADATA_TEMP_NAME, text); !written) {
    return written;
  }
  CZ_INFO("Wrote metadata.json to {}", util::redact_path(target));
  return util::ok();
}

TranscriptHeader fallback_retranscription_txt_header(const fs::path& folder) {
  util::Json doc;
  // A read error is dropped on purpose here: `doc` stays null, and title and time fall through to
  // their substitutes.
  if (auto read = read_metadata_document(folder / audio::common::METADATA_FILE_NAME); read && *read) {
    doc = std::move(**read);
  }
  TranscriptHeader header;
  if (auto name = non_blank_string(doc, "meeting_name")) {
    header.title = std::move(*name);
  } else {
    // filename() is empty for a path that ends in a separator, so "/rec/standup/" yields the
    // untitled text while "/rec/standup" yields "standup".
    const std::string folder_name = folder.filename().string();
    header.title =
        util::is_valid_utf8(folder_name) && !is_blank(folder_name) ? folder_name : std::string(UNTITLED_MEETING);
  }
  header.created_at = non_blank_string(doc, "created_at").value_or(now_text());
  return header;
}

// Three outcomes to keep apart: an error when the query or a column fails, an empty optional when
// the id has no row, and a header otherwise. The caller warns only about the first.
util::Result<std::optional<TranscriptHeader>> meeting_row_header(const database::Pool& pool,
                                                                 const std::string& meeting_id) {
  return sql::with_connection(pool, [&](database::Connection& c) -> util::Result<std::optional<TranscriptHeader>> {
    auto rows = sql::query<TranscriptHeader>(
        c, "SELECT title, created_at FROM meetings WHERE id = ?", {meeting_id},
        [](const sql::Stmt& s) -> util::Result<TranscriptHeader> {
          auto title = s.text("title");
          if (!title) return util::fail(title.error());
          // The stored time is decoded to an instant and formatted again, so the header gets one
          // notation; a value that cannot be decoded fails the whole lookup.
          auto created = database::decode_utc_instant(s.statement(), std::string_view("created_at"));
          if (!created) return util::fail(created.error().text());
          return TranscriptHeader{std::move(*title), database::format_rfc3339_utc(*created)};
        });
    if (!rows) return util::fail(rows.error());
    if (rows->empty()) return std::optional<TranscriptHeader>();
    return std::optional<TranscriptHeader>(std::move(rows->front()));
  });
}

util::Status write_retranscription_artifacts(const RetranscribedFiles& files, const TranscriptHeader& header,
                                             const std::vector<database::TranscriptSegment>& rows) {
  util::Status first = util::ok();
  // `first` tests true as long as nothing has failed, so only the first failure is stored. If the
  // text file and the metadata both fail, the text file's error is the answer.
  auto keep_first = [&first](util::Status r) {
    if (!r && first) first = std::move(r);
  };
  if (auto r = audio::recording::write_transcripts_json(files.folder, rows); !r) {
    // The warning has to come before keep_first, because the move may empty the error text.
    CZ_WARN("Failed to write transcripts.json: {}", util::redact_paths_in_text(r.error()));
    keep_first(std::move(r));
  }
  if (auto r = audio::recording::write_transcripts_txt(files.folder, header.title, header.created_at, rows); !r) {
    CZ_WARN("Failed to write transcripts.txt: {}", util::redact_paths_in_text(r.error()));
    keep_first(std::move(r));
  }
  if (auto r = write_retranscription_metadata(files); !r) {
    CZ_WARN("Failed to update metadata.json: {}", util::redact_paths_in_text(r.error()));
    keep_first(std::move(r));
  }
  return first;
}

// The answer is a text to show and not an error: none means the three files were written.
std::optional<std::string> write_retranscription_files(const database::Pool& pool, const RetranscribedFiles& files,
                                                       const std::vector<database::TranscriptSegment>& rows,
                                                       const import::ProgressEmitter& emit) {
  if (emit) emit("saving", 80, "Writing transcript files...");
  TranscriptHeader header;
  if (auto row = meeting_row_header(pool, files.meeting_id); !row) {
    CZ_WARN("Failed to resolve retranscription transcript header from meeting {}: {}", files.meeting_id, row.error());
    header = fallback_retranscription_txt_header(files.folder);
  } else if (*row) {
    header = std::move(**row);
  } else {
    header = fallback_retranscription_txt_header(files.folder);
  }
  auto written = write_retranscription_artifacts(files, header, rows);
  if (!written) {
    // The mark is what lets a later run find this folder and write it again. Failing to set it is
    // only logged, and the caller still gets the text about the unwritten copy.
    if (auto marked = audio::common::mark_transcript_stale(pool, files.meeting_id, files.provider, now_text()); !marked) {
      CZ_WARN("Meeting {}: the stale transcript of its folder could not be marked: {}", files.meeting_id,
              marked.error());
    }
    return audio::common::folder_copy_unwritten(written.error());
  }
  // The folder takes writes again: what an earlier failure left unwritten follows.
  if (auto rewritten = audio::common::rewrite_stale_folder_copy(pool, files.folder, files.meeting_id); !rewritten) {
    // This concerns the earlier leftover, not the files just written, so the answer below stays
    // none.
    CZ_WARN("Meeting {}: its folder's copy is still not written: {}", files.meeting_id,
            util::redact_paths_in_text(rewritten.error()));
  }
  return std::nullopt;
}

}  // namespace corvane::retranscription
