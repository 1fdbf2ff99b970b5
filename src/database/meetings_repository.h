// The `meetings` table: listing, paging and reading meetings with their transcripts, retitling, status and folder
// changes, the final row written by finalisation, and deleting a meeting with every row that hangs on it.
//
// Every operation is blocking (callers run it on a worker thread) and comes in two forms: on the shared pool, which
// lends one connection for the call, and on a connection the caller holds. `upsert_finalized_row` and
// `delete_meeting_with_transaction` run inside the caller's transaction. Operations that refuse a blank meeting id
// fail with "encountered unexpected or invalid data: meeting_id cannot be empty" without touching the database;
// the id bound into statements is the id exactly as passed. Errors are the display texts of the SQL layer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/models.h"
#include "database/pool.h"
#include "database/transcript_segment.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::database {

// Parses a JSON array of word timings; none when the text is not such an array (a repeated key, a missing or
// mistyped field refuses the whole list).
std::optional<std::vector<WordTiming>> parse_word_timings(std::string_view json_text);

// One transcript segment of a meeting as the interface receives it.
struct MeetingTranscript {
  std::string id;
  std::string text;
  std::string timestamp;
  std::optional<double> audio_start_time;
  std::optional<double> audio_end_time;
  std::optional<double> duration;
  std::optional<std::string> speaker;
  std::optional<std::int64_t> detected_meeting_speaker_id;
  std::optional<std::int64_t> assigned_meeting_speaker_id;
  std::optional<std::vector<WordTiming>> words;
  // The segment's number in the live transcript of the meeting's folder. The interface's meeting carries it so
  // that a copy saved back is matched with `transcripts.json` and not added to it again; the gateway's segment
  // records leave it out.
  std::optional<std::int64_t> sequence_id;
  // In place of `words` in a meeting read to be written (`WordList::Written`): the list already in its written
  // form, which the writers copy as it is.
  std::optional<std::string> words_written;
};

// A meeting with its transcript, times as RFC 3339 text.
struct MeetingDetails {
  std::string id;
  std::string title;
  std::string created_at;
  std::string updated_at;
  std::vector<MeetingTranscript> transcripts;
  std::optional<std::string> audio_purged_at;
  std::optional<std::string> status;
  std::optional<std::string> interrupted_dismissed_at;
};
// Compact records for the interface and the gateway: keys in field order, absent optionals left out (never null).
// A segment alone (the gateway's) is written without `sequence_id`; the segments of a meeting (the interface's)
// with it, right before `words`.
util::OrderedJson to_json(const MeetingTranscript& transcript);
util::OrderedJson to_json(const MeetingDetails& details);
// A caller's own text member placed among a segment's, right after `speaker` (where it would stand when present).
struct MemberAfterSpeaker {
  std::string_view key;
  std::string_view value;
};
// to_json of a segment written straight into a compact document, byte for byte, with `extra` when given.
void write_json(util::CompactJsonWriter& out, const MeetingTranscript& transcript,
                const std::optional<MemberAfterSpeaker>& extra = std::nullopt);
// to_json of a meeting written straight into a compact document, byte for byte.
void write_json(util::CompactJsonWriter& out, const MeetingDetails& details);
// About the bytes that a segment takes written, to reserve room before writing a long transcript (without it the
// document is copied again at every growth).
std::size_t written_size_estimate(const MeetingTranscript& transcript);

// (meeting id, folder path) and (meeting id, title) pairs of the launch repair listings.
using MeetingFolder = std::pair<std::string, std::optional<std::string>>;
using MeetingTitle = std::pair<std::string, std::string>;

// The error of a blank id, and the test behind it (Unicode white space trimmed).
inline constexpr std::string_view INVALID_DATA_PREFIX = "encountered unexpected or invalid data: ";
bool is_blank(std::string_view text);
std::string trim_white(std::string_view text);

class MeetingsRepository {
 public:
  // The lists (every meeting, a page, the ones of given ids) leave out a row that does not read as a meeting (a
  // `created_at` that is not a time), with a warning naming its id, rather than failing as a whole.
  static util::Result<std::vector<MeetingModel>> get_meetings(Connection& db);
  static util::Result<std::vector<MeetingModel>> get_meetings_page(Connection& db, std::int64_t limit, std::int64_t offset);
  static util::Result<std::int64_t> count_meetings(Connection& db);
  // The meetings whose ids are in `meeting_ids`, in the order of get_meetings_page (ids bound as one JSON array;
  // ids without a row are skipped).
  static util::Result<std::vector<MeetingModel>> get_meetings_in(Connection& db,
                                                                 const std::vector<std::string>& meeting_ids);

  // The meeting with its segments ordered by start time (segments without one last), then segment id. Word lists
  // that are not JSON, or not a list of words, are left out. A meeting read only to be written (the meeting
  // answer) asks for `Written`: each list comes in `words_written`, turned from the stored text straight into the
  // bytes the writers would make of its `words`, which is several times cheaper for a long meeting.
  enum class WordList { Parsed, Written };
  static util::Result<std::optional<MeetingDetails>> get_meeting(Connection& db, const std::string& meeting_id,
                                                                 WordList words = WordList::Parsed);
  static util::Result<std::optional<std::string>> get_meeting_folder_path(Connection& db, const std::string& meeting_id);
  static util::Result<std::optional<std::string>> get_meeting_title(Connection& db, const std::string& meeting_id);

  // Deletes the meeting with its chunks, summary, profile observations, speakers and transcript rows, all or
  // nothing. Speaker profiles stay. False when no such meeting exists.
  static util::Result<bool> delete_meeting(Connection& db, const std::string& meeting_id);
  // The statements of `delete_meeting`, inside its transaction.
  static util::Result<bool> delete_meeting_with_transaction(Connection& db, const std::string& meeting_id);

  static util::Result<bool> update_meeting_title(Connection& db, const std::string& meeting_id,
                                                 const std::string& new_title);
  static util::Result<bool> set_status(Connection& db, const std::string& meeting_id, const std::string& status);
  // Stamps `audio_purged_at` with the current UTC time (the audio of the folder was removed). False when no such
  // meeting.
  static util::Result<bool> mark_audio_purged(Connection& db, const std::string& meeting_id);
  // Records the folder of a meeting, creating the row with a placeholder title when it is missing; a folder
  // already stored stays.
  static util::Status set_folder_path(Connection& db, const std::string& meeting_id, const std::string& folder_path);
  // The row of a recording that starts (status 'recording'); an existing row is left as it is.
  static util::Status insert_recording_row(Connection& db, const std::string& meeting_id, const std::string& title,
                                           const std::optional<std::string>& folder_path);
  // The final row written by finalisation on the caller's transaction. A generated or placeholder title gives way
  // to a real one; a stored folder path stays; status and updated_at take the new values.
  static util::Status upsert_finalized_row(Connection& conn, const std::string& meeting_id,
                                           const std::optional<std::string>& title,
                                           const std::optional<std::string>& folder_path, const std::string& status);
  // Sets the title only while it still equals `expected_title` (a rename in between is kept); answers the rows
  // changed (0 or 1). `updated_at` is left alone unless `stamp` asks for it (a rename the user should see as a
  // change of the meeting).
  enum class TitleStamp { Keep, Touch };
  static util::Result<std::int64_t> replace_title_if_unchanged(Connection& db, const std::string& meeting_id,
                                                               const std::string& new_title,
                                                               const std::string& expected_title,
                                                               TitleStamp stamp = TitleStamp::Keep);
  // Stamps the first dismissal of the transcript-gap notice; later calls keep it. 0 when no such meeting.
  static util::Result<std::int64_t> dismiss_transcript_gap(Connection& db, const std::string& meeting_id);
  // Stamps the first dismissal of the interrupted-recording notice (one statement); later calls keep it. 0 when
  // no such meeting.
  static util::Result<std::int64_t> dismiss_interrupted_notice(Connection& db, const std::string& meeting_id);

  static util::Result<std::map<std::string, double>> get_meeting_durations(Connection& db);
  static util::Result<std::vector<MeetingFolder>> recording_rows(Connection& db);
  static util::Result<std::vector<MeetingTitle>> interrupted_titles(Connection& db);
  static util::Result<std::vector<MeetingFolder>> interrupted_rows(Connection& db, std::int64_t limit);

  // The same operations on the shared pool (one lent connection per call).
  static util::Result<std::vector<MeetingModel>> get_meetings(const Pool& pool);
  static util::Result<std::vector<MeetingModel>> get_meetings_page(const Pool& pool, std::int64_t limit,
                                                                 std::int64_t offset);
  static util::Result<std::int64_t> count_meetings(const Pool& pool);
  static util::Result<std::vector<MeetingModel>> get_meetings_in(const Pool& pool,
                                                                 const std::vector<std::string>& meeting_ids);
  static util::Result<std::optional<MeetingDetails>> get_meeting(const Pool& pool, const std::string& meeting_id,
                                                                 WordList words = WordList::Parsed);
  static util::Result<std::optional<std::string>> get_meeting_folder_path(const Pool& pool,
                                                                          const std::string& meeting_id);
  static util::Result<std::optional<std::string>> get_meeting_title(const Pool& pool, const std::string& meeting_id);
  static util::Result<bool> delete_meeting(const Pool& pool, const std::string& meeting_id);
  static util::Result<bool> update_meeting_title(const Pool& pool, const std::string& meeting_id,
                                                 const std::string& new_title);
  static util::Result<bool> set_status(const Pool& pool, const std::string& meeting_id, const std::string& status);
  static util::Result<bool> mark_audio_purged(const Pool& pool, const std::string& meeting_id);
  static util::Status set_folder_path(const Pool& pool, const std::string& meeting_id, const std::string& folder_path);
  static util::Status insert_recording_row(const Pool& pool, const std::string& meeting_id, const std::string& title,
                                           const std::optional<std::string>& folder_path);
  static util::Result<std::int64_t> replace_title_if_unchanged(const Pool& pool, const std::string& meeting_id,
                                                               const std::string& new_title,
                                                               const std::string& expected_title,
                                                               TitleStamp stamp = TitleStamp::Keep);
  static util::Result<std::int64_t> dismiss_transcript_gap(const Pool& pool, const std::string& meeting_id);
  static util::Result<std::int64_t> dismiss_interrupted_notice(const Pool& pool, const std::string& meeting_id);
  static util::Result<std::map<std::string, double>> get_meeting_durations(const Pool& pool);
  static util::Result<std::vector<MeetingFolder>> recording_rows(const Pool& pool);
  static util::Result<std::vector<MeetingTitle>> interrupted_titles(const Pool& pool);
  static util::Result<std::vector<MeetingFolder>> interrupted_rows(const Pool& pool, std::int64_t limit);
};

// "[Recording] YYYY-MM-DD HH:MM" of the current UTC time.
std::string placeholder_title_now();

}  // namespace corvane::database
