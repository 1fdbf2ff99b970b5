// Stores one diarization of a meeting in the database, and reads back the transcript rows that row planning works
// on.
//
// persist_diarization writes, in ONE immediate transaction (all or nothing):
//   - the meeting's engine speakers (`meeting_speakers` rows with a `source_cluster_key`) are replaced by the
//     planned speakers; a planned speaker whose key was stored before gets that row's id back, so hand
//     assignments to it stay valid, and keeps that row's `created_at` and `updated_at` when nothing else of it
//     changed (so the review key of a confirmed roster does not move); speakers made by a person (no key) are
//     never touched;
//   - every row's `detected_meeting_speaker_id` is cleared, then set from its plan: a plan of one span updates the
//     row in place (id, text, times and hand assignment kept; `words` rewritten only when the span has a word with
//     text); a plan of several spans replaces the row by child rows "<id>#c<ordinal, at least four digits>", each
//     with the parent's timestamp, duration and speaker label, times from its own words (else the parent's);
//     an empty plan is skipped with a warning;
//   - hand assignments (`assigned_meeting_speaker_id`) that point at a speaker the meeting no longer has are
//     cleared.
// Children of a split row take the parent's hand assignment only when `carry_assignments` names the parent row
// (re-attribution names every assigned row, a diarization run none); the value passed on is the parent's
// assignment as stored when the transaction runs, so one set or cleared since the caller's read is not undone.
// The parent rows are read inside the transaction too, and the transaction is taken immediate: a concurrent
// writer of the meeting waits for it (or it for the writer, up to the busy time-out) and nothing is written back
// from values read before it began.
//
// Errors (the transaction rolled back, the database as it was): "meeting {} no longer exists; refusing to persist
// orphaned diarization", "plan referenced unknown local speaker {} for meeting {}", "row-rewrite parent {} absent
// for meeting {}", or the database's own text (two planned speakers with one key break the meeting's unique key
// index). After the commit it logs "[diarization-persist] meeting={} attributed={}/{} orphan_clusters={}".
//
// load_transcript_rows_with_words reads the meeting's rows, with a start time first (by start, then id), then
// those without (by id), each with its text and its stored words; a malformed `words` column gives no words and a
// warning, never an error.
//
// Everything here is blocking (callers run it on a worker thread); any number of calls may run at once, the
// database orders their writes. The pure helpers are safe on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "database/pool.h"
#include "database/transcript_segment.h"
#include "diarization/models.h"
#include "diarization/row_plan.h"
#include "speech/types.h"
#include "util/result.h"

namespace corvane::diarization::service {

// Local speaker id of a plan to the `meeting_speakers` id the speaker was stored under.
using SpeakerIdMap = std::map<std::uint64_t, std::int64_t>;
// Transcript row id to the meeting speaker it is assigned to by hand.
using CarriedAssignments = std::unordered_map<std::string, std::int64_t>;

util::Result<SpeakerIdMap> persist_diarization(const database::Pool& pool, const std::string& meeting_id,
                                               std::span<const PlannedMeetingSpeaker> planned_speakers,
                                               std::span<const RowSplitPlan> row_plans,
                                               std::span<const database::TranscriptSegment> segments,
                                               const CarriedAssignments& carry_assignments);

util::Result<std::vector<TranscriptRowWithWords>> load_transcript_rows_with_words(const database::Pool& pool,
                                                                                  const std::string& meeting_id);
// The same rows and order without text and words, for callers that bring the meeting's words themselves.
util::Result<std::vector<TranscriptRow>> load_transcript_rows(const database::Pool& pool,
                                                              const std::string& meeting_id);

// The `words` column form of a word list: compact JSON of every word (empty texts included); none when the list
// is empty or no word has text, which leaves a stored column as it is.
std::optional<std::string> words_json(std::span<const speech::WordTiming> words);
// The stored column read back: none gives no words; text that is not a word list gives no words and the warning
// "parse_words_json: malformed transcripts.words, dropping per-word timings for this row: {}".
std::vector<speech::WordTiming> parse_words_json(const std::optional<std::string>& text);

struct PreviewWindow {
  double start = 0.0;
  double end = 0.0;

  bool operator==(const PreviewWindow&) const = default;
};
// The speaker's longest segment with both times and end after start (the later one on equal lengths), cut to at
// most 5 seconds from its start; none without such a segment.
std::optional<PreviewWindow> compute_preview_window(std::string_view speaker_key,
                                                    std::span<const database::TranscriptSegment> segments);

}  // namespace corvane::diarization::service
