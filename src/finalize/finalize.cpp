#include "finalize/finalize.h"

#include "audio/recording/metadata_writer.h"
#include "audio/recording/transcript_files.h"
#include "audio/session/facade.h"
#include "database/bulk_write.h"
#include "database/meetings_repository.h"
#include "database/transcripts_repository.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::finalize {
namespace {

constexpr const char* kLogTarget = "corvane::database::finalize";

// One lent connection with an immediate transaction on it; both end with this object (rolled back unless
// committed). Until then the connection is tuned for the transaction's thousands of rows (database/bulk_write.h).
struct WriteScope {
  database::PooledConnection lease;
  std::optional<database::BulkWrite> tuned;
  std::optional<database::Transaction> tx;

  static util::Result<WriteScope> open(const database::Pool& pool, const FinalizeEnv& env) {
    WriteScope scope;
    auto lease = pool.acquire();
    if (!lease) return util::fail(lease.error().text());
    scope.lease = std::move(*lease);
    if (auto tuned = database::BulkWrite::try_apply(scope.lease.get(), env.checkpoint)) {
      scope.tuned.emplace(std::move(*tuned));
    }
    auto tx = database::Transaction::begin(scope.lease.get(), database::Transaction::Mode::Immediate);
    if (!tx) return util::fail(tx.error().text());
    scope.tx.emplace(std::move(*tx));
    return scope;
  }
  database::Connection& conn() { return lease.get(); }
  util::Status commit() {
    auto r = tx->commit();
    if (!r) return util::fail(r.error().text());
    return util::ok();
  }
};

bool deleted(const FinalizeEnv& env, const std::string& meeting_id) {
  return env.was_deleted && env.was_deleted(meeting_id);
}

// The folder's `metadata.json` gets the status the row now has, so a later reading of the folder (a rebuild, a
// move, a look by the user) does not see a meeting still "recording" that the database closed long ago. The row
// is already committed: a failed write is a warning, and the next finalisation of the meeting tries again.
void write_folder_status(const MeetingFolder& folder, const std::string& meeting_id, const std::string& status) {
  auto written = audio::recording::metadata_writer::update(
      folder.path, [&](util::Json& object) { object["status"] = status; });
  if (!written) {
    CZ_WARN("[FINALIZE] meeting={} metadata status not written ({})", meeting_id,
            util::redact_paths_in_text(written.error()));
  }
}

// `finalize_core`: the `Core` and `Relaunch` path on a present folder.
util::Result<FinalizeOutcome> finalize_core(const std::string& status, bool relaunch, const database::Pool& pool,
                                            const std::string& meeting_id, const MeetingFolder& folder,
                                            const FinalizeEnv& env) {
  std::optional<std::string> title;
  std::optional<std::string> folder_status;  // the metadata's "status" text, when it has one
  bool has_metadata = false;
  const MetadataRead read = read_metadata(folder.path, env.pause);
  if (const auto* metadata = present_metadata(read)) {
    if (metadata->is_object()) {
      has_metadata = true;
      auto name = metadata->find("meeting_name");
      if (name != metadata->end() && name->is_string()) title = display_title(name->get<std::string>());
      auto status_key = metadata->find("status");
      if (status_key != metadata->end() && status_key->is_string()) folder_status = status_key->get<std::string>();
    }
  }
  std::vector<TranscriptSegment> segments;
  std::string written_status = status;
  if (auto read = env.segments ? env.segments(folder.path) : read_segments(folder.path, env.pause)) {
    segments = std::move(*read);
  } else {
    CZ_WARN("[FINALIZE] transcripts_read_failed meeting={} ({}); row only", meeting_id, read.error());
    // A transcript that exists but could not be read is not an empty meeting: the row stays 'interrupted', so
    // the launch's rebuild of interrupted meetings reads the folder again.
    if (written_status == "completed") {
      written_status = "interrupted";
      CZ_WARN("[FINALIZE] meeting={} kept 'interrupted' until its transcript file can be read", meeting_id);
    }
  }

  auto scope = WriteScope::open(pool, env);
  if (!scope) return std::unexpected(scope.error());
  // The repository writes the "[Recording] <now>" fallback when the candidate is blank, and never lets such a
  // fallback replace a stored title.
  if (auto r = database::MeetingsRepository::upsert_finalized_row(scope->conn(), meeting_id, title, folder.folder_path,
                                                        written_status);
      !r) {
    return std::unexpected(r.error());
  }
  std::int64_t inserted = 0;
  if (!relaunch) {
    auto r = database::TranscriptsRepository::insert_missing_segments(scope->conn(), meeting_id, segments);
    if (!r) return std::unexpected(r.error());
    inserted = *r;
  } else {
    // `insert_relaunch_lines`: with stored rows, only the lines they provably lack.
    const std::size_t total = segments.size();
    auto classified = classify_against_rows(scope->conn(), meeting_id, std::move(segments));
    if (!classified) return std::unexpected(classified.error());
    std::vector<TranscriptSegment> lines;
    lines.reserve(classified->lines.size());
    for (auto& [verdict, segment] : classified->lines) {
      if (classified->stored_rows == 0 || verdict == RecoverLine::Missing) lines.push_back(std::move(segment));
    }
    auto r = classified->stored_rows == 0
                 ? database::TranscriptsRepository::insert_missing_segments(scope->conn(), meeting_id, lines)
                 : database::TranscriptsRepository::insert_recovered_segments(scope->conn(), meeting_id, lines);
    if (!r) return std::unexpected(r.error());
    inserted = *r;
    CZ_INFO("[FINALIZE] relaunch meeting={} inserted={} skipped={}", meeting_id, inserted,
            static_cast<std::int64_t>(total) - inserted);
  }
  if (auto c = scope->commit(); !c) return std::unexpected(c.error());
  CZ_INFO("[FINALIZE] core meeting={} status={} inserted={}", meeting_id, written_status, inserted);
  if (has_metadata && folder_status != written_status) write_folder_status(folder, meeting_id, written_status);
  return outcome::Finalized{meeting_id, inserted};
}

// Whether the folder already put rows into the database (they carry sequence ids).
util::Result<bool> sequenced_rows_exist(const database::Pool& pool, const std::string& meeting_id) {
  auto lease = pool.acquire();
  if (!lease) return util::fail(lease.error().text());
  const database::Value id_param = meeting_id;
  auto any = lease->get().query_optional<int>(
      "SELECT 1 FROM transcripts WHERE meeting_id = ? AND sequence_id IS NOT NULL LIMIT 1",
      std::span<const database::Value>(&id_param, 1), [](database::Statement&) -> database::DbResult<int> { return 1; });
  if (!any) return util::fail(any.error().text());
  return any->has_value();
}

// `save_webview`: the interface's copy, completed from the folder when asked, replaces the stored rows.
util::Result<FinalizeOutcome> save_webview(source::WebviewSave save, const database::Pool& pool, const std::string& meeting_id,
                                           const std::optional<MeetingFolder>& folder, const FinalizeEnv& env) {
  std::vector<TranscriptSegment> segments = std::move(save.segments);
  bool disk_read_failed = false;
  if (folder && save.merge_with_disk) {
    // `union_with_disk`
    const std::uint64_t store_count = segments.size();
    auto disk = read_segments(folder->path, env.pause);
    if (!disk) {
      CZ_WARN("[RESCUE] disk transcripts read failed for meeting {} ({}); saving FE copy as-is", meeting_id,
              disk.error());
      emit_rescue(store_count, 0, store_count, true);
      disk_read_failed = true;
    } else {
      auto merged = audio::recording::transcripts_json::union_missing_by_sequence_id(segments, *disk);
      if (merged.size() > store_count) {
        CZ_INFO("[RESCUE] rescued {} disk-only transcript segments for meeting {} ({} -> {})",
                merged.size() - store_count, meeting_id, store_count, merged.size());
      }
      emit_rescue(store_count, disk->size(), merged.size(), false);
      segments = std::move(merged);
    }
  }

  if (disk_read_failed) {
    // Rows the folder already put into the database are never replaced by a copy that may lack them.
    auto any = sequenced_rows_exist(pool, meeting_id);
    if (!any) return std::unexpected(any.error());
    if (*any) {
      auto scope = WriteScope::open(pool, env);
      if (!scope) return std::unexpected(scope.error());
      auto inserted = database::TranscriptsRepository::insert_missing_segments(scope->conn(), meeting_id, segments);
      if (!inserted) return std::unexpected(inserted.error());
      if (auto c = scope->commit(); !c) return std::unexpected(c.error());
      CZ_WARN("[FINALIZE] webview save kept the core rows after a disk read error meeting={} inserted={}",
              meeting_id, *inserted);
      return outcome::Finalized{meeting_id, *inserted};
    }
  }

  // The meeting may have been deleted while the folder was read.
  if (deleted(env, meeting_id)) {
    CZ_INFO("save_transcript: refusing to resurrect recently-deleted meeting {}; dropping the late save", meeting_id);
    return outcome::Saved{meeting_id};
  }
  auto lease = pool.acquire();
  if (!lease) return util::fail(lease.error().text());
  const auto tuned = database::BulkWrite::try_apply(lease->get(), env.checkpoint);  // until the save returns
  std::optional<std::string> folder_path;
  if (folder) folder_path = folder->folder_path;
  auto saved = database::TranscriptsRepository::save_transcript(lease->get(), meeting_id, save.title, segments, folder_path);
  if (!saved) return std::unexpected(saved.error());
  return outcome::Saved{std::move(*saved)};
}

// `recover_missing`: the given lines that the stored rows provably lack; the meetings row is not touched.
util::Result<FinalizeOutcome> recover_missing(source::Recover recover, const database::Pool& pool,
                                              const std::string& meeting_id, const FinalizeEnv& env) {
  const std::size_t total = recover.segments.size();
  auto scope = WriteScope::open(pool, env);
  if (!scope) return std::unexpected(scope.error());
  auto classified = classify_against_rows(scope->conn(), meeting_id, std::move(recover.segments));
  if (!classified) return std::unexpected(classified.error());
  std::int64_t unproven = 0;
  std::vector<TranscriptSegment> missing;
  for (auto& [verdict, segment] : classified->lines) {
    if (verdict == RecoverLine::Unproven) ++unproven;
    if (verdict == RecoverLine::Missing) missing.push_back(std::move(segment));
  }
  auto inserted = database::TranscriptsRepository::insert_recovered_segments(scope->conn(), meeting_id, missing);
  if (!inserted) return std::unexpected(inserted.error());
  if (auto c = scope->commit(); !c) return std::unexpected(c.error());
  CZ_INFO("[FINALIZE] recover meeting={} inserted={} unproven={} total={}", meeting_id, *inserted, unproven, total);
  return outcome::Recovered{meeting_id, *inserted, unproven};
}

}  // namespace

FinalizeEnv default_finalize_env() {
  FinalizeEnv env;
  env.was_deleted = [](const std::string& id) { return audio::session::owner().cells().was_deleted(id); };
  return env;
}

util::Result<FinalizeOutcome> finalize_meeting_from_folder(FinalizeSource source, const database::Pool& pool,
                                                           const std::string& meeting_id,
                                                           const std::optional<MeetingFolder>& folder,
                                                           const FinalizeEnv& env) {
  if (deleted(env, meeting_id)) {
    CZ_INFO("[FINALIZE] skip recently_deleted meeting={}", meeting_id);
    return outcome::Skipped{"recently_deleted"};
  }
  if (folder && is_tombstoned(read_metadata(folder->path, env.pause))) {
    CZ_INFO("[FINALIZE] skip tombstoned meeting={}", meeting_id);
    return outcome::Skipped{"tombstoned"};
  }
  if (auto* core = std::get_if<source::Core>(&source)) {
    if (!folder) return outcome::Skipped{"no_folder"};
    return finalize_core(core->status, false, pool, meeting_id, *folder, env);
  }
  if (std::holds_alternative<source::Relaunch>(source)) {
    if (!folder) return outcome::Skipped{"no_folder"};
    return finalize_core("interrupted", true, pool, meeting_id, *folder, env);
  }
  if (auto* save = std::get_if<source::WebviewSave>(&source)) {
    return save_webview(std::move(*save), pool, meeting_id, folder, env);
  }
  return recover_missing(std::move(std::get<source::Recover>(source)), pool, meeting_id, env);
}

util::Result<FinalizeOutcome> finalize_at_stop(const database::Pool& pool, const std::string& meeting_id,
                                               const MeetingFolder& folder, const std::string& status,
                                               const FinalizeEnv& env) {
  return finalize_meeting_from_folder(source::Core{status}, pool, meeting_id, folder, env);
}

util::Result<ReconcileStep> finalize_unless_live(const database::Pool& pool, const std::string& meeting_id,
                                                 const MeetingFolder& folder, const std::string& status,
                                                 const LiveTest& live, const FinalizeEnv& env) {
  if (live && live(meeting_id)) return step::Skipped{"live_session"};
  auto result = finalize_meeting_from_folder(source::Core{status}, pool, meeting_id, folder, env);
  if (!result) return std::unexpected(result.error());
  if (const auto* skipped = std::get_if<outcome::Skipped>(&*result)) return step::Skipped{skipped->reason};
  return step::Finalized{};
}

}  // namespace corvane::finalize
