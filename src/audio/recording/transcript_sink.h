// The live transcript of a running recording and the sink that keeps the folder's transcript files in step.
//
// The recording holds one `SegmentList` (its live segments behind one poisonable mutex). Every transcript update
// goes through `TranscriptSink::upsert`: the segment replaces the one with the same sequence id in place, or is
// appended, and then both files (`transcripts.json`, then `transcripts.txt`) are rewritten from the whole list
// while the lock is still held, so two updates never interleave and both files always show one state of the list.
// A sink made before the folder existed (no folder) only updates the list. The list only grows or has elements
// replaced.
//
// Failures of the incremental writes are logged as warnings and retried with the next upsert; a poisoned list
// (a holder failed while holding it) makes upserts drop their segment with an error line, copies empty, and the
// locked writes fail with "Failed to lock transcript segments".
//
// The sink is a small value: copies share the list. Upserts block for the two durable writes; the final write
// without audio saving runs on the blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/recording/transcript_files.h"
#include "shell/runtime.h"
#include "util/poisonable_mutex.h"
#include "util/result.h"

namespace corvane::audio::recording {

// The live segments, and beside them each one's rendered form in `transcripts.json` (empty until rendered, cleared
// when the segment is replaced), so an upsert serialises only what changed.
struct LiveSegments {
  std::vector<TranscriptSegment> items;
  std::vector<std::string> blocks;
};
using SegmentList = util::PoisonableMutex<LiveSegments>;

inline constexpr std::string_view LOCK_FAILED = "Failed to lock transcript segments";

// A copy of the list; empty when the lock is poisoned.
std::vector<TranscriptSegment> get_transcript_segments(SegmentList& segments);

struct TranscriptSink {
  std::optional<std::filesystem::path> folder;
  std::optional<std::string> meeting_name;
  std::optional<std::string> created_at;
  std::shared_ptr<SegmentList> segments = std::make_shared<SegmentList>();

  using Operation =
      std::function<util::Status(const std::filesystem::path&, const std::vector<TranscriptSegment>&)>;

  // Store or replace by sequence id, then rewrite both files (with a folder). Failures are logged.
  void upsert(TranscriptSegment segment) const;

  // `transcripts.txt` from live segments: title the meeting name (else "Untitled Meeting"), date `created_at` in
  // local time (kept as given when it is not RFC 3339; now when absent). Nothing for no segments. Error:
  // "Failed to write transcripts.txt: <e>".
  util::Status write_txt(const std::filesystem::path& folder, const std::vector<TranscriptSegment>& segments) const;

  // Runs `operation` on the folder and the whole list while holding the list's lock.
  util::Status write_locked(const std::filesystem::path& folder, const Operation& operation) const;

  // The writers as operations for write_locked.
  Operation json_writer() const;
  Operation txt_writer() const;
};

// The final write with audio saving on: `transcripts.json` from the whole list (also when empty), checked to
// exist, then `transcripts.txt` (a failure is only a warning). No folder: success at once. Errors: "Failed to save
// transcripts: <e>", "Transcript file verification failed".
util::Status write_final_transcripts(const TranscriptSink& sink);

// The final write with audio saving off, on the blocking pool: JSON, then text when that worked; no check. A
// worker that fails: "the final transcript write task failed: <what>".
shell::Task<util::Status> write_final_transcripts_off_runtime(shell::Runtime& runtime, TranscriptSink sink,
                                                              std::filesystem::path folder);

}  // namespace corvane::audio::recording
