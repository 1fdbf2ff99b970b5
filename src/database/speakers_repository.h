// The speakers of the system: `meeting_speakers` (the speakers of one meeting, found by diarization or made by
// hand), their segment counts, the speaker review (renames and merges, validated and then written in one
// transaction), the matchable stored speaker profiles, and the embedding BLOB format (little-endian f32 values,
// no header; the dimension is stored beside it).
//
// Every operation is blocking (callers run it on a worker thread) and comes in two forms: on the shared pool, which
// lends one connection for the call, and on a connection the caller holds. Operations named for `conn` run
// inside the caller's transaction.
#pragma once



#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "database/models.h"
#include "database/pool.h"
#include "util/result.h"

namespace corvane::database {

struct NewMeetingSpeaker {
  std::string meeting_id;
  std::optional<std::string> source_cluster_key;
  std::int64_t display_order = 0;
  std::string placeholder_label;
  std::optional<std::int64_t> bound_profile_id;
  std::string binding_source = "auto";
  std::optional<Blob> embedding;
  std::optional<std::int64_t> embedding_dim;
  std::string created_at;
  std::string updated_at;
  std::optional<double> preview_start_seconds;
  std::optional<double> preview_end_seconds;
};

struct MeetingSpeakerRenameChange {
  std::string source_cluster_key;
  std::string display_name;
};

// One merge of a review: the sources' segments move to the target. JSON "targetMeetingSpeakerId",
// "sourceMeetingSpeakerIds".
struct MeetingSpeakerMergePayload {
  std::int64_t target_meeting_speaker_id = 0;
  std::vector<std::int64_t> source_meeting_speaker_ids;
};

// A speaker's preview window, seconds from the start of the meeting audio.
struct PreviewWindow {
  double start_seconds = 0.0;
  double end_seconds = 0.0;
};

struct SpeakerCount {
  std::int64_t segment_count = 0;
  double total_duration = 0.0;
};
using SpeakerCounts = std::map<std::int64_t, SpeakerCount>;
using SpeakersById = std::map<std::int64_t, MeetingSpeaker>;

// Why a review was refused; the number is the code's position.
enum class ReviewValidationCode {
  InvalidDisplayName = 0,
  UnknownRenameGroup,
  EmptyMergeSources,
  InvalidMergeTarget,
  InvalidMergeSource,
  SpeakerReusedAcrossMerges,
  MergeSourceMatchesTarget,
  DuplicateMergeSource,
  EmptyVisibleName,
  DuplicateVisibleName,
  StaleMergeSource,
};
// "invalid_display_name", "unknown_rename_group", ... "stale_merge_source".
std::string_view review_code_text(ReviewValidationCode code);

// The outcome of a review commit: written (monostate), refused with a code, or failed with a database error.
struct ReviewRefused {
  ReviewValidationCode code;
};
using ReviewOutcome = util::Result<std::variant<std::monostate, ReviewRefused>>;

class MeetingSpeakersRepository {
 public:
  // Ordered by display_order, then id.
  static util::Result<std::vector<MeetingSpeaker>> list_by_meeting(Connection& db, const std::string& meeting_id);
  static util::Result<std::optional<MeetingSpeaker>> get_by_id(Connection& db, std::int64_t speaker_id);
  static util::Result<bool> belongs_to_meeting(Connection& db, std::int64_t speaker_id, const std::string& meeting_id);
  static util::Result<std::map<std::int64_t, std::string>> display_names_by_meeting(Connection& db,
                                                                                    const std::string& meeting_id);
  static util::Result<std::map<std::string, std::int64_t>> detected_ids_by_key(Connection& conn,
                                                                               const std::string& meeting_id);
  // The `display_name` of the bound voice profile, per speaker of the meeting that has one.
  static util::Result<std::map<std::int64_t, std::string>> bound_profile_names(Connection& db,
                                                                              const std::string& meeting_id);
  // One past the meeting's largest display_order; 0 for a meeting without speakers.
  static util::Result<std::int64_t> next_display_order(Connection& db, const std::string& meeting_id);
  // The preview window of the first speaker row with this cluster key; none when there is no such row or either
  // bound is NULL.
  static util::Result<std::optional<PreviewWindow>> preview_window(Connection& db, const std::string& meeting_id,
                                                                   const std::string& cluster_key);
  // Segments and seconds per effective speaker (assigned, else detected) of the meeting.
  static util::Result<SpeakerCounts> aggregate_counts_by_meeting(Connection& db, const std::string& meeting_id);
  static util::Result<std::int64_t> insert(Connection& db, const NewMeetingSpeaker& speaker);
  static util::Status insert_with_id(Connection& conn, std::int64_t speaker_id, const NewMeetingSpeaker& speaker);
  static util::Status update_placeholder_label(Connection& db, std::int64_t speaker_id, const std::string& label);
  // Validates and writes a review in one IMMEDIATE transaction (the reads it validates against are the state it
  // changes); any outcome but "written" leaves the database unchanged.
  static ReviewOutcome commit_meeting_speaker_changes(Connection& db, const std::string& meeting_id,
                                                      const std::vector<MeetingSpeakerRenameChange>& renames,
                                                      const std::vector<MeetingSpeakerMergePayload>& merges);

  // The same operations on the shared pool (one lent connection per call).
  static util::Result<std::vector<MeetingSpeaker>> list_by_meeting(const Pool& pool, const std::string& meeting_id);
  static util::Result<std::optional<MeetingSpeaker>> get_by_id(const Pool& pool, std::int64_t speaker_id);
  static util::Result<bool> belongs_to_meeting(const Pool& pool, std::int64_t speaker_id,
                                               const std::string& meeting_id);
  static util::Result<std::map<std::int64_t, std::string>> display_names_by_meeting(const Pool& pool,
                                                                                    const std::string& meeting_id);
  static util::Result<std::map<std::int64_t, std::string>> bound_profile_names(const Pool& pool,
                                                                              const std::string& meeting_id);
  static util::Result<std::int64_t> next_display_order(const Pool& pool, const std::string& meeting_id);
  static util::Result<std::optional<PreviewWindow>> preview_window(const Pool& pool, const std::string& meeting_id,
                                                                   const std::string& cluster_key);
  static util::Result<SpeakerCounts> aggregate_counts_by_meeting(const Pool& pool, const std::string& meeting_id);
  static util::Result<std::int64_t> insert(const Pool& pool, const NewMeetingSpeaker& speaker);
  static util::Status update_placeholder_label(const Pool& pool, std::int64_t speaker_id, const std::string& label);
  static ReviewOutcome commit_meeting_speaker_changes(const Pool& pool, const std::string& meeting_id,
                                                      const std::vector<MeetingSpeakerRenameChange>& renames,
                                                      const std::vector<MeetingSpeakerMergePayload>& merges);
};

// A speaker name as a person typed it: trimmed of Unicode white space. Errors: "display name cannot be empty",
// "display name too long (max 100 characters)" (counted in characters, not bytes).
inline constexpr std::size_t MAX_SPEAKER_DISPLAY_NAME_CHARS = 100;
util::Result<std::string> validate_meeting_speaker_display_name(std::string_view name);

// The first reason to refuse the review, or none.
std::optional<ReviewValidationCode> validate_review_commit(const std::string& meeting_id,
                                                           const std::vector<MeetingSpeakerRenameChange>& renames,
                                                           const std::vector<MeetingSpeakerMergePayload>& merges,
                                                           const std::vector<MeetingSpeaker>& speakers,
                                                           const SpeakersById& by_id, const SpeakerCounts& counts);

// A speaker of the meeting that came from diarization and has at least one segment.
bool is_detected_active_speaker(const std::string& meeting_id, std::int64_t speaker_id, const SpeakersById& by_id,
                                const SpeakerCounts& counts);

class SpeakerProfilesRepository {
 public:
  // Profiles that are not archived and have an embedding and a dimension; newest update first, then id descending.
  static util::Result<std::vector<SpeakerProfile>> list_matchable(Connection& db);
  static Blob encode_embedding(const std::vector<float>& values);
  static util::Result<std::vector<float>> decode_embedding(const Blob& bytes, std::int64_t dimension);

  // The same operations on the shared pool (one lent connection per call).
  static util::Result<std::vector<SpeakerProfile>> list_matchable(const Pool& pool);
};

}  // namespace corvane::database
