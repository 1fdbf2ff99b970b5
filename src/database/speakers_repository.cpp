/*
 * Reads and writes the speakers of a meeting and the stored voice profiles, and applies a reviewed
 * set of speaker renames and merges as one unit. A transcript segment belongs to its assigned
 * speaker if it has one, otherwise to its detected speaker; the counts, the merge update and the
 * review checks all rest on that rule. A review commit loads the speakers and their counts inside
 * a write transaction, passes them to `validate_review_commit`, and updates rows only if no code
 * comes back. The SQL lives in overloads that take a `Connection`; the `Pool` overloads at the end
 * borrow a connection and forward to them.
 */
#include "database/speakers_repository.h"
#include "database/repository_sql.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <set>

#include "database/meetings_repository.h"
#include "util/utf8.h"

namespace corvane::database {

namespace {

using repo_sql::null;
using repo_sql::opt;
using repo_sql::Stmt;
namespace sql = repo_sql;

// Shared by `list_by_meeting` and `get_by_id`, so both hand `read_model` the same set of columns.
// Unlike `kInsertColumns` it starts with `id`.
constexpr std::string_view kSpeakerColumns =
    "id, meeting_id, source_cluster_key, display_order, placeholder_label, bound_profile_id, binding_source, "
    "embedding, embedding_dim, created_at, updated_at, preview_start_seconds, preview_end_seconds";

// Evaluates `expr` once and either moves its value into `target` or returns the error from the
// enclosing function. In the row readers below that function is the lambda, which is why those
// lambdas spell out their `Result` return type: they return both an `unexpected` and a plain
// value.
#define CZ_TRY_ASSIGN(target, expr)              \
  do {                                           \
    auto _v = (expr);                            \
    if (!_v) return std::unexpected(_v.error()); \
    target = std::move(*_v);                     \
  } while (0)

// The values are bound by position, so their order must match `kInsertColumns` exactly: twelve
// values for twelve columns. A new column has to be added here, in `kInsertColumns`, and as one
// more `?` in both insert statements. `id` is left out because `insert` lets the database choose
// it.
std::vector<repo_sql::Value> speaker_values(const NewMeetingSpeaker& n) {
  return {n.meeting_id,        opt(n.source_cluster_key),    n.display_order,
          n.placeholder_label, opt(n.bound_profile_id),      n.binding_source,
          opt(n.embedding),    opt(n.embedding_dim),         n.created_at,
          n.updated_at,        opt(n.preview_start_seconds), opt(n.preview_end_seconds)};
}

constexpr std::string_view kInsertColumns =
    "meeting_id, source_cluster_key, display_order, placeholder_label, bound_profile_id, binding_source, embedding, "
    "embedding_dim, created_at, updated_at, preview_start_seconds, preview_end_seconds";

bool valid_display_name(std::string_view name) { return validate_meeting_speaker_display_name(name).has_value(); }

// Counts segments and sums their durations per effective speaker. A segment detected as 3 but
// assigned to 5 counts for 5 alone, and one with neither id is left out. A segment with a missing
// start or end time still adds to `segment_count`, but SUM skips its NULL difference; the outer
// COALESCE turns a sum with no usable durations into 0.0.
constexpr std::string_view kCountsQuery =
    "SELECT COALESCE(assigned_meeting_speaker_id, detected_meeting_speaker_id) AS speaker_id, "
    "COUNT(*) AS segment_count, COALESCE(SUM(audio_end_time - audio_start_time), 0.0) AS total_duration "
    "FROM transcripts WHERE meeting_id = ? "
    "AND COALESCE(assigned_meeting_speaker_id, detected_meeting_speaker_id) IS NOT NULL "
    "GROUP BY COALESCE(assigned_meeting_speaker_id, detected_meeting_speaker_id)";

}  // namespace

// Returns the trimmed name, so a caller that stores the result stores what was checked. Trimming
// comes first: a name of blanks fails as empty, and surrounding blanks do not use up the length
// limit.
util::Result<std::string> validate_meeting_speaker_display_name(std::string_view name) {
  std::string trimmed = trim_white(name);
  if (trimmed.empty()) return util::fail("display name cannot be empty");
  // The limit counts Unicode scalar values, not bytes: "é" as a single code point counts once
  // although it takes two bytes in UTF-8.
  if (util::utf8_scalar_count(trimmed) > MAX_SPEAKER_DISPLAY_NAME_CHARS) {
    return util::fail(fmt::format("display name too long (max {} characters)", MAX_SPEAKER_DISPLAY_NAME_CHARS));
  }
  return trimmed;
}

// The code's numeric value is the index into the table, so the texts must stay in the order of the
// enumerators, and a new code needs its text at the same position.
std::string_view review_code_text(ReviewValidationCode code) {
  static constexpr std::string_view kTexts[] = {
      "invalid_display_name", "unknown_rename_group",         "empty_merge_sources",         "invalid_merge_target",
      "invalid_merge_source", "speaker_reused_across_merges", "merge_source_matches_target", "duplicate_merge_source",
      "empty_visible_name",   "duplicate_visible_name",       "stale_merge_source",
  };
  return kTexts[static_cast<std::size_t>(code)];
}

// Sorted by display order; `id` settles ties, so speakers that share a display order come back in
// the same sequence on each call.
util::Result<std::vector<MeetingSpeaker>> MeetingSpeakersRepository::list_by_meeting(Connection& db,
                                                                                        const std::string& meeting_id) {
  return sql::query<MeetingSpeaker>(
      db,
      fmt::format("SELECT {} FROM meeting_speakers WHERE meeting_id = ? ORDER BY display_order ASC, id ASC",
                  kSpeakerColumns),
      {meeting_id}, repo_sql::read_model<MeetingSpeaker>);
}

// An unknown id is not an error: the result then holds an empty optional. An error means the query
// or the reading of the row failed.
util::Result<std::optional<MeetingSpeaker>> MeetingSpeakersRepository::get_by_id(Connection& db,
                                                                                    std::int64_t speaker_id) {
  auto rows = sql::query<MeetingSpeaker>(
      db, fmt::format("SELECT {} FROM meeting_speakers WHERE id = ?", kSpeakerColumns), {speaker_id}, repo_sql::read_model<MeetingSpeaker>);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<MeetingSpeaker>{};
  return std::optional<MeetingSpeaker>(std::move(rows->front()));
}

// Checks id and meeting together, so a speaker that exists but belongs to another meeting gives
// false, just like an unknown id.
util::Result<bool> MeetingSpeakersRepository::belongs_to_meeting(Connection& db, std::int64_t speaker_id,
                                                                 const std::string& meeting_id) {
  auto rows = sql::query<std::int64_t>(db, "SELECT COUNT(*) AS n FROM meeting_speakers WHERE id = ? AND meeting_id = ?",
                                       {speaker_id, meeting_id}, [](const Stmt& s) { return s.integer("n"); });
  if (!rows) return std::unexpected(rows.error());
  return !rows->empty() && rows->front() > 0;
}

util::Result<std::map<std::int64_t, std::string>> MeetingSpeakersRepository::display_names_by_meeting(
    Connection& db, const std::string& meeting_id) {
  auto rows = sql::query<std::pair<std::int64_t, std::string>>(
      db, "SELECT id, placeholder_label FROM meeting_speakers WHERE meeting_id = ?", {meeting_id},
      [](const Stmt& s) -> util::Result<std::pair<std::int64_t, std::string>> {
        std::pair<std::int64_t, std::string> p;
        CZ_TRY_ASSIGN(p.first, s.integer("id"));
        CZ_TRY_ASSIGN(p.second, s.text("placeholder_label"));
        return p;
      });
  if (!rows) return std::unexpected(rows.error());
  return std::map<std::int64_t, std::string>(rows->begin(), rows->end());
}

// Maps a cluster key to its speaker's id. Rows without a key are filtered out in the SQL, so
// `text` is not asked to read a NULL. The map holds one id per key, which relies on a key naming
// one speaker within a meeting.
util::Result<std::map<std::string, std::int64_t>> MeetingSpeakersRepository::detected_ids_by_key(
    Connection& conn, const std::string& meeting_id) {
  auto rows = sql::query<std::pair<std::string, std::int64_t>>(
      conn,
      "SELECT id, source_cluster_key FROM meeting_speakers WHERE meeting_id = ? AND source_cluster_key IS NOT NULL",
      {meeting_id}, [](const Stmt& s) -> util::Result<std::pair<std::string, std::int64_t>> {
        std::pair<std::string, std::int64_t> p;
        CZ_TRY_ASSIGN(p.second, s.integer("id"));
        CZ_TRY_ASSIGN(p.first, s.text("source_cluster_key"));
        return p;
      });
  if (!rows) return std::unexpected(rows.error());
  return std::map<std::string, std::int64_t>(rows->begin(), rows->end());
}

// The inner join leaves out speakers with no bound profile, and those whose profile row does not
// exist, so a missing id in the map means there is no profile name to show.
util::Result<std::map<std::int64_t, std::string>> MeetingSpeakersRepository::bound_profile_names(
    Connection& db, const std::string& meeting_id) {
  auto rows = sql::query<std::pair<std::int64_t, std::string>>(
      db,
      "SELECT ms.id AS id, sp.display_name AS display_name FROM meeting_speakers ms "
      "JOIN speaker_profiles sp ON sp.id = ms.bound_profile_id WHERE ms.meeting_id = ?",
      {meeting_id}, [](const Stmt& s) -> util::Result<std::pair<std::int64_t, std::string>> {
        std::pair<std::int64_t, std::string> p;
        CZ_TRY_ASSIGN(p.first, s.integer("id"));
        CZ_TRY_ASSIGN(p.second, s.text("display_name"));
        return p;
      });
  if (!rows) return std::unexpected(rows.error());
  return std::map<std::int64_t, std::string>(rows->begin(), rows->end());
}

// One past the highest order in use: 0 for a meeting without speakers (-1 + 1), 5 when the highest
// is 4. Gaps lower down are not filled. Nothing is reserved, so two calls with no insert between
// them return the same number.
util::Result<std::int64_t> MeetingSpeakersRepository::next_display_order(Connection& db,
                                                                         const std::string& meeting_id) {
  auto rows = sql::query<std::int64_t>(
      db,
      "SELECT COALESCE(MAX(display_order), -1) AS max_display_order FROM meeting_speakers WHERE meeting_id = ?",
      {meeting_id}, [](const Stmt& s) { return s.integer("max_display_order"); });
  if (!rows) return std::unexpected(rows.error());
  return (rows->empty() ? -1 : rows->front()) + 1;
}

util::Result<std::optional<PreviewWindow>> MeetingSpeakersRepository::preview_window(Connection& db,
                                                                                     const std::string& meeting_id,
                                                                                     const std::string& cluster_key) {
  using Bounds = std::pair<std::optional<double>, std::optional<double>>;
  auto rows = sql::query<Bounds>(
      db,
      "SELECT preview_start_seconds, preview_end_seconds FROM meeting_speakers WHERE meeting_id = ? AND "
      "source_cluster_key = ? LIMIT 1",
      {meeting_id, cluster_key}, [](const Stmt& s) -> util::Result<Bounds> {
        Bounds b;
        CZ_TRY_ASSIGN(b.first, s.opt_real("preview_start_seconds"));
        CZ_TRY_ASSIGN(b.second, s.opt_real("preview_end_seconds"));
        return b;
      });
  if (!rows) return std::unexpected(rows.error());
  // A window needs both ends. An unknown cluster key, a missing start and a missing end all give
  // the same empty result.
  if (rows->empty() || !rows->front().first || !rows->front().second) return std::optional<PreviewWindow>{};
  return std::optional<PreviewWindow>(PreviewWindow{*rows->front().first, *rows->front().second});
}

// Speakers without segments do not appear in the result at all, so a lookup that finds nothing
// means zero segments. `is_detected_active_speaker` and the visible-name check both read it that
// way.
util::Result<SpeakerCounts> MeetingSpeakersRepository::aggregate_counts_by_meeting(Connection& db,
                                                                                   const std::string& meeting_id) {
  auto rows = sql::query<std::pair<std::int64_t, SpeakerCount>>(
      db, kCountsQuery, {meeting_id}, [](const Stmt& s) -> util::Result<std::pair<std::int64_t, SpeakerCount>> {
        std::pair<std::int64_t, SpeakerCount> p;
        CZ_TRY_ASSIGN(p.first, s.integer("speaker_id"));
        CZ_TRY_ASSIGN(p.second.segment_count, s.integer("segment_count"));
        CZ_TRY_ASSIGN(p.second.total_duration, s.real("total_duration"));
        return p;
      });
  if (!rows) return std::unexpected(rows.error());
  return SpeakerCounts(rows->begin(), rows->end());
}

util::Result<std::int64_t> MeetingSpeakersRepository::insert(Connection& db, const NewMeetingSpeaker& speaker) {
  auto r = sql::execute(
      db, fmt::format("INSERT INTO meeting_speakers ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", kInsertColumns),
      speaker_values(speaker));
  if (!r) return std::unexpected(r.error());
  // SQLite keeps the last row id per connection, so it must be read from the connection that ran
  // the insert, before that connection inserts anything else.
  return static_cast<std::int64_t>(db.last_insert_rowid());
}

// Inserts under an id the caller has chosen, where `insert` takes the one the database assigns.
util::Status MeetingSpeakersRepository::insert_with_id(Connection& conn, std::int64_t speaker_id,
                                                       const NewMeetingSpeaker& speaker) {
  auto values = speaker_values(speaker);
  // The statement names `id` ahead of `kInsertColumns`, so its value goes to the front, which
  // makes thirteen values for thirteen placeholders.
  values.insert(values.begin(), speaker_id);
  auto r =
      sql::execute(conn,
                   fmt::format("INSERT INTO meeting_speakers (id, {}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                               kInsertColumns),
                   values);
  if (!r) return util::fail(r.error());
  return util::ok();
}

// Stores the label as given: trimming and the length limit belong to
// `validate_meeting_speaker_display_name`, which is not called here. Success means the statement
// ran; an id that matches no row also returns ok.
util::Status MeetingSpeakersRepository::update_placeholder_label(Connection& db, std::int64_t speaker_id,
                                                                 const std::string& label) {
  auto r = sql::execute(db, "UPDATE meeting_speakers SET placeholder_label = ?, updated_at = ? WHERE id = ?",
                        {label, sql::now_rfc3339(), speaker_id});
  if (!r) return util::fail(r.error());
  return util::ok();
}

// True for a speaker that may take part in a merge: it belongs to this meeting, came from a
// detected cluster (it has a cluster key) and still owns at least one segment. A speaker whose
// segments have all been reassigned fails the last test even though its row remains.
bool is_detected_active_speaker(const std::string& meeting_id, std::int64_t speaker_id, const SpeakersById& by_id,
                                const SpeakerCounts& counts) {
  auto it = by_id.find(speaker_id);
  if (it == by_id.end()) return false;
  if (it->second.meeting_id != meeting_id || !it->second.source_cluster_key || counts.empty()) return false;
  auto c = counts.find(speaker_id);
  return c != counts.end() && c->second.segment_count > 0;
}

// Checks a review without touching the database and returns the first problem found, or nothing
// when it may be applied. Renames are checked first, then merges, then the names that would be
// visible afterwards. `speakers`, `by_id` and `counts` must describe the same moment, otherwise
// the verdict does not fit the rows that are updated next.
std::optional<ReviewValidationCode> validate_review_commit(const std::string& meeting_id,
                                                           const std::vector<MeetingSpeakerRenameChange>& renames,
                                                           const std::vector<MeetingSpeakerMergePayload>& merges,
                                                           const std::vector<MeetingSpeaker>& speakers,
                                                           const SpeakersById& by_id, const SpeakerCounts& counts) {
  using Code = ReviewValidationCode;
  // With no speakers no group can be known, so the first rename settles the answer; a bad name
  // still takes precedence over an unknown group, as in the loop below.
  if (speakers.empty() && !renames.empty()) {
    return valid_display_name(renames.front().display_name) ? Code::UnknownRenameGroup : Code::InvalidDisplayName;
  }
  for (const auto& rename : renames) {
    if (!valid_display_name(rename.display_name)) return Code::InvalidDisplayName;
    bool known = false;
    for (const auto& s : speakers) {
      // A speaker without a cluster key never compares equal to a string, so a rename can only
      // reach speakers that have one.
      if (s.meeting_id == meeting_id && s.source_cluster_key == rename.source_cluster_key) {
        known = true;
        break;
      }
    }
    if (!known) return Code::UnknownRenameGroup;
  }

  // Spans all merges and holds both targets and sources, so a speaker takes part in one merge at
  // most. Merging 2 into 1 and then 3 into 2 is refused at the second target, because 2 is already
  // in the set. This keeps the result independent of the order in which the merges are applied.
  std::set<std::int64_t> used;
  for (const auto& merge : merges) {
    const std::int64_t target = merge.target_meeting_speaker_id;
    if (merge.source_meeting_speaker_ids.empty()) return Code::EmptyMergeSources;
    if (!is_detected_active_speaker(meeting_id, target, by_id, counts)) return Code::InvalidMergeTarget;
    if (!used.insert(target).second) return Code::SpeakerReusedAcrossMerges;
    // Covers a single merge and is tested before `used`, so sources 2, 2 are reported as a
    // duplicate source and not as reuse across merges. The comparison with the target comes
    // earlier for the same reason: the target is already in `used`.
    std::set<std::int64_t> seen;
    for (std::int64_t source : merge.source_meeting_speaker_ids) {
      if (source == target) return Code::MergeSourceMatchesTarget;
      if (!seen.insert(source).second) return Code::DuplicateMergeSource;
      if (!used.insert(source).second) return Code::SpeakerReusedAcrossMerges;
      if (!is_detected_active_speaker(meeting_id, source, by_id, counts)) return Code::InvalidMergeSource;
    }
  }

  std::map<std::string, std::string> new_names;
  // When a cluster key is renamed twice, the later name wins, which matches the commit, where the
  // later UPDATE overwrites the earlier one.
  for (const auto& rename : renames) new_names[rename.source_cluster_key] = trim_white(rename.display_name);
  std::set<std::int64_t> merge_sources;
  for (const auto& merge : merges)
    merge_sources.insert(merge.source_meeting_speaker_ids.begin(), merge.source_meeting_speaker_ids.end());
  std::set<std::string> visible;
  for (const auto& s : speakers) {
    // A merge source loses its segments to the target and is no longer visible, so its name may
    // equal that of the target or of another speaker.
    if (merge_sources.contains(s.id)) continue;
    auto c = counts.find(s.id);
    // Speakers without segments are not visible either, so their labels do not block a name.
    if (c == counts.end() || c->second.segment_count <= 0) continue;
    std::string name = s.placeholder_label;
    if (s.source_cluster_key) {
      if (auto n = new_names.find(*s.source_cluster_key); n != new_names.end()) name = n->second;
    }
    // Names are compared trimmed and in lower case, so "Anna" and " anna " clash. The key serves
    // only the comparison; the stored label keeps its case.
    const std::string key = util::utf8_simple_lower(trim_white(name));
    // New names have already passed the empty check, so this catches stored labels of speakers
    // that are not being renamed.
    if (key.empty()) return Code::EmptyVisibleName;
    if (!visible.insert(key).second) return Code::DuplicateVisibleName;
  }
  return std::nullopt;
}

// Applies all renames and merges or none. A refused review is a normal result carrying its code;
// the error side is kept for database failures.
ReviewOutcome MeetingSpeakersRepository::commit_meeting_speaker_changes(
    Connection& db, const std::string& meeting_id, const std::vector<MeetingSpeakerRenameChange>& renames,
    const std::vector<MeetingSpeakerMergePayload>& merges) {
  using Written = std::variant<std::monostate, ReviewRefused>;
  // Immediate mode takes SQLite's write lock before the reads, so no other connection can change
  // the speakers or segments between the validation and the updates.
  auto tx = sql::Transaction::begin(db, sql::Transaction::Mode::Immediate);
  if (!tx) return std::unexpected(tx.error());
  auto speakers = list_by_meeting(db, meeting_id);
  if (!speakers) return std::unexpected(speakers.error());
  auto counts = aggregate_counts_by_meeting(db, meeting_id);
  if (!counts) return std::unexpected(counts.error());
  SpeakersById by_id;
  for (const auto& s : *speakers) by_id.emplace(s.id, s);
  if (auto code = validate_review_commit(meeting_id, renames, merges, *speakers, by_id, *counts)) {
    return Written(ReviewRefused{*code});  // the transaction rolls back on the way out
  }
  // Taken once, so all speakers renamed in one review carry the same update time.
  const std::string now = sql::now_rfc3339();
  for (const auto& rename : renames) {
    auto r = sql::execute(db,
                          "UPDATE meeting_speakers SET placeholder_label = ?, updated_at = ? WHERE meeting_id = ? AND "
                          "source_cluster_key = ?",
                          {trim_white(rename.display_name), now, meeting_id, rename.source_cluster_key});
    if (!r) return std::unexpected(r.error());
  }
  for (const auto& merge : merges) {
    for (std::int64_t source : merge.source_meeting_speaker_ids) {
      // Moves the segments that effectively belong to the source, whether by detection or by an
      // earlier assignment. Merging 7 into 3 sets the assigned id of a segment detected as 7 to 3
      // and leaves the detected id at 7. The source's own speaker row stays; it merely drops out
      // of the counts.
      auto r = sql::execute(db,
                            "UPDATE transcripts SET assigned_meeting_speaker_id = ? WHERE meeting_id = ? "
                            "AND COALESCE(assigned_meeting_speaker_id, detected_meeting_speaker_id) = ?",
                            {merge.target_meeting_speaker_id, meeting_id, source});
      if (!r) return std::unexpected(r.error());
      // Validation has already required a segment for each source, so this is a second guard at
      // the moment of writing. Returning before the commit also takes back the renames and the
      // merges already applied.
      if (*r == 0) return Written(ReviewRefused{ReviewValidationCode::StaleMergeSource});
    }
  }
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return Written(std::monostate{});
}

// Profiles usable for voice matching: not archived, with both the embedding and its dimension
// present, the two inputs `decode_embedding` needs. The most recently updated come first, with the
// higher id first on a tie.
util::Result<std::vector<SpeakerProfile>> SpeakerProfilesRepository::list_matchable(Connection& db) {
  return sql::query<SpeakerProfile>(
      db,
      "SELECT id, display_name, description, embedding, embedding_dim, occurrence_count, created_at, updated_at, "
      "last_seen_at, archived FROM speaker_profiles "
      "WHERE archived = 0 AND embedding IS NOT NULL AND embedding_dim IS NOT NULL "
      "ORDER BY updated_at DESC, id DESC",
      {}, repo_sql::read_model<SpeakerProfile>);
}

// Writes each float as four bytes, lowest byte first, whatever the byte order of the machine, so a
// database can move between machines. 1.0 has the bits 0x3F800000 and is stored as 00 00 80 3F.
// `decode_embedding` must mirror any change here.
Blob SpeakerProfilesRepository::encode_embedding(const std::vector<float>& values) {
  Blob out;
  out.reserve(values.size() * 4);
  for (float v : values) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  return out;
}

util::Result<std::vector<float>> SpeakerProfilesRepository::decode_embedding(const Blob& bytes,
                                                                             std::int64_t dimension) {
  // Must come before the conversion to unsigned, where -1 would turn into a huge length.
  if (dimension < 0) return util::fail("embedding_dim cannot be negative");
  const auto expected = static_cast<std::uint64_t>(dimension) * 4;
  // Dimension 3 needs exactly 12 bytes. An exact match also makes the length a multiple of four,
  // which the loop below relies on when it reads up to `bytes[i + 3]`. Dimension 0 with an empty
  // blob passes and gives an empty vector.
  if (bytes.size() != expected) {
    return util::fail(
        fmt::format("Embedding blob length mismatch. Expected {} bytes, found {}", expected, bytes.size()));
  }
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(dimension));
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    // Each byte is widened to 32 unsigned bits before the shift; as a plain `int`, a top byte of
    // 0x80 or more would be shifted into the sign bit.
    const std::uint32_t bits = static_cast<std::uint32_t>(bytes[i]) | (static_cast<std::uint32_t>(bytes[i + 1]) << 8) |
                               (static_cast<std::uint32_t>(bytes[i + 2]) << 16) |
                               (static_cast<std::uint32_t>(bytes[i + 3]) << 24);
    out.push_back(std::bit_cast<float>(bits));
  }
  return out;
}

// From here on, each overload runs its `Connection` namesake on a connection from the pool. Steps
// that must see or change the same state belong in one transaction on one `Connection`, not in a
// series of these calls.
util::Result<std::vector<MeetingSpeaker>> MeetingSpeakersRepository::list_by_meeting(const Pool& pool,
                                                                                        const std::string& meeting_id) {
  return repo_sql::with_connection(pool, [&](Connection& c) { return list_by_meeting(c, meeting_id); });
}

util::Result<std::optional<MeetingSpeaker>> MeetingSpeakersRepository::get_by_id(const Pool& pool,
                                                                                    std::int64_t speaker_id) {
  return repo_sql::with_connection(pool, [&](Connection& c) { return get_by_id(c, speaker_id); });
}

util::Result<bool> MeetingSpeakersRepository::belongs_to_meeting(const Pool& pool, std::int64_t speaker_id,
                                                                 const std::string& meeting_id) {
  return repo_sql::with_connection(pool, [&](Connection& c) { return belongs_to_meeting(c, speaker_id, meeting_id); });
}

util::Result<std::map<std::int64_t, std::string>> MeetingSpeakersRepository::display_names_by_meeting(
    const Pool& pool, const std::string& meeting_id) {
  return repo_sql::with_connection(pool, [&](Connection& c) { return display_names_by_meeting(c, meeting_id); });
}

util::Result<std::map<std::int64_t, std::string>> MeetingSpeakersRepository::bound_profile_names(
    const Pool& pool, const std::string& meeting_id) {
  return repo_sql::with_connection(pool, [&](Connection& c) { return bound_profile_names(c, meeting_id); });
}

// Another writer may insert a speaker between this call and a later `insert` through the pool; a
// caller that needs the number to stay free uses the `Connection` overloads inside one
// transaction.
util::Result<std::int64_t> MeetingSpeakersRepository::next_display_order(const Pool& pool,
                                                                         const std::string& meeting_id) {
  return repo_sql::with_connection(pool, [&](Connection& c) { return next_display_order(c, meeting_id); });
}

util::Result<std::optional<PreviewWindow>> MeetingSpeakersRepository::preview_window(const Pool& pool,
                                                                                     const std::string& meeting_id,
                                                                                     const std::string& cluster_key) {
  return repo_sql::with_connection(pool,
                                   [&](Connection& c) { return preview_window(c, meeting_id, cluster_key); });
}

util::Result<SpeakerCounts> MeetingSpeakersRepository::aggregate_counts_by_meeting(const Pool& pool,
                                                                                   const std::string& meeting_id) {
  return repo_sql::with_connection(pool, [&](Connection& c) { return aggregate_counts_by_meeting(c, meeting_id); });
}

// The lambda covers both the insert and the reading of the new row id, so both use the same
// connection.
util::Result<std::int64_t> MeetingSpeakersRepository::insert(const Pool& pool, const NewMeetingSpeaker& speaker) {
  return repo_sql::with_connection(pool, [&](Connection& c) { return insert(c, speaker); });
}

util::Status MeetingSpeakersRepository::update_placeholder_label(const Pool& pool, std::int64_t speaker_id,
                                                                 const std::string& label) {
  return repo_sql::with_connection(pool, [&](Connection& c) { return update_placeholder_label(c, speaker_id, label); });
}

// The whole transaction, from begin to commit or rollback, runs inside the lambda, so it has ended
// by the time `with_connection` gets control back.
ReviewOutcome MeetingSpeakersRepository::commit_meeting_speaker_changes(
    const Pool& pool, const std::string& meeting_id, const std::vector<MeetingSpeakerRenameChange>& renames,
    const std::vector<MeetingSpeakerMergePayload>& merges) {
  return repo_sql::with_connection(
      pool, [&](Connection& c) { return commit_meeting_speaker_changes(c, meeting_id, renames, merges); });
}

util::Result<std::vector<SpeakerProfile>> SpeakerProfilesRepository::list_matchable(const Pool& pool) {
  return repo_sql::with_connection(pool, [&](Connection& c) { return list_matchable(c); });
}

#undef CZ_TRY_ASSIGN

}  // namespace corvane::database
