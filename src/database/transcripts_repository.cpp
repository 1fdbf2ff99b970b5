#include "database/transcripts_repository.h"
#include "database/repository_sql.h"
#include "database/row_speaker_carry.h"
#include "database/channel_label_cache.h"
#include "database/segment_insert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <unordered_map>

#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/path_within.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace corvane::database {

namespace {

constexpr std::string_view kLogTarget = "corvane::database::transcripts_repository";


using repo_sql::null;
using repo_sql::opt;
using repo_sql::Stmt;
using repo_sql::Value;
namespace sql = repo_sql;

std::mutex& deleted_check_mutex() {
  static std::mutex m;
  return m;
}
DeletedMeetingCheck& deleted_check() {
  // Never destroyed: the launch rebuild, let go of at the exit, may still write a meeting's rows.
  static auto* check = new DeletedMeetingCheck;
  return *check;
}

bool was_deleted(const std::string& meeting_id) {
  DeletedMeetingCheck check;
  {
    std::lock_guard lock(deleted_check_mutex());
    check = deleted_check();
  }
  return check && check(meeting_id);
}

// Rolls back; a failing roll-back's error replaces the cause.
std::string rollback_error(sql::Transaction& tx, std::string cause) {
  if (auto r = tx.rollback(); !r) return r.error();
  return cause;
}

util::Result<TranscriptSearchResult> read_text_match(const Stmt& s, std::string_view query) {
  auto id = s.text("id");
  if (!id) return std::unexpected(id.error());
  auto title = s.text("title");
  if (!title) return std::unexpected(title.error());
  auto text = s.text("transcript");
  if (!text) return std::unexpected(text.error());
  auto ts = s.text("timestamp");
  if (!ts) return std::unexpected(ts.error());
  auto start = s.opt_real("audio_start_time");
  if (!start) return std::unexpected(start.error());
  return TranscriptSearchResult{std::move(*id), std::move(*title), get_match_context(*text, query), std::move(*ts),
                                *start};
}

// One meeting's channel rows (its "mic" and "system" segments without an assigned or detected speaker): whether
// there are any of each, the first start of each, and the smallest timestamp of both.
struct ChannelRow {
  std::string id;
  std::string title;
  std::optional<std::string> folder_path;
  std::optional<double> mic_start;
  std::optional<double> system_start;
  bool has_mic = false;
  bool has_system = false;
  std::optional<std::string> first_timestamp;
};

// A meeting's id, title and folder, the statement's first three columns (read by position: the label step lists
// every meeting); the figures stay empty.
util::Result<ChannelRow> read_channel_meeting(const Stmt& s) {
  ChannelRow r;
  auto id = s.statement().get_text(0);
  if (!id) return util::fail(id.error().text());
  auto title = s.statement().get_text(1);
  if (!title) return util::fail(title.error().text());
  auto folder = s.statement().get_opt_text(2);
  if (!folder) return util::fail(folder.error().text());
  r.id = std::move(*id);
  r.title = std::move(*title);
  r.folder_path = std::move(*folder);
  return r;
}

// The figures into `r`.
util::Status read_channel_figures(const Stmt& s, ChannelRow& r) {
  auto mic_start = s.opt_real("mic_start");
  if (!mic_start) return util::fail(mic_start.error());
  auto system_start = s.opt_real("system_start");
  if (!system_start) return util::fail(system_start.error());
  auto has_mic = s.integer("has_mic");
  if (!has_mic) return util::fail(has_mic.error());
  auto has_system = s.integer("has_system");
  if (!has_system) return util::fail(has_system.error());
  auto first_ts = s.opt_text("first_timestamp");
  if (!first_ts) return util::fail(first_ts.error());
  r.mic_start = *mic_start;
  r.system_start = *system_start;
  r.has_mic = *has_mic != 0;
  r.has_system = *has_system != 0;
  r.first_timestamp = std::move(*first_ts);
  return util::ok();
}

util::Result<ChannelRow> read_channel_row(const Stmt& s) {
  auto r = read_channel_meeting(s);
  if (!r) return r;
  if (auto f = read_channel_figures(s, *r); !f) return std::unexpected(f.error());
  return r;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Runs blocking file work on a worker thread and waits for it, as the channel-label step's file reads must.
template <class Work>
auto off_thread(Work&& work) {
  return std::async(std::launch::async, std::forward<Work>(work)).get();
}

// The results of the rows whose label holds the needle: the host's, then the guest's, row by row.
std::vector<TranscriptSearchResult> channel_label_matches(const std::vector<ChannelRow>& rows,
                                                          const std::vector<ChannelLabels>& labels,
                                                          const std::string& needle) {
  std::vector<TranscriptSearchResult> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const std::string ts = row.first_timestamp.value_or("");
    if (row.has_mic && contains(labels[i].host_lower, needle)) {
      out.push_back({row.id, row.title, "Speaker: " + labels[i].host, ts, row.mic_start});
    }
    if (row.has_system && contains(labels[i].guest_lower, needle)) {
      out.push_back({row.id, row.title, "Speaker: " + labels[i].guest, ts, row.system_start});
    }
  }
  return out;
}

// The rows' folders, for the cache (the rows outlive its calls).
std::vector<const std::optional<std::string>*> folders_of(const std::vector<ChannelRow>& rows) {
  std::vector<const std::optional<std::string>*> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(&row.folder_path);
  return out;
}

// Which rows speak under a channel label. The partial indexes' own WHERE, repeated word for word: SQLite uses a
// partial index only for a statement whose WHERE holds the index's terms.
constexpr std::string_view kChannelRows =
    "t.assigned_meeting_speaker_id IS NULL AND t.detected_meeting_speaker_id IS NULL";

// Every meeting's figures in one pass over all of its rows: the reference form.
util::Result<std::vector<ChannelRow>> channel_rows_aggregated(Connection& db) {
  return sql::query<ChannelRow>(
      db,
      "SELECT m.id AS id, m.title AS title, m.folder_path AS folder_path, "
      "MIN(CASE WHEN t.speaker = 'mic' THEN t.audio_start_time END) AS mic_start, "
      "MIN(CASE WHEN t.speaker = 'system' THEN t.audio_start_time END) AS system_start, "
      "SUM(CASE WHEN t.speaker = 'mic' THEN 1 ELSE 0 END) > 0 AS has_mic, "
      "SUM(CASE WHEN t.speaker = 'system' THEN 1 ELSE 0 END) > 0 AS has_system, "
      "MIN(t.timestamp) AS first_timestamp "
      "FROM transcripts t JOIN meetings m ON m.id = t.meeting_id WHERE t.speaker IN ('mic', 'system') AND " +
          std::string(kChannelRows) + " GROUP BY m.id",
      {}, read_channel_row);
}

// One meeting's figures, each the first entry of a partial index: a few seeks, whatever the meeting's length.
// (MIN over an index skips its NULLs, as the aggregate does, and meets equal values in the same order.)
std::string channel_figures_statement() {
  const std::string rows(kChannelRows);
  auto of = [&](std::string_view index, std::string_view speaker) {
    return fmt::format("FROM transcripts t INDEXED BY {} WHERE t.meeting_id = ?1 AND t.speaker {} AND {}", index,
                       speaker, rows);
  };
  const std::string mic = of("idx_transcripts_channel_starts", "= 'mic'");
  const std::string system = of("idx_transcripts_channel_starts", "= 'system'");
  return fmt::format(
      "SELECT (SELECT MIN(t.audio_start_time) {0}) AS mic_start, (SELECT MIN(t.audio_start_time) {1}) AS "
      "system_start, EXISTS (SELECT 1 {0}) AS has_mic, EXISTS (SELECT 1 {1}) AS has_system, "
      "(SELECT MIN(t.timestamp) {2}) AS first_timestamp",
      mic, system, of("idx_transcripts_channel_timestamps", "IN ('mic', 'system')"));
}

// Whether a meeting has channel rows at all: one seek.
std::string channel_presence_statement() {
  return "SELECT EXISTS (SELECT 1 FROM transcripts t INDEXED BY idx_transcripts_channel_timestamps WHERE "
         "t.meeting_id = ?1 AND t.speaker IN ('mic', 'system') AND " +
         std::string(kChannelRows) + ") AS present";
}

// The same rows and labels as the reference form for the meetings whose label holds the needle, without
// touching the rows of the others, in two halves around the text matches. Made before them, it lists every
// meeting in id order (the grouped form's order) and starts the cache's check of their kept labels on a worker:
// those checks are a stat per meeting, which then runs beside the text statement instead of after it. `matching`
// waits for the check, reads the files of meetings that have channel rows (as the reference form reads them) and
// left the check without labels, then takes the figures of the meetings whose label holds the needle, dropping
// those without channel rows. Not movable: the worker reads the listed meetings in place.
class PendingChannelLabels {
 public:
  PendingChannelLabels(Connection& db, const std::filesystem::path& root)
      : root_(root),
        meetings_(sql::query<ChannelRow>(
            db, "SELECT m.id AS id, m.title AS title, m.folder_path AS folder_path FROM meetings m ORDER BY m.id", {},
            read_channel_meeting)) {
    if (!meetings_) return;
    try {
      known_ = std::async(std::launch::async,
                          [this] { return channel_label_cache().known(folders_of(*meetings_), root_); });
    } catch (...) {
      not_started_ = std::current_exception();
    }
  }
  PendingChannelLabels(const PendingChannelLabels&) = delete;
  PendingChannelLabels& operator=(const PendingChannelLabels&) = delete;
  // A search that ends early (its text statement failed) still waits here for the worker, which reads `meetings_`.
  ~PendingChannelLabels() {
    if (known_.valid()) known_.wait();
  }

  // Throws what the worker threw, or the failure to start it.
  util::Result<std::vector<ChannelRow>> matching(Connection& db, const std::string& needle,
                                                 std::vector<ChannelLabels>& labels) {
    if (!meetings_) return std::unexpected(meetings_.error());
    if (not_started_) std::rethrow_exception(not_started_);
    auto& meetings = *meetings_;
    auto found = known_.get();

    std::vector<std::size_t> to_read;
    std::vector<const std::string*> folders_to_read;
    const std::string presence = channel_presence_statement();
    for (std::size_t i = 0; i < meetings.size(); ++i) {
      if (found[i]) continue;
      auto present =
          sql::query<std::int64_t>(db, presence, {meetings[i].id}, [](const Stmt& s) { return s.integer("present"); });
      if (!present) return std::unexpected(present.error());
      if (present->empty() || present->front() == 0) continue;
      to_read.push_back(i);
      folders_to_read.push_back(&*meetings[i].folder_path);
    }
    if (!to_read.empty()) {
      auto read = off_thread([&] { return channel_label_cache().read(folders_to_read, root_); });
      for (std::size_t k = 0; k < to_read.size(); ++k) found[to_read[k]] = std::move(read[k]);
    }

    std::vector<ChannelRow> rows;
    const std::string figures = channel_figures_statement();
    for (std::size_t i = 0; i < meetings.size(); ++i) {
      if (!found[i] || !found[i]->either_holds(needle)) continue;
      ChannelRow& row = meetings[i];
      auto figured = sql::query<bool>(db, figures, {row.id}, [&](const Stmt& s) -> util::Result<bool> {
        if (auto f = read_channel_figures(s, row); !f) return std::unexpected(f.error());
        return true;
      });
      if (!figured) return std::unexpected(figured.error());
      if (!row.has_mic && !row.has_system) continue;
      rows.push_back(std::move(row));
      labels.push_back(std::move(*found[i]));
    }
    return rows;
  }

 private:
  const std::filesystem::path& root_;
  util::Result<std::vector<ChannelRow>> meetings_;
  std::exception_ptr not_started_;
  std::future<std::vector<std::optional<ChannelLabels>>> known_;
};

util::Result<std::int64_t> update_column(Connection& db, const std::string& meeting_id,
                                         const std::vector<std::pair<std::string, std::string>>& edits,
                                         std::string_view statement, bool speakers) {
  auto tx = sql::Transaction::begin(db, sql::Transaction::Mode::Immediate);
  if (!tx) return std::unexpected(tx.error());
  std::int64_t total = 0;
  for (const auto& [segment_id, value] : edits) {
    auto changed = sql::execute(db, statement, {value, segment_id, meeting_id});
    if (!changed) {
      if (speakers) {
        CZ_ERROR("Failed to update speaker for transcript {} in meeting {}: {}", segment_id, meeting_id,
                 changed.error());
      } else {
        CZ_ERROR("Failed to update transcript {} for meeting {}: {}", segment_id, meeting_id, changed.error());
      }
      return std::unexpected(rollback_error(*tx, changed.error()));
    }
    total += *changed;
  }
  if (speakers) {
    CZ_INFO("Updated speaker for {} transcript segments in meeting {}", total, meeting_id);
  } else {
    CZ_INFO("Updated {} transcript segments for meeting {}", total, meeting_id);
  }
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return total;
}

// The text matches of both searches: every row of `source` (the segments' table, with the plan's index clause)
// that passes `like_test`, then `tail`. With a prefilter only the index's candidates are tested; they include
// every row that can pass, so the answer is the scan's, byte for byte.
util::Result<std::vector<TranscriptSearchResult>> text_matches(Connection& db, const std::string& query,
                                                               std::string_view source,
                                                               const std::optional<std::string>& prefilter,
                                                               std::string_view like_test, std::string_view tail,
                                                               std::vector<Value> params) {
  std::string statement =
      "SELECT m.id AS id, m.title AS title, t.transcript AS transcript, t.timestamp AS timestamp, "
      "t.audio_start_time AS audio_start_time FROM " +
      std::string(source) + " JOIN meetings m ON m.id = t.meeting_id WHERE ";
  if (prefilter) {
    statement += "t.rowid IN (SELECT rowid FROM transcripts_fts WHERE transcripts_fts MATCH ?) AND ";
    params.insert(params.begin(), Value(*prefilter));
  }
  statement += like_test;
  statement += tail;
  return sql::query<TranscriptSearchResult>(db, statement, params,
                                            [&](const Stmt& s) { return read_text_match(s, query); });
}

}  // namespace

util::OrderedJson to_json(const TranscriptSearchResult& r) {
  util::OrderedJson j;
  j["id"] = r.id;
  j["title"] = r.title;
  j["matchContext"] = r.match_context;
  j["timestamp"] = r.timestamp;
  if (r.audio_start_time) j["audioStartTime"] = *r.audio_start_time;
  return j;
}

void set_deleted_meeting_check(DeletedMeetingCheck check) {
  std::lock_guard lock(deleted_check_mutex());
  deleted_check() = std::move(check);
}

util::Result<std::string> TranscriptsRepository::save_transcript(Connection& db, const std::string& meeting_id,
                                                                 const std::string& title,
                                                                 const std::vector<TranscriptSegment>& segments,
                                                                 const std::optional<std::string>& folder_path) {
  if (was_deleted(meeting_id)) {
    CZ_INFO("save_transcript: refusing to resurrect recently-deleted meeting {}; dropping the late save", meeting_id);
    return meeting_id;
  }
  std::string id = meeting_id;
  if (is_blank(meeting_id)) {
    CZ_WARN("save_transcript called with empty meeting_id; falling back to UUID. This is a bug in the caller.");
    id = "meeting-" + util::random_uuid_v4();
  }
  auto tx = sql::Transaction::begin(db, sql::Transaction::Mode::Immediate);
  if (!tx) return std::unexpected(tx.error());
  const std::string now = sql::now_rfc3339();
  auto upsert = sql::execute(
      db,
      "INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES (?1, ?2, ?3, ?3, ?4) "
      "ON CONFLICT(id) DO UPDATE SET "
      "title = CASE WHEN TRIM(excluded.title) <> '' THEN excluded.title ELSE meetings.title END, "
      "updated_at = excluded.updated_at, folder_path = COALESCE(excluded.folder_path, meetings.folder_path)",
      {id, title, now, opt(folder_path)});
  if (!upsert) {
    CZ_ERROR("Failed to create meeting '{}': {}", util::redact_title(std::string_view(title)), upsert.error());
    return std::unexpected(rollback_error(*tx, upsert.error()));
  }
  CZ_INFO("Successfully created/updated meeting with id: {}", id);
  // The replacement rows take over the speakers of the rows they replace, so a diarization, a merge or a row
  // given to a manual speaker outlives the save whether or not the re-attribution that follows finds an artifact.
  std::vector<std::optional<RowSpeakers>> speakers;
  if (!segments.empty()) {
    auto carried = CarriedRowSpeakers::read(db, id);
    if (!carried) {
      CZ_ERROR("Failed to read the speakers of the transcript rows of meeting {}: {}", id, carried.error());
      return std::unexpected(rollback_error(*tx, carried.error()));
    }
    if (!carried->empty()) {
      speakers.reserve(segments.size());
      for (const auto& seg : segments) speakers.push_back(carried->for_segment(seg));
    }
    if (auto del = sql::execute(db, "DELETE FROM transcripts WHERE meeting_id = ?", {id}); !del) {
      CZ_ERROR("Failed to replace existing transcript rows for meeting {}: {}", id, del.error());
      return std::unexpected(rollback_error(*tx, del.error()));
    }
  }
  std::vector<const TranscriptSegment*> rows;
  rows.reserve(segments.size());
  for (const auto& seg : segments) rows.push_back(&seg);
  if (auto ins = insert_rows(db, id, rows, RowForm::Fresh, speakers.empty() ? nullptr : &speakers); !ins) {
    CZ_ERROR("Failed to save transcript segments for meeting {}: {}", id, ins.error());
    return std::unexpected(rollback_error(*tx, ins.error()));
  }
  CZ_INFO("Successfully saved {} transcript segments for meeting {}", segments.size(), id);
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return id;
}

util::Result<std::int64_t> TranscriptsRepository::insert_missing_segments(
    Connection& conn, const std::string& meeting_id, const std::vector<TranscriptSegment>& segments) {
  auto stored =
      sql::query<std::optional<std::int64_t>>(conn, "SELECT sequence_id FROM transcripts WHERE meeting_id = ?",
                                              {meeting_id}, [](const Stmt& s) { return s.opt_integer("sequence_id"); });
  if (!stored) return std::unexpected(stored.error());
  std::set<std::int64_t> seen;
  for (const auto& v : *stored) {
    if (v) seen.insert(*v);
  }
  if (!stored->empty() && seen.empty()) {
    CZ_INFO("[FINALIZE] legacy_rows_without_sequence_id meeting={}", meeting_id);
    return 0;
  }
  std::vector<const TranscriptSegment*> kept;
  if (stored->empty()) {
    for (const auto& seg : segments) kept.push_back(&seg);
  } else {
    for (const auto& seg : segments) {
      auto seq = stored_sequence(seg);
      if (seq && seen.insert(*seq).second) kept.push_back(&seg);
    }
  }
  if (auto r = insert_segment_rows(conn, meeting_id, kept); !r) return std::unexpected(r.error());
  return static_cast<std::int64_t>(kept.size());
}

util::Result<std::int64_t> TranscriptsRepository::insert_recovered_segments(
    Connection& conn, const std::string& meeting_id, const std::vector<TranscriptSegment>& segments) {
  std::set<std::int64_t> seen;
  std::vector<const TranscriptSegment*> kept;
  for (const auto& seg : segments) {
    auto seq = stored_sequence(seg);
    if (!seq || seen.insert(*seq).second) kept.push_back(&seg);
  }
  if (auto r = insert_segment_rows(conn, meeting_id, kept); !r) return std::unexpected(r.error());
  return static_cast<std::int64_t>(kept.size());
}

util::Result<std::vector<TranscriptSearchResult>> TranscriptsRepository::search_transcripts(
    Connection& db, const std::string& query, const std::filesystem::path& recordings_root, bool include_speakers,
    TextMatchLookup lookup) {
  if (is_blank(query)) return std::vector<TranscriptSearchResult>{};
  // The query's own % and _ stay wildcards here; the gateway's search escapes them.
  const std::string lowered = util::utf8_full_lower(query);
  const std::string pattern = "%" + lowered + "%";
  // In the order the store scans them, which is rowid order; the indexed lookup keeps it.
  const auto prefilter =
      lookup == TextMatchLookup::indexed ? trigram_prefilter(lowered, true) : std::optional<std::string>();
  // Indexed, the channel-label step starts first: its checks of the kept labels run while the text matches.
  std::optional<PendingChannelLabels> pending_channels;
  if (include_speakers && lookup == TextMatchLookup::indexed) pending_channels.emplace(db, recordings_root);
  auto results = text_matches(db, query, "transcripts t", prefilter, "LOWER(t.transcript) LIKE ?", " ORDER BY t.rowid",
                              {pattern});
  if (!results || !include_speakers) return results;
  const std::string needle = util::utf8_full_lower(trim_white(query));

  constexpr std::string_view kEffective =
      "COALESCE(t.assigned_meeting_speaker_id, t.detected_meeting_speaker_id) = ms.id";
  const std::string first_segment = std::string("FROM transcripts t WHERE t.meeting_id = ms.meeting_id AND ") +
                                    std::string(kEffective) + " ORDER BY t.audio_start_time ASC, t.id ASC LIMIT 1";
  auto speakers = sql::query<TranscriptSearchResult>(
      db,
      "SELECT m.id AS id, m.title AS title, ms.placeholder_label AS placeholder_label, sp.display_name AS "
      "display_name, "
      "(SELECT t.timestamp " +
          first_segment +
          ") AS timestamp, "
          "(SELECT t.audio_start_time " +
          first_segment +
          ") AS audio_start_time "
          "FROM meeting_speakers ms JOIN meetings m ON m.id = ms.meeting_id "
          "LEFT JOIN speaker_profiles sp ON sp.id = ms.bound_profile_id "
          "WHERE (LOWER(ms.placeholder_label) LIKE ?1 OR LOWER(COALESCE(sp.display_name, '')) LIKE ?1) "
          "AND EXISTS (SELECT 1 FROM transcripts t WHERE t.meeting_id = ms.meeting_id AND " +
          std::string(kEffective) + ")",
      {pattern}, [&](const Stmt& s) -> util::Result<TranscriptSearchResult> {
        auto id = s.text("id");
        if (!id) return std::unexpected(id.error());
        auto title = s.text("title");
        if (!title) return std::unexpected(title.error());
        auto label = s.text("placeholder_label");
        if (!label) return std::unexpected(label.error());
        auto display = s.opt_text("display_name");
        if (!display) return std::unexpected(display.error());
        auto ts = s.opt_text("timestamp");
        if (!ts) return std::unexpected(ts.error());
        auto start = s.opt_real("audio_start_time");
        if (!start) return std::unexpected(start.error());
        const std::string shown = (*display && contains(util::utf8_full_lower(**display), needle)) ? **display : *label;
        return TranscriptSearchResult{std::move(*id), std::move(*title), "Speaker: " + shown, ts->value_or(""), *start};
      });
  if (!speakers) {
    CZ_WARN("Diarization speaker search failed, skipping: {}", speakers.error());
  } else {
    std::move(speakers->begin(), speakers->end(), std::back_inserter(*results));
  }

  // Indexed: the labels first, then the figures of the meetings they match; scan: every meeting's figures first.
  try {
    std::vector<ChannelLabels> labels;
    util::Result<std::vector<ChannelRow>> channels = pending_channels
                                                         ? pending_channels->matching(db, needle, labels)
                                                         : channel_rows_aggregated(db);
    if (!channels) {
      CZ_WARN("Channel-label speaker search failed, skipping: {}", channels.error());
      return results;
    }
    if (lookup == TextMatchLookup::scan) {
      labels = off_thread([&] { return channel_label_cache().labels_of(folders_of(*channels), recordings_root); });
    }
    auto matches = channel_label_matches(*channels, labels, needle);
    std::move(matches.begin(), matches.end(), std::back_inserter(*results));
  } catch (const std::exception& e) {
    CZ_WARN("Channel-label speaker search task panicked, skipping: {}", e.what());
  } catch (...) {
    CZ_WARN("Channel-label speaker search task panicked, skipping: {}", "unknown error");
  }
  return results;
}

util::Result<PageLookup> TranscriptsRepository::page_lookup(Connection& db, const std::string& query,
                                                            std::int64_t limit, std::int64_t offset,
                                                            TextMatchLookup lookup) {
  if (lookup == TextMatchLookup::scan) return PageLookup::scan;
  auto chosen = choose_page_lookup(db, trigram_prefilter(util::utf8_full_lower(query), false), limit, offset);
  if (!chosen) return util::fail(chosen.error().text());
  return *chosen;
}

util::Result<std::vector<TranscriptSearchResult>> TranscriptsRepository::search_transcripts_page(
    Connection& db, const std::string& query, std::int64_t limit, std::int64_t offset, TextMatchLookup lookup) {
  if (is_blank(query)) return std::vector<TranscriptSearchResult>{};
  auto plan = page_lookup(db, query, limit, offset, lookup);
  if (!plan) return std::unexpected(plan.error());
  // Each form names its access path: left to itself, the planner could walk the page order for a rare term and
  // test every row on the way.
  std::string_view source = "transcripts t NOT INDEXED";
  std::optional<std::string> prefilter;
  if (*plan == PageLookup::prefilter) prefilter = trigram_prefilter(util::utf8_full_lower(query), false);
  if (*plan == PageLookup::ordered_walk) source = "transcripts t INDEXED BY idx_transcripts_page_order";
  return text_matches(db, query, source, prefilter, "LOWER(t.transcript) LIKE ? ESCAPE '\\'",
                      " ORDER BY t.audio_start_time, t.id LIMIT ? OFFSET ?",
                      {escaped_like_pattern(query), limit, offset});
}

util::Result<std::vector<TranscriptSearchResult>> TranscriptsRepository::search_transcripts_page_within(
    Connection& db, const std::string& query, const std::vector<std::string>& meeting_ids, std::int64_t limit,
    std::int64_t offset) {
  if (is_blank(query) || meeting_ids.empty()) return std::vector<TranscriptSearchResult>{};
  std::string ids = util::to_compact(util::OrderedJson(meeting_ids));
  // No access path is named: for a few meetings their segments by meeting id are the cheap way in, for a rare
  // term the index's candidates; the planner weighs both.
  return text_matches(db, query, "transcripts t", trigram_prefilter(util::utf8_full_lower(query), false),
                      "t.meeting_id IN (SELECT value FROM json_each(?)) AND LOWER(t.transcript) LIKE ? ESCAPE '\\'",
                      " ORDER BY t.audio_start_time, t.id LIMIT ? OFFSET ?",
                      {std::move(ids), escaped_like_pattern(query), limit, offset});
}

util::Result<std::int64_t> TranscriptsRepository::update_transcript_texts(
    Connection& db, const std::string& meeting_id, const std::vector<std::pair<std::string, std::string>>& edits) {
  return update_column(db, meeting_id, edits, "UPDATE transcripts SET transcript = ? WHERE id = ? AND meeting_id = ?",
                       false);
}

util::Result<std::int64_t> TranscriptsRepository::update_transcript_speakers(
    Connection& db, const std::string& meeting_id, const std::vector<std::pair<std::string, std::string>>& edits) {
  return update_column(db, meeting_id, edits, "UPDATE transcripts SET speaker = ? WHERE id = ? AND meeting_id = ?",
                       true);
}

util::Result<std::int64_t> TranscriptsRepository::update_assigned_speaker(
    Connection& db, const std::string& meeting_id, const std::string& segment_id,
    std::optional<std::int64_t> meeting_speaker_id) {
  return sql::execute(db, "UPDATE transcripts SET assigned_meeting_speaker_id = ? WHERE id = ? AND meeting_id = ?",
                      {opt(meeting_speaker_id), segment_id, meeting_id});
}

util::Result<std::string> TranscriptsRepository::save_transcript(const Pool& pool, const std::string& meeting_id,
                                                                 const std::string& title,
                                                                 const std::vector<TranscriptSegment>& segments,
                                                                 const std::optional<std::string>& folder_path) {
  return repo_sql::with_connection(
      pool, [&](Connection& c) { return save_transcript(c, meeting_id, title, segments, folder_path); });
}

util::Result<std::vector<TranscriptSearchResult>> TranscriptsRepository::search_transcripts(
    const Pool& pool, const std::string& query, const std::filesystem::path& recordings_root, bool include_speakers,
    TextMatchLookup lookup) {
  return repo_sql::with_connection(
      pool, [&](Connection& c) { return search_transcripts(c, query, recordings_root, include_speakers, lookup); });
}

util::Result<std::vector<TranscriptSearchResult>> TranscriptsRepository::search_transcripts_page(
    const Pool& pool, const std::string& query, std::int64_t limit, std::int64_t offset, TextMatchLookup lookup) {
  return repo_sql::with_connection(
      pool, [&](Connection& c) { return search_transcripts_page(c, query, limit, offset, lookup); });
}

util::Result<std::vector<TranscriptSearchResult>> TranscriptsRepository::search_transcripts_page_within(
    const Pool& pool, const std::string& query, const std::vector<std::string>& meeting_ids, std::int64_t limit,
    std::int64_t offset) {
  return repo_sql::with_connection(
      pool, [&](Connection& c) { return search_transcripts_page_within(c, query, meeting_ids, limit, offset); });
}

util::Result<std::int64_t> TranscriptsRepository::update_assigned_speaker(
    const Pool& pool, const std::string& meeting_id, const std::string& segment_id,
    std::optional<std::int64_t> meeting_speaker_id) {
  return repo_sql::with_connection(
      pool, [&](Connection& c) { return update_assigned_speaker(c, meeting_id, segment_id, meeting_speaker_id); });
}

util::Result<std::int64_t> TranscriptsRepository::update_transcript_texts(
    const Pool& pool, const std::string& meeting_id, const std::vector<std::pair<std::string, std::string>>& edits) {
  return repo_sql::with_connection(pool, [&](Connection& c) { return update_transcript_texts(c, meeting_id, edits); });
}

util::Result<std::int64_t> TranscriptsRepository::update_transcript_speakers(
    const Pool& pool, const std::string& meeting_id, const std::vector<std::pair<std::string, std::string>>& edits) {
  return repo_sql::with_connection(pool, [&](Connection& c) { return update_transcript_speakers(c, meeting_id, edits); });
}

}  // namespace corvane::database
