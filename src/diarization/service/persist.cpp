/*
 * Stores a planned diarization in the database and reads the transcript rows that planning starts
 * from. The write is one transaction: speakers are replaced first, which yields a map from local
 * speaker ids to database ids, and the row plans are then applied through that map. A plan with
 * one span updates its row, and one with several replaces the row with children. An error on the
 * way returns before the commit. The word and preview helpers at the end serve both directions and
 * touch no database.
 */
#include "diarization/service/persist.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "database/repository_sql.h"
#include "database/speakers_repository.h"
#include "util/json.h"
#include "util/log.h"

namespace corvane::diarization::service {
namespace {

constexpr std::string_view kLogTarget = "corvane::diarization::service::persist";

namespace sql = database::repo_sql;
using database::Connection;
using database::Value;
using sql::opt;
using sql::Stmt;

// The longest a speaker's preview clip lasts.
constexpr double kPreviewSeconds = 5.0;

// Both loaders use this query, so they see the rows in the same order. The IS NULL term is 0 for
// timed rows and 1 for untimed ones, which puts the untimed last: starts of 4.0, NULL and 1.5 come
// back as 1.5, 4.0, NULL. The id settles ties.
constexpr std::string_view kRowsQuery =
    "SELECT id, audio_start_time, audio_end_time, transcript, words FROM transcripts WHERE meeting_id = ? "
    "ORDER BY (audio_start_time IS NULL), audio_start_time ASC, id ASC";

// The values are bound by position, so the list in split_row must follow this column order.
constexpr std::string_view kInsertChild =
    "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, duration, "
    "speaker, detected_meeting_speaker_id, assigned_meeting_speaker_id, words) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Covers assignments whose speaker was not stored again, and also those naming a speaker of
// another meeting, since the subquery compares the meeting as well.
constexpr std::string_view kClearDanglingAssignments =
    "UPDATE transcripts SET assigned_meeting_speaker_id = NULL WHERE meeting_id = ? AND assigned_meeting_speaker_id "
    "IS NOT NULL AND NOT EXISTS ( SELECT 1 FROM meeting_speakers WHERE meeting_speakers.id = "
    "transcripts.assigned_meeting_speaker_id AND meeting_speakers.meeting_id = transcripts.meeting_id )";

// Returns from the enclosing function on an error and leaves `target` untouched then. Inside the
// transaction such a return skips the commit. Commas in `expr` must stand within parentheses,
// because braces alone do not keep the preprocessor from splitting the argument.
#define PERSIST_TRY(target, expr)                          \
  do {                                                     \
    auto try_ = (expr);                                    \
    if (!try_) return util::fail(std::move(try_.error())); \
    target = std::move(*try_);                             \
  } while (0)

#define PERSIST_CHECK(expr)                                \
  do {                                                     \
    auto try_ = (expr);                                    \
    if (!try_) return util::fail(std::move(try_.error())); \
  } while (0)

// A row about to be split, as stored when the transaction runs.
struct ParentRow {
  std::string timestamp;
  // These two times are the fallback for a child span that has no words of its own.
  std::optional<double> audio_start_time;
  std::optional<double> audio_end_time;
  std::optional<double> duration;
  std::optional<std::string> speaker;
  std::optional<std::int64_t> assigned_meeting_speaker_id;
};
using ParentRows = std::unordered_map<std::string, ParentRow>;

// Reads all of the meeting's rows in one query, keyed by id, so that each split is a map lookup.
// It has to run before the first split, which deletes the row whose values the children copy.
util::Result<ParentRows> load_parent_rows(Connection& conn, const std::string& meeting_id) {
  auto rows = sql::query<std::pair<std::string, ParentRow>>(
      conn,
      "SELECT id, timestamp, audio_start_time, audio_end_time, duration, speaker, assigned_meeting_speaker_id "
      "FROM transcripts WHERE meeting_id = ?",
      {meeting_id}, [](const Stmt& s) -> util::Result<std::pair<std::string, ParentRow>> {
        std::pair<std::string, ParentRow> r;
        PERSIST_TRY(r.first, s.text("id"));
        PERSIST_TRY(r.second.timestamp, s.text("timestamp"));
        PERSIST_TRY(r.second.audio_start_time, s.opt_real("audio_start_time"));
        PERSIST_TRY(r.second.audio_end_time, s.opt_real("audio_end_time"));
        PERSIST_TRY(r.second.duration, s.opt_real("duration"));
        PERSIST_TRY(r.second.speaker, s.opt_text("speaker"));
        PERSIST_TRY(r.second.assigned_meeting_speaker_id, s.opt_integer("assigned_meeting_speaker_id"));
        return r;
      });
  if (!rows) return util::fail(std::move(rows.error()));
  ParentRows out;
  out.reserve(rows->size());
  for (auto& [id, row] : *rows) out.emplace(std::move(id), std::move(row));
  return out;
}

util::Status require_meeting(Connection& conn, const std::string& meeting_id) {
  // Only the presence of a row matters, so the mapper returns a constant.
  auto found = sql::query<std::int64_t>(conn, "SELECT 1 FROM meetings WHERE id = ?", {meeting_id},
                                        [](const Stmt&) -> util::Result<std::int64_t> { return 1; });
  if (!found) return util::fail(std::move(found.error()));
  if (found->empty()) {
    return util::fail(
        fmt::format("meeting {} no longer exists; refusing to persist orphaned diarization", meeting_id));
  }
  return util::ok();
}

database::NewMeetingSpeaker new_speaker_row(const std::string& meeting_id, const PlannedMeetingSpeaker& planned,
                                            std::span<const database::TranscriptSegment> segments) {
  database::NewMeetingSpeaker row;
  row.meeting_id = meeting_id;
  row.source_cluster_key = planned.speaker_key;
  row.display_order = planned.display_order;
  row.placeholder_label = planned.default_label;
  row.bound_profile_id = planned.bound_profile_id;
  row.binding_source = std::string(binding_source_text(planned.binding_source));
  // Without an embedding both fields stay unset; otherwise the dimension is the number of values,
  // so three floats store 3.
  if (!planned.embedding.empty()) {
    row.embedding = database::SpeakerProfilesRepository::encode_embedding(planned.embedding);
    row.embedding_dim = static_cast<std::int64_t>(planned.embedding.size());
  }
  // Both times start out equal. store_speakers puts the old ones back when nothing else about the
  // speaker changed.
  row.created_at = sql::now_rfc3339();
  row.updated_at = row.created_at;
  if (auto window = compute_preview_window(planned.speaker_key, segments)) {
    row.preview_start_seconds = window->start;
    row.preview_end_seconds = window->end;
  }
  return row;
}

// Whether the new row stores exactly what the stored one holds, its times aside.
bool same_speaker(const database::NewMeetingSpeaker& row, const database::MeetingSpeaker& stored) {
  // Embeddings are compared in their encoded form and preview times exactly, so even a tiny
  // numeric difference counts as a change.
  return row.source_cluster_key == stored.source_cluster_key && row.display_order == stored.display_order &&
         row.placeholder_label == stored.placeholder_label && row.bound_profile_id == stored.bound_profile_id &&
         row.binding_source == stored.binding_source && row.embedding == stored.embedding &&
         row.embedding_dim == stored.embedding_dim && row.preview_start_seconds == stored.preview_start_seconds &&
         row.preview_end_seconds == stored.preview_end_seconds;
}

// Stores every planned speaker, under its old id when its key was stored before. A speaker stored again
// unchanged keeps its stored times: its `updated_at` is part of the review key, so a confirmed roster stays
// confirmed through a re-attribution that changes nobody.
util::Result<SpeakerIdMap> store_speakers(Connection& conn, const std::string& meeting_id,
                                          std::span<const PlannedMeetingSpeaker> planned_speakers,
                                          std::span<const database::TranscriptSegment> segments) {
  using Speakers = database::MeetingSpeakersRepository;
  // `previous` points into this vector, so it must neither grow nor go away while the map is in
  // use.
  std::vector<database::MeetingSpeaker> stored;
  PERSIST_TRY(stored, Speakers::list_by_meeting(conn, meeting_id));
  std::map<std::string, const database::MeetingSpeaker*> previous;
  for (const auto& speaker : stored) {
    // Speakers without a cluster key are left out here, and the delete below spares them too. If
    // two stored speakers shared a key, emplace would keep the first.
    if (speaker.source_cluster_key) previous.emplace(*speaker.source_cluster_key, &speaker);
  }
  // The old rows must go before the inserts, which reuse their ids.
  PERSIST_CHECK(
      sql::execute(conn, "DELETE FROM meeting_speakers WHERE meeting_id = ? AND source_cluster_key IS NOT NULL",
                   {meeting_id}));
  // Clears every row of the meeting, including those no plan mentions, so none keeps a speaker
  // detected by an earlier run.
  PERSIST_CHECK(
      sql::execute(conn, "UPDATE transcripts SET detected_meeting_speaker_id = NULL WHERE meeting_id = ?", {meeting_id}));

  SpeakerIdMap ids;
  for (const auto& planned : planned_speakers) {
    auto row = new_speaker_row(meeting_id, planned, segments);
    std::int64_t id = 0;
    if (auto found = previous.find(planned.speaker_key); found != previous.end()) {
      const database::MeetingSpeaker& old = *found->second;
      if (same_speaker(row, old)) {
        row.created_at = old.created_at;
        row.updated_at = old.updated_at;
      }
      // A key that was stored under id 7 goes back in under id 7, so assignments that refer to 7
      // still resolve. This holds for a changed speaker too, though that one gets new times.
      PERSIST_CHECK(Speakers::insert_with_id(conn, old.id, row));
      id = old.id;
    } else {
      PERSIST_TRY(id, Speakers::insert(conn, row));
    }
    // The plans know speakers only by local id; this entry is what lets detected_id translate
    // them.
    ids[planned.local_speaker_id] = id;
  }
  return ids;
}

util::Result<std::optional<std::int64_t>> detected_id(const SpeakerIdMap& ids, const ChildSpan& span,
                                                      const std::string& meeting_id) {
  // A span without a speaker is a valid case: the result is a success holding no id, and the
  // column is set to NULL.
  if (!span.local_speaker_id) return std::nullopt;
  auto it = ids.find(*span.local_speaker_id);
  // An id missing from the map means the plans and the speakers do not belong together. Failing
  // here abandons the whole transaction.
  if (it == ids.end()) {
    return util::fail(
        fmt::format("plan referenced unknown local speaker {} for meeting {}", *span.local_speaker_id, meeting_id));
  }
  return it->second;
}

Value words_value(std::span<const speech::WordTiming> words) {
  auto text = words_json(words);
  // Words without text are stored as NULL, not as an empty list.
  return text ? Value(std::move(*text)) : Value(database::Null{});
}

// Handles a row that stays whole: its id, text, times and assigned speaker are not touched.
util::Status rewrite_in_place(Connection& conn, const std::string& meeting_id, const RowSplitPlan& plan,
                              const SpeakerIdMap& ids) {
  const ChildSpan& span = plan.spans.front();
  std::optional<std::int64_t> detected;
  PERSIST_TRY(detected, detected_id(ids, span, meeting_id));
  // When the span brings no usable words, the second statement leaves the words column out, so the
  // stored words survive.
  if (auto words = words_json(span.words)) {
    PERSIST_CHECK(sql::execute(
        conn, "UPDATE transcripts SET detected_meeting_speaker_id = ?, words = ? WHERE id = ? AND meeting_id = ?",
        {opt(detected), std::move(*words), plan.transcript_id, meeting_id}));
  } else {
    PERSIST_CHECK(sql::execute(conn,
                               "UPDATE transcripts SET detected_meeting_speaker_id = ? WHERE id = ? AND meeting_id = ?",
                               {opt(detected), plan.transcript_id, meeting_id}));
  }
  return util::ok();
}

util::Status split_row(Connection& conn, const std::string& meeting_id, const RowSplitPlan& plan,
                       const SpeakerIdMap& ids, const ParentRows& parents, const CarriedAssignments& carried) {
  auto found = parents.find(plan.transcript_id);
  // The plans were made before this transaction began, so a row may have been deleted since. The
  // error then undoes the work on the other rows as well.
  if (found == parents.end()) {
    return util::fail(fmt::format("row-rewrite parent {} absent for meeting {}", plan.transcript_id, meeting_id));
  }
  const ParentRow& parent = found->second;
  PERSIST_CHECK(sql::execute(conn, "DELETE FROM transcripts WHERE id = ? AND meeting_id = ?",
                             {plan.transcript_id, meeting_id}));
  std::optional<std::int64_t> assigned;
  // The manual assignment passes to the children only for rows listed in `carried`, and then each
  // child gets the same one.
  if (carried.contains(plan.transcript_id)) assigned = parent.assigned_meeting_speaker_id;
  for (const auto& span : plan.spans) {
    std::optional<std::int64_t> detected;
    PERSIST_TRY(detected, detected_id(ids, span, meeting_id));
    // A child's times come from its first and last word. With a parent at 10.0 to 20.0 and words
    // from 12.5 to 14.0, the child gets 12.5 to 14.0; with no words it gets 10.0 to 20.0.
    const auto start = span.words.empty() ? parent.audio_start_time : span.words.front().start_sec;
    const auto end = span.words.empty() ? parent.audio_end_time : span.words.back().end_sec;
    // The child id is the parent id plus the ordinal padded to four digits: ordinal 3 of row "t1"
    // gives "t1#c0003". Ordinals must differ within a plan for the ids to differ.
    PERSIST_CHECK(sql::execute(conn, kInsertChild,
                               {fmt::format("{}#c{:04}", plan.transcript_id, span.ordinal), meeting_id, span.text,
                                parent.timestamp, opt(start), opt(end), opt(parent.duration), opt(parent.speaker),
                                opt(detected), opt(assigned), words_value(span.words)}));
  }
  return util::ok();
}

util::Status rewrite_rows(Connection& conn, const std::string& meeting_id, std::span<const RowSplitPlan> row_plans,
                          const SpeakerIdMap& ids, const CarriedAssignments& carried) {
  // Only split rows need their parent's values, so without a split the query is skipped and the
  // map stays empty.
  const bool any_split =
      std::any_of(row_plans.begin(), row_plans.end(), [](const RowSplitPlan& p) { return p.spans.size() > 1; });
  auto parents = any_split ? load_parent_rows(conn, meeting_id) : util::Result<ParentRows>(ParentRows{});
  if (!parents) return util::fail(std::move(parents.error()));
  for (const auto& plan : row_plans) {
    // The row itself stays, but its detected speaker was already cleared when the speakers were
    // stored.
    if (plan.spans.empty()) {
      CZ_WARN("row-rewrite skipped empty plan for transcript {} (meeting {})", plan.transcript_id, meeting_id);
    } else if (plan.spans.size() == 1) {
      PERSIST_CHECK(rewrite_in_place(conn, meeting_id, plan, ids));
    } else {
      PERSIST_CHECK(split_row(conn, meeting_id, plan, ids, *parents, carried));
    }
  }
  return util::ok();
}

void log_summary(const std::string& meeting_id, std::span<const PlannedMeetingSpeaker> planned_speakers,
                 std::span<const RowSplitPlan> row_plans) {
  // An orphan is a planned speaker that no span names. With speakers 0, 1 and 2 and plans with the
  // spans [0], [none] and [0, 1], the line reads attributed=2/3 orphan_clusters=1.
  std::set<std::uint64_t> named;
  std::size_t attributed = 0;
  for (const auto& plan : row_plans) {
    bool any = false;
    for (const auto& span : plan.spans) {
      if (!span.local_speaker_id) continue;
      named.insert(*span.local_speaker_id);
      any = true;
    }
    attributed += any ? 1 : 0;
  }
  std::size_t orphans = 0;
  for (const auto& planned : planned_speakers) orphans += named.contains(planned.local_speaker_id) ? 0 : 1;
  CZ_INFO("[diarization-persist] meeting={} attributed={}/{} orphan_clusters={}", meeting_id, attributed,
          row_plans.size(), orphans);
}

}  // namespace

util::Result<SpeakerIdMap> persist_diarization(const database::Pool& pool, const std::string& meeting_id,
                                               std::span<const PlannedMeetingSpeaker> planned_speakers,
                                               std::span<const RowSplitPlan> row_plans,
                                               std::span<const database::TranscriptSegment> segments,
                                               const CarriedAssignments& carry_assignments) {
  auto ids = sql::with_connection(pool, [&](Connection& conn) -> util::Result<SpeakerIdMap> {
    // Immediate: the write lock is taken at BEGIN, so the rows read below cannot change before they are written.
    auto tx = sql::Transaction::begin(conn, sql::Transaction::Mode::Immediate);
    if (!tx) return util::fail(std::move(tx.error()));
    // Checked under the write lock, so the meeting cannot be deleted between this test and the
    // commit.
    PERSIST_CHECK(require_meeting(conn, meeting_id));
    SpeakerIdMap stored;
    PERSIST_TRY(stored, store_speakers(conn, meeting_id, planned_speakers, segments));
    PERSIST_CHECK(rewrite_rows(conn, meeting_id, row_plans, stored, carry_assignments));
    // Must come after the speakers are back in place; run between their delete and their inserts,
    // it would clear assignments that are still good.
    PERSIST_CHECK(sql::execute(conn, kClearDanglingAssignments, {meeting_id}));
    PERSIST_CHECK(tx->commit());
    return stored;
  });
  if (!ids) return ids;
  // Logged after the commit, so the line does not appear for a write that failed.
  log_summary(meeting_id, planned_speakers, row_plans);
  return ids;
}

util::Result<std::vector<TranscriptRowWithWords>> load_transcript_rows_with_words(const database::Pool& pool,
                                                                                  const std::string& meeting_id) {
  return sql::with_connection(pool, [&](Connection& conn) {
    return sql::query<TranscriptRowWithWords>(
        conn, kRowsQuery, {meeting_id}, [](const Stmt& s) -> util::Result<TranscriptRowWithWords> {
          TranscriptRowWithWords row;
          std::optional<std::string> words;
          PERSIST_TRY(row.id, s.text("id"));
          PERSIST_TRY(row.audio_start_time, s.opt_real("audio_start_time"));
          PERSIST_TRY(row.audio_end_time, s.opt_real("audio_end_time"));
          PERSIST_TRY(row.text, s.text("transcript"));
          PERSIST_TRY(words, s.opt_text("words"));
          // Malformed words cost the row only its word timings, whereas a failure to read a column
          // above fails the whole load.
          row.words = parse_words_json(words);
          return row;
        });
  });
}

// Takes only ids and times from the shared query, because this road is used when the caller
// supplies the words.
util::Result<std::vector<TranscriptRow>> load_transcript_rows(const database::Pool& pool,
                                                              const std::string& meeting_id) {
  return sql::with_connection(pool, [&](Connection& conn) {
    return sql::query<TranscriptRow>(conn, kRowsQuery, {meeting_id}, [](const Stmt& s) -> util::Result<TranscriptRow> {
      TranscriptRow row;
      PERSIST_TRY(row.id, s.text("id"));
      PERSIST_TRY(row.audio_start_time, s.opt_real("audio_start_time"));
      PERSIST_TRY(row.audio_end_time, s.opt_real("audio_end_time"));
      return row;
    });
  });
}

std::optional<std::string> words_json(std::span<const speech::WordTiming> words) {
  // One word with text is enough to keep the whole list, blank entries included: "" and "hi" store
  // two entries. An empty list or one of blanks only gives nothing.
  const bool any_text = std::any_of(words.begin(), words.end(), [](const auto& w) { return !w.word.empty(); });
  if (!any_text) return std::nullopt;
  util::OrderedJson list = util::OrderedJson::array();
  for (const auto& word : words) list.push_back(speech::to_json(word));
  return util::to_compact(list);
}

std::vector<speech::WordTiming> parse_words_json(const std::optional<std::string>& text) {
  // NULL is the normal state of a row without word timings, so it gives an empty list without a
  // warning.
  if (!text) return {};
  auto words = speech::parse_word_timings(*text);
  if (!words) {
    CZ_WARN("parse_words_json: malformed transcripts.words, dropping per-word timings for this row: {}",
            words.error());
    return {};
  }
  return std::move(*words);
}

std::optional<PreviewWindow> compute_preview_window(std::string_view speaker_key,
                                                    std::span<const database::TranscriptSegment> segments) {
  std::optional<PreviewWindow> longest;
  for (const auto& segment : segments) {
    if (segment.speaker != speaker_key || !segment.audio_start_time || !segment.audio_end_time) continue;
    const double start = *segment.audio_start_time;
    const double end = *segment.audio_end_time;
    // Written as a negation so that a NaN time is skipped too, along with empty and reversed
    // segments.
    if (!(end > start)) continue;
    // With >= the later of two equally long segments wins: 0 to 8 and 20 to 28 give 20 to 28,
    // which the cap below shortens to 20 to 25.
    if (!longest || end - start >= longest->end - longest->start) longest = PreviewWindow{start, end};
  }
  // The cap comes after the search. Applied earlier, a 6 second and a 30 second segment would both
  // count as 5 and tie. A segment of 3 seconds keeps its own end.
  if (longest) longest->end = longest->start + std::min(longest->end - longest->start, kPreviewSeconds);
  return longest;
}

}  // namespace corvane::diarization::service

#undef PERSIST_TRY
#undef PERSIST_CHECK
