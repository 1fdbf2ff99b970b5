// The transcript segments of meetings in the `transcripts` table: saving a meeting's whole transcript, adding only
// the segments the table lacks (finalisation and crash recovery), editing texts and speakers, assigning a meeting
// speaker to one segment, and the two searches (the interface's, which also matches speaker names, and the
// gateway's paged, literal one).
//
// Every operation is blocking (callers run it on a worker thread) and comes in two forms: on the shared pool, which
// lends one connection for the call, and on a connection the caller holds. Operations named for `conn` run
// inside the caller's transaction, which the caller ends.
#pragma once



#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/meetings_repository.h"
#include "database/transcript_segment.h"
#include "database/transcript_search_index.h"
#include "util/json.h"

namespace corvane::database {

// One hit of a search. As JSON: "id", "title", "matchContext", "timestamp", "audioStartTime" (left out when absent).
struct TranscriptSearchResult {
  std::string id;
  std::string title;
  std::string match_context;
  std::string timestamp;
  std::optional<double> audio_start_time;

  bool operator==(const TranscriptSearchResult&) const = default;
};
util::OrderedJson to_json(const TranscriptSearchResult& result);

// The user's names for the microphone ("mic") and system-audio ("system") speaker of one meeting.
struct ChannelLabelOverrides {
  std::optional<std::string> host_label;
  std::optional<std::string> guest_label;
};

// Asks whether a meeting was deleted moments ago, so that a late save does not bring it back. The recording
// session installs its check at start-up; until then no meeting counts as deleted.
using DeletedMeetingCheck = std::function<bool(const std::string& meeting_id)>;
void set_deleted_meeting_check(DeletedMeetingCheck check);

class TranscriptsRepository {
 public:
  // Replaces the meeting's rows with `segments` (an empty list keeps the stored rows), creating or updating the
  // meeting row first, all in one transaction. Each new row takes over the detected and assigned speaker of the
  // stored row it matches by sequence number or time span (row_speaker_carry.h). Answers the meeting id used: a
  // blank id is replaced by a fresh "meeting-<uuid>"; a meeting marked deleted is left alone and its id answered.
  static util::Result<std::string> save_transcript(Connection& db, const std::string& meeting_id, const std::string& title,
                                                   const std::vector<TranscriptSegment>& segments,
                                                   const std::optional<std::string>& folder_path);

  // One new row "transcript-<uuid>" for the segment.
  static util::Status insert_segment_row(Connection& conn, const std::string& meeting_id,
                                         const TranscriptSegment& segment);

  // How insert_segment_rows names and fills its rows: `Fresh` gives every row a new "transcript-<uuid>" id and
  // stores any word list given; `Kept` (import and retranscription, whose records already carry their ids) keeps
  // each record's id and stores NULL in place of an empty word list.
  enum class RowForm { Fresh, Kept };

  // One new row per segment, in the given order, through statements of up to a thousand rows each (see the
  // implementation for why); every row or none is stored.
  static util::Status insert_segment_rows(Connection& conn, const std::string& meeting_id,
                                          const std::vector<const TranscriptSegment*>& segments,
                                          RowForm form = RowForm::Fresh);

  // Adds the segments whose sequence number the meeting's rows lack (each number once). A meeting without rows
  // takes every segment; one whose rows carry no sequence number at all takes none. Answers the count inserted.
  static util::Result<std::int64_t> insert_missing_segments(Connection& conn, const std::string& meeting_id,
                                                            const std::vector<TranscriptSegment>& segments);

  // Inserts segments already chosen by the caller, keeping only the first of several with one sequence number.
  static util::Result<std::int64_t> insert_recovered_segments(Connection& conn, const std::string& meeting_id,
                                                              const std::vector<TranscriptSegment>& segments);

  // The interface's search. The query's own % and _ act as wildcards; matching is case-insensitive for ASCII
  // letters only. With `include_speakers`, speaker labels (diarized speakers, profiles, and the Host/Guest names of
  // the channels) match too. Text matches come first, in the order the rows were stored, then speaker and
  // channel matches.
  //
  // Both searches take their text candidates from the transcript search index when the query leaves three
  // literal characters; `lookup` = scan forces the row-by-row form, whose answer is the same byte for byte.
  // Indexed, the channel labels are matched first (each meeting's metadata.json is read again only when it
  // changed, and only for a meeting with channel rows; the check of the kept labels runs on a worker while the
  // text matches), and only for the meetings whose label matches are the first starts and the smallest timestamp
  // read, as first entries of partial indexes; scan groups every row of the store by meeting first.
  static util::Result<std::vector<TranscriptSearchResult>> search_transcripts(
      Connection& db, const std::string& query, const std::filesystem::path& recordings_root, bool include_speakers,
      TextMatchLookup lookup = TextMatchLookup::indexed);

  // The gateway's search: the query is matched literally, ordered by start time then segment id, one page.
  // Indexed, a page of a common term walks the rows in that order and stops at the page's end; a rare term's
  // page tests the index's candidates (`page_lookup` tells which).
  static util::Result<std::vector<TranscriptSearchResult>> search_transcripts_page(
      Connection& db, const std::string& query, std::int64_t limit, std::int64_t offset,
      TextMatchLookup lookup = TextMatchLookup::indexed);

  // The same page among the segments of the meetings named in `meeting_ids` only: the filter is part of the
  // statement (the ids bound as one JSON array), so it applies before the page is cut and segments of other
  // meetings neither fill nor shift a page. An empty list matches nothing.
  static util::Result<std::vector<TranscriptSearchResult>> search_transcripts_page_within(
      Connection& db, const std::string& query, const std::vector<std::string>& meeting_ids, std::int64_t limit,
      std::int64_t offset);

  // The form search_transcripts_page takes for this page (scan for `lookup` = scan).
  static util::Result<PageLookup> page_lookup(Connection& db, const std::string& query, std::int64_t limit,
                                              std::int64_t offset, TextMatchLookup lookup = TextMatchLookup::indexed);

  static util::Result<std::int64_t> update_transcript_texts(
      Connection& db, const std::string& meeting_id, const std::vector<std::pair<std::string, std::string>>& edits);
  static util::Result<std::int64_t> update_transcript_speakers(
      Connection& db, const std::string& meeting_id, const std::vector<std::pair<std::string, std::string>>& edits);

  // Sets (or clears, with none) the user-chosen meeting speaker of one segment of the meeting; answers the number
  // of rows changed (0 when the meeting has no such segment).
  static util::Result<std::int64_t> update_assigned_speaker(Connection& db, const std::string& meeting_id, const std::string& segment_id,
                                              std::optional<std::int64_t> meeting_speaker_id);

  // The same operations on the shared pool (one lent connection per call).
  static util::Result<std::string> save_transcript(const Pool& pool, const std::string& meeting_id,
                                                   const std::string& title,
                                                   const std::vector<TranscriptSegment>& segments,
                                                   const std::optional<std::string>& folder_path);
  static util::Result<std::vector<TranscriptSearchResult>> search_transcripts(
      const Pool& pool, const std::string& query, const std::filesystem::path& recordings_root, bool include_speakers,
      TextMatchLookup lookup = TextMatchLookup::indexed);
  static util::Result<std::vector<TranscriptSearchResult>> search_transcripts_page(
      const Pool& pool, const std::string& query, std::int64_t limit, std::int64_t offset,
      TextMatchLookup lookup = TextMatchLookup::indexed);
  static util::Result<std::vector<TranscriptSearchResult>> search_transcripts_page_within(
      const Pool& pool, const std::string& query, const std::vector<std::string>& meeting_ids, std::int64_t limit,
      std::int64_t offset);
  static util::Result<std::int64_t> update_assigned_speaker(const Pool& pool, const std::string& meeting_id,
                                              const std::string& segment_id,
                                              std::optional<std::int64_t> meeting_speaker_id);
  static util::Result<std::int64_t> update_transcript_texts(
      const Pool& pool, const std::string& meeting_id, const std::vector<std::pair<std::string, std::string>>& edits);
  static util::Result<std::int64_t> update_transcript_speakers(
      const Pool& pool, const std::string& meeting_id, const std::vector<std::pair<std::string, std::string>>& edits);
};

// The snippet shown for a match: up to 100 characters either side of the first case-insensitive occurrence of
// `query`, with "..." where text was cut; the first 200 characters when there is no occurrence.
std::string get_match_context(std::string_view text, std::string_view query);

// `host_label` and `guest_label` of `<folder>/metadata.json`, trimmed, when they are non-blank strings. Never
// fails: a missing, unreadable or unparsable file gives no overrides.
ChannelLabelOverrides read_channel_label_overrides(const std::filesystem::path& folder);

// The LIKE pattern of the gateway search: "%" + the lower-cased query with \, % and _ escaped by "\" + "%".
std::string escaped_like_pattern(std::string_view query);

}  // namespace corvane::database
