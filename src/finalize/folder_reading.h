// The small readings that finalisation, the launch reconcile and the audio rebuild share: the two readers of a
// meeting folder (`metadata.json`, `transcripts.json`) with their one retry, the tests on the metadata (status,
// tombstone), the readable title of an automatically named meeting, the verdict on a transcript line against
// the rows already stored, the live-session test and the analytics event of a transcript rescue.
//
// Nothing here writes to the folder or the database. The readers do blocking file I/O on the calling thread and
// pause 100 ms before their one retry (the pause is a parameter so that tests need not sleep):
//   - `read_metadata`: a missing file is `absent` at once; any other read failure is retried once and then
//     `unreadable` "read <path>: <error>"; text that is not JSON is `unreadable` "parse <path>: <error>" (no retry).
//   - `read_segments`: a missing file is an empty list; a file that does not parse is an error at once; any other
//     read failure is retried once and the second answer stands.
// The live-session test reads the session owner's phase word without a lock and its active meeting id under that
// cell's short lock; it may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "audio/session/session_owner.h"
#include "database/sqlite.h"
#include "database/transcripts_repository.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::finalize {

using TranscriptSegment = database::TranscriptSegment;

// The pause before a reader's one retry.
using RetryPause = std::function<void(std::chrono::milliseconds)>;
inline constexpr std::chrono::milliseconds READ_RETRY_PAUSE{100};
// Sleeps the calling thread.
void sleep_pause(std::chrono::milliseconds pause);

// True for an existing directory (links followed); false for a file, a missing path or one that cannot be examined.
bool is_existing_directory(const std::filesystem::path& path);

// ---- metadata.json ---------------------------------------------------------------------------------------------

struct MetadataPresent {
  util::OrderedJson value;
};
struct MetadataAbsent {};
struct MetadataUnreadable {
  std::string reason;
};
using MetadataRead = std::variant<MetadataPresent, MetadataAbsent, MetadataUnreadable>;

MetadataRead read_metadata(const std::filesystem::path& folder, const RetryPause& pause = sleep_pause);

// The metadata document, when it was read.
const util::OrderedJson* present_metadata(const MetadataRead& read);
// A top-level object with the key "deleted_at", whatever its value (null included): the user deleted the meeting
// and chose to keep its folder.
bool has_tombstone(const util::OrderedJson& metadata);
bool is_tombstoned(const MetadataRead& read);

// "interrupted" when "status" is "recording" or "/truth/seal_pending" is the boolean true; "error" when "status"
// is "error"; else "completed". Wrong types and non-objects count as absent keys.
std::string_view status_from(const util::OrderedJson& metadata);

// ---- transcripts.json ------------------------------------------------------------------------------------------

util::Result<std::vector<TranscriptSegment>> read_segments(const std::filesystem::path& folder,
                                                           const RetryPause& pause = sleep_pause);

// ---- Titles ----------------------------------------------------------------------------------------------------

// "New Meeting · 9:07 AM" for the two automatic names "Meeting 04_03_25_09_07_00" and
// "Meeting 2025-03-04_09-07-00"; none for any other name or an hour above 23 or a minute above 59.
std::optional<std::string> default_display_title(std::string_view name);
// The display form of an automatic name, else the name unchanged.
std::string display_title(std::string name);

// ---- Transcript lines against stored rows ----------------------------------------------------------------------

enum class RecoverLine : std::uint8_t { Present = 0, Missing = 1, Unproven = 2 };

struct StoredSpan {
  double start = 0;
  double end = 0;
};

// Present: its sequence id is stored, or stored spans cover at least half of its own span. Missing: less is
// covered and every stored row is timed. Unproven otherwise (no usable span of its own, or some row untimed).
RecoverLine classify_recover_line(const TranscriptSegment& segment, const std::vector<std::int64_t>& stored_ids,
                                  const std::vector<StoredSpan>& stored_spans, bool every_row_timed);

// The length of the union of `spans` clipped to [start, end).
double covered_length(double start, double end, std::vector<StoredSpan> spans);

struct Classified {
  std::size_t stored_rows = 0;
  std::vector<std::pair<RecoverLine, TranscriptSegment>> lines;  // input order
};
// Classifies every segment against the meeting's stored rows, on the caller's connection or transaction.
util::Result<Classified> classify_against_rows(database::Connection& conn, const std::string& meeting_id,
                                               std::vector<TranscriptSegment> segments);

// ---- The running recording ------------------------------------------------------------------------------------

// True while `owner` is Starting, Recording, Stopping or Poisoned, or Settling before its deadline, and its active
// meeting id is exactly `meeting_id`.
bool live_session_holds(audio::session::SessionOwner& owner, std::string_view meeting_id,
                        audio::session::Instant now);
// The same on the process-wide session owner at now.
bool live_session_holds(std::string_view meeting_id);

// True in the same phases, whatever the meeting: a recording holds the machine and the rebuild waits.
bool rebuild_must_wait(const audio::session::SessionOwner& owner, audio::session::Instant now);
bool rebuild_must_wait();

// ---- Analytics -------------------------------------------------------------------------------------------------

// Sends "stop_save_transcript_rescue" with the counts of one transcript save; never fails.
void emit_rescue(std::uint64_t store_count, std::uint64_t disk_count, std::uint64_t merged_count,
                 bool disk_read_failed);

}  // namespace corvane::finalize
