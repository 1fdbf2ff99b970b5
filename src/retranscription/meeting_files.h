// What a retranscription writes into the meeting folder once the rows are saved: `transcripts.json`,
// `transcripts.txt` (headed by the meeting's title and creation time) and its entries in `metadata.json`.
//
// - `write_retranscription_files` is the whole step: the "saving" 80 % report "Writing transcript files...",
//   the header from the meeting's row (no row, or a failed read with the warning "Failed to resolve
//   retranscription transcript header from meeting {}: {}": the fallback header), then the three files. The rows
//   are saved by then, so a failed file does not fail the run: the meeting is marked for the files to be written
//   again from its rows (audio/common/folder_copy.h) and the words for the result are answered ("Saved; the
//   meeting folder's copy could not be written: the disk is full"). Written whole, it also writes what an earlier
//   failure left marked.
// - `write_retranscription_artifacts` writes the three files in order; each failure is a warning ("Failed to
//   write transcripts.json: {}", "Failed to write transcripts.txt: {}", "Failed to update metadata.json: {}") and
//   the next file is still written; the first failure is the answer.
// - `write_retranscription_metadata` is a read-modify-write of `metadata.json` under the folder's metadata lock
//   (the one every writer of the file takes). No file: a new object of eleven keys ("version" "1.0",
//   "source" "retranscription", the meeting id, now as "created_at", "completed_at" and "retranscribed_at", the
//   provider, the duration (null when not finite), the audio file name, "transcript_file" "transcripts.json",
//   "status" "completed"). An object: "retranscribed_at", "retranscribed_with_provider", "status" and
//   "transcript_file" set, "transcript_gaps" removed, every other key kept. Any other JSON value is written back
//   as it was. The document is generic, so every object comes out with sorted keys, pretty. A file that cannot
//   be read or parsed is the error and is left alone.
// - `fallback_retranscription_txt_header`: "meeting_name" of `metadata.json` when it is not blank (as stored),
//   else the folder's own name when it is valid text and not blank, else "Untitled Meeting"; "created_at" of the
//   metadata when not blank, else now. Never fails.
//
// Blocking file and database I/O (callers run it on a worker thread); the metadata lock is the only lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"
#include "database/transcript_segment.h"
#include "import/batch_stages.h"
#include "util/result.h"

namespace corvane::retranscription {

inline constexpr std::string_view UNTITLED_MEETING = "Untitled Meeting";

struct TranscriptHeader {
  std::string title;
  std::string created_at;  // normally RFC 3339

  bool operator==(const TranscriptHeader&) const = default;
};

// What the files step needs to know of the run.
struct RetranscribedFiles {
  std::filesystem::path folder;
  std::string meeting_id;
  std::string audio_file;  // the decoded file's name
  std::string provider;    // the provider's canonical id
  double duration_seconds = 0.0;
};

std::optional<std::string> write_retranscription_files(const database::Pool& pool, const RetranscribedFiles& files,
                                                       const std::vector<database::TranscriptSegment>& rows,
                                                       const import::ProgressEmitter& emit);

util::Status write_retranscription_artifacts(const RetranscribedFiles& files, const TranscriptHeader& header,
                                             const std::vector<database::TranscriptSegment>& rows);

util::Status write_retranscription_metadata(const RetranscribedFiles& files);

TranscriptHeader fallback_retranscription_txt_header(const std::filesystem::path& folder);

// The meeting row's title and creation time (RFC 3339, UTC); none when there is no such row.
util::Result<std::optional<TranscriptHeader>> meeting_row_header(const database::Pool& pool,
                                                                 const std::string& meeting_id);

}  // namespace corvane::retranscription
