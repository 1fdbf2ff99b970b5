/*
 * Gives a meeting's transcript rows their speakers again from diarization segments that were
 * stored earlier. One entry point reads the artifact from the meeting folder and takes the
 * speakers from the database; the other is handed an artifact, takes the speakers from it and lays
 * the stored label and binding over them. Both then load the rows, note the hand assignments, plan
 * the spans and leave the writing to persist_diarization. Without segments, speakers or rows they
 * return a zero outcome and write nothing. The counts they report are read back after the write.
 */
#include "diarization/service/reattribute.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "database/repository_sql.h"
#include "database/speakers_repository.h"
#include "diarization/row_plan.h"
#include "diarization/service/persist.h"
#include "util/bounded_read.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::diarization::service {
namespace {

constexpr std::string_view kLogTarget = "corvane::diarization::service::reattribute";

namespace fs = std::filesystem;
namespace sql = database::repo_sql;
using database::Connection;
using database::MeetingSpeakersRepository;
using database::TranscriptSegment;
using sql::Stmt;

// How many unattributed rows the re-attribution names after its write.
constexpr int kUnattributedRowsLogged = 10;

// Puts artifact segments into the form that row planning and persist_diarization take. Only the
// times, the duration and the speaker key are filled, the rest keeps its defaults; a segment from
// 12.5 to 15.0 gets a duration of 2.5.
std::vector<TranscriptSegment> artifact_segments(const std::vector<DiarizedSegmentArtifact>& stored) {
  std::vector<TranscriptSegment> out;
  out.reserve(stored.size());
  for (const auto& s : stored) {
    TranscriptSegment segment;
    segment.audio_start_time = s.start_seconds;
    segment.audio_end_time = s.end_seconds;
    segment.duration = s.end_seconds - s.start_seconds;
    segment.speaker = s.speaker_key;
    out.push_back(std::move(segment));
  }
  return out;
}

// Collects the rows that have a hand assignment; a row without one is left out of the map. The map
// is read before the write transaction begins, so its keys, which name the rows whose split
// children inherit, matter more than its values.
util::Result<CarriedAssignments> current_assignments(const database::Pool& pool, const std::string& meeting_id) {
  using Entry = std::pair<std::string, std::optional<std::int64_t>>;
  auto rows = sql::with_connection(pool, [&](Connection& conn) {
    return sql::query<Entry>(conn, "SELECT id, assigned_meeting_speaker_id FROM transcripts WHERE meeting_id = ?",
                             {meeting_id}, [](const Stmt& s) -> util::Result<Entry> {
                               auto id = s.text("id");
                               if (!id) return util::fail(std::move(id.error()));
                               auto assigned = s.opt_integer("assigned_meeting_speaker_id");
                               if (!assigned) return util::fail(std::move(assigned.error()));
                               return Entry{std::move(*id), *assigned};
                             });
  });
  if (!rows) return util::fail(std::move(rows.error()));
  CarriedAssignments out;
  for (auto& [id, assigned] : *rows) {
    if (assigned) out.emplace(std::move(id), *assigned);
  }
  return out;
}

// The query must take the meeting id as its one parameter and give the number in its first column.
util::Result<std::size_t> count(const database::Pool& pool, std::string_view query, const std::string& meeting_id) {
  auto n = sql::with_connection(pool, [&](Connection& conn) {
    return sql::query<std::int64_t>(conn, query, {meeting_id},
                                    [](const Stmt& s) -> util::Result<std::int64_t> {
                                      auto v = s.statement().get_int64(0);
                                      if (!v) return util::fail(v.error().text());
                                      return *v;
                                    });
  });
  if (!n) return util::fail(std::move(n.error()));
  // No result row counts as 0, and a negative number is raised to 0 before the cast, which would
  // otherwise wrap it to a huge size.
  return n->empty() ? 0 : static_cast<std::size_t>(std::max<std::int64_t>(n->front(), 0));
}

struct RowCounts {
  std::size_t attributed = 0;
  std::size_t total = 0;
};

// A row counts as attributed when it has a detected speaker, a hand assignment or both, and then
// only once. Of 10 rows with 6 detected and 2 others assigned by hand, the result is 8 of 10.
util::Result<RowCounts> count_rows(const database::Pool& pool, const std::string& meeting_id) {
  RowCounts counts;
  auto total = count(pool, "SELECT COUNT(*) FROM transcripts WHERE meeting_id = ?", meeting_id);
  if (!total) return util::fail(std::move(total.error()));
  auto attributed = count(pool,
                          "SELECT COUNT(*) FROM transcripts WHERE meeting_id = ? AND (detected_meeting_speaker_id IS "
                          "NOT NULL OR assigned_meeting_speaker_id IS NOT NULL)",
                          meeting_id);
  if (!attributed) return util::fail(std::move(attributed.error()));
  return RowCounts{*attributed, *total};
}

// Selects exactly the rows that count_rows does not count as attributed, up to the limit: with 25
// such rows, 10 are named. A row without a start time is logged with 0.0.
util::Status log_unattributed_rows(const database::Pool& pool, const std::string& meeting_id) {
  using Entry = std::pair<std::string, std::optional<double>>;
  auto rows = sql::with_connection(pool, [&](Connection& conn) {
    return sql::query<Entry>(
        conn,
        fmt::format("SELECT id, audio_start_time FROM transcripts WHERE meeting_id = ? AND detected_meeting_speaker_id "
                    "IS NULL AND assigned_meeting_speaker_id IS NULL ORDER BY audio_start_time ASC, id ASC LIMIT {}",
                    kUnattributedRowsLogged),
        {meeting_id}, [](const Stmt& s) -> util::Result<Entry> {
          auto id = s.text("id");
          if (!id) return util::fail(std::move(id.error()));
          auto start = s.opt_real("audio_start_time");
          if (!start) return util::fail(std::move(start.error()));
          return Entry{std::move(*id), *start};
        });
  });
  if (!rows) return util::fail(std::move(rows.error()));
  for (const auto& [id, start] : *rows) {
    CZ_WARN("[diarization-reattribute] meeting={} unattributed_row id={} start={}", meeting_id, id,
            start.value_or(0.0));
  }
  return util::ok();
}

// A stored engine speaker planned again with everything it has.
util::Result<PlannedMeetingSpeaker> planned_from_stored(const database::MeetingSpeaker& row) {
  PlannedMeetingSpeaker planned;
  // The key is read without a check, so the caller must pass only rows that have one.
  planned.speaker_key = *row.source_cluster_key;
  planned.default_label = row.placeholder_label;
  // The database id serves as the local id, which keeps local ids distinct within the list; the
  // spans of a plan refer to speakers by it.
  planned.local_speaker_id = static_cast<std::uint64_t>(row.id);
  planned.display_order = row.display_order;
  planned.bound_profile_id = row.bound_profile_id;
  planned.binding_source = binding_source_from_stored(row.binding_source);
  if (row.embedding && row.embedding_dim) {
    auto values = database::SpeakerProfilesRepository::decode_embedding(*row.embedding, *row.embedding_dim);
    // Unlike a damaged profile, a damaged speaker embedding stops the work before anything is
    // written. The planned speakers replace the stored ones, so carrying on with an empty
    // embedding could lose what is stored.
    if (!values) {
      return util::fail(fmt::format("reattribute: stored embedding of meeting speaker {} is unreadable: {}", row.id,
                                    values.error()));
    }
    planned.embedding = std::move(*values);
  }
  return planned;
}

// The stored artifact of the folder, or none (with the warnings of a file that is there but of no use).
std::optional<std::vector<TranscriptSegment>> read_artifact_segments(const fs::path& meeting_folder,
                                                                     const std::string& meeting_id, bool& present) {
  const fs::path path = meeting_folder / ARTIFACT_FILE_NAME;
  std::error_code ec;
  // The error_code form does not throw: a path that cannot be examined counts as no artifact. The
  // flag stays true for a file that is there but unreadable, malformed or without segments, so the
  // caller can tell these cases from a missing file.
  present = fs::is_regular_file(path, ec);
  if (!present) return std::nullopt;
  auto text = util::read_meeting_file(path);
  if (!text) {
    // The error text can quote the path too, so it is redacted separately.
    CZ_WARN("reattribute: failed to read {} for meeting {} ({}); skipping", util::redact_path(path), meeting_id,
            util::redact_paths_in_text(text.error()));
    return std::nullopt;
  }
  if (!*text) {  // gone since the check
    present = false;
    return std::nullopt;
  }
  auto artifact = parse_artifact(**text);
  if (!artifact) {
    CZ_WARN("reattribute: failed to parse {} for meeting {} ({}); skipping", util::redact_path(path), meeting_id,
            util::redact_paths_in_text(artifact.error()));
    return std::nullopt;
  }
  if (!artifact->diarized_segments || artifact->diarized_segments->empty()) {
    CZ_WARN("reattribute: artifact present for meeting {} but lacks diarized_segments; skipping", meeting_id);
    return std::nullopt;
  }
  return artifact_segments(*artifact->diarized_segments);
}

// Counts planned speakers that no span names, by comparing the two totals. With 4 planned speakers
// and spans naming 7, 7 and 9, the set holds 2 ids and the result is 2. The comparison before the
// subtraction keeps the unsigned difference from wrapping.
std::size_t orphan_count(std::span<const PlannedMeetingSpeaker> planned, std::span<const RowSplitPlan> plans) {
  std::set<std::uint64_t> named;
  for (const auto& plan : plans) {
    for (const auto& span : plan.spans) {
      if (span.local_speaker_id) named.insert(*span.local_speaker_id);
    }
  }
  return planned.size() > named.size() ? planned.size() - named.size() : 0;
}

}  // namespace

util::Result<ReattributeOutcome> reattribute_from_diarization_artifact(const database::Pool& pool,
                                                                       const std::string& meeting_id,
                                                                       const fs::path& meeting_folder) {
  // Returned by each exit that finds nothing to do; read_artifact_segments sets its
  // artifact_present flag on the way.
  ReattributeOutcome zero;
  auto segments = read_artifact_segments(meeting_folder, meeting_id, zero.artifact_present);
  if (!segments) return zero;

  auto stored = MeetingSpeakersRepository::list_by_meeting(pool, meeting_id);
  if (!stored) return util::fail(fmt::format("reattribute: list_by_meeting failed for {}: {}", meeting_id, stored.error()));
  std::vector<PlannedMeetingSpeaker> planned;
  for (const auto& row : *stored) {
    // Speakers made by a person have no key. They are not part of the replacement, and
    // planned_from_stored could not read them.
    if (!row.source_cluster_key) continue;
    auto speaker = planned_from_stored(row);
    if (!speaker) return util::fail(std::move(speaker.error()));
    planned.push_back(std::move(*speaker));
  }
  // The write clears every detected speaker before it sets the planned ones, so going on without
  // speakers could only take attributions away.
  if (planned.empty()) return zero;

  auto rows = load_transcript_rows_with_words(pool, meeting_id);
  if (!rows) {
    return util::fail(
        fmt::format("reattribute: load_transcript_rows_with_words failed for {}: {}", meeting_id, rows.error()));
  }
  if (rows->empty()) return zero;
  // Naming every assigned row here lets the children of a split row keep the choice made by hand.
  auto carried = current_assignments(pool, meeting_id);
  if (!carried) return util::fail(std::move(carried.error()));

  const auto plans = split_rows_to_clusters_with_row_words(*rows, *segments, planned);
  // Planned speakers and plans must belong together: spans name speakers by local id, and an id
  // that is not in the planned list makes the whole write fail.
  auto written = persist_diarization(pool, meeting_id, planned, plans, *segments, *carried);
  if (!written) return util::fail(std::move(written.error()));

  // The totals are read from the database because a split changes the number of rows: one row
  // replaced by three children counts as three. The write is already committed here, so an error
  // from this point on does not undo it.
  auto counts = count_rows(pool, meeting_id);
  if (!counts) return util::fail(std::move(counts.error()));
  CZ_INFO("[diarization-reattribute] meeting={} attributed={}/{} orphan_clusters={}", meeting_id, counts->attributed,
          counts->total, orphan_count(planned, plans));
  if (counts->attributed < counts->total) {
    if (auto logged = log_unattributed_rows(pool, meeting_id); !logged) return util::fail(std::move(logged.error()));
  }
  return ReattributeOutcome{counts->attributed, counts->attributed, counts->total, true};
}

// Plans the speakers as the artifact describes them. The binding source is not filled here; the
// caller sets it for speakers whose key is already stored.
std::vector<PlannedMeetingSpeaker> locked_artifact_speakers(const DiarizationArtifact& artifact) {
  std::vector<PlannedMeetingSpeaker> planned;
  for (std::size_t i = 0; i < artifact.meeting_speakers.size(); ++i) {
    const auto& entry = artifact.meeting_speakers[i];
    PlannedMeetingSpeaker speaker;
    speaker.speaker_key = entry.speaker_key;
    speaker.default_label = entry.default_label;
    speaker.display_order = static_cast<std::int64_t>(entry.display_order);
    // The position is the local id, so three speakers get 0, 1 and 2. These ids differ from the
    // database ids used by planned_from_stored and hold only within this list.
    speaker.local_speaker_id = i;
    speaker.embedding = entry.embedding;
    speaker.bound_profile_id = entry.bound_profile_id;
    planned.push_back(std::move(speaker));
  }
  return planned;
}

// Takes its speakers from the artifact, so it also works for a meeting that has no stored engine
// speakers yet. Stored speakers only adjust the planned ones with the same key.
util::Result<ReattributeOutcome> reattribute_from_locked_artifact(const database::Pool& pool,
                                                                  const std::string& meeting_id,
                                                                  const DiarizationArtifact& artifact) {
  const ReattributeOutcome zero;
  if (!artifact.diarized_segments || artifact.diarized_segments->empty()) {
    CZ_WARN("reattribute_from_locked_artifact: artifact lacks diarized_segments for meeting {}; noop", meeting_id);
    return zero;
  }
  auto planned = locked_artifact_speakers(artifact);
  if (planned.empty()) return zero;
  const auto segments = artifact_segments(*artifact.diarized_segments);

  auto rows = load_transcript_rows_with_words(pool, meeting_id);
  if (!rows) {
    return util::fail(fmt::format("reattribute_from_locked_artifact: load_transcript_rows_with_words failed for {}: {}",
                                  meeting_id, rows.error()));
  }
  if (rows->empty()) return zero;
  auto carried = current_assignments(pool, meeting_id);
  if (!carried) return util::fail(std::move(carried.error()));

  // What the user made of a speaker whose key is stored outlives the fresh rows.
  auto stored = MeetingSpeakersRepository::list_by_meeting(pool, meeting_id);
  if (!stored) {
    return util::fail(
        fmt::format("reattribute_from_locked_artifact: list_by_meeting failed for {}: {}", meeting_id, stored.error()));
  }
  // This has to happen before the write, which stores the planned values; otherwise a renamed
  // speaker would fall back to the artifact's label. Embedding and display order still come from
  // the artifact.
  for (auto& speaker : planned) {
    // The stored key is optional, and an empty optional never equals a string, so speakers made by
    // a person cannot match.
    auto row = std::find_if(stored->begin(), stored->end(),
                            [&](const database::MeetingSpeaker& r) { return r.source_cluster_key == speaker.speaker_key; });
    // A speaker whose key is not stored yet keeps the label and profile from the artifact.
    if (row == stored->end()) continue;
    speaker.default_label = row->placeholder_label;
    // Copied even when the stored value is empty, so a profile binding that was removed does not
    // come back from the artifact.
    speaker.bound_profile_id = row->bound_profile_id;
    speaker.binding_source = binding_source_from_stored(row->binding_source);
  }

  const auto plans = split_rows_to_clusters_with_row_words(*rows, segments, planned);
  auto written = persist_diarization(pool, meeting_id, planned, plans, segments, *carried);
  if (!written) return util::fail(std::move(written.error()));

  // As in the other entry point, the counts come after the commit, and a failure to read them is
  // returned although the new attribution stays stored.
  auto counts = count_rows(pool, meeting_id);
  if (!counts) return util::fail(std::move(counts.error()));
  CZ_INFO("[diarization-locked-reattribute] meeting={} attributed={}/{}", meeting_id, counts->attributed,
          counts->total);
  return ReattributeOutcome{counts->attributed, counts->attributed, counts->total, true};
}

// The hook holds its own pool object, so it does not depend on the lifetime of the caller's
// variable. It returns the number of attributed rows, which is 0 when there was nothing to do, and
// passes an error on to whoever calls it.
PostSaveHook post_save_reattribution(database::Pool pool) {
  return [pool = std::move(pool)](const std::string& meeting_id,
                                  const fs::path& folder) -> util::Result<std::int64_t> {
    auto outcome = reattribute_from_diarization_artifact(pool, meeting_id, folder);
    if (!outcome) return util::fail(std::move(outcome.error()));
    return static_cast<std::int64_t>(outcome->attributed);
  };
}

}  // namespace corvane::diarization::service
