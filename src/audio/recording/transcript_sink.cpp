/*
 * Keeps the live segment list and mirrors it into the meeting folder's two files. An upsert
 * changes the list and writes both files under one lock, reusing the rendered blocks stored beside
 * the segments. The final writes go through write_locked with an operation for each file, taking
 * the lock separately for each. In every path here the JSON result comes first and a failed text
 * file is no more than a warning.
 */
#include "audio/recording/transcript_sink.h"

#include <exception>
#include <system_error>

#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::audio::recording {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "corvane::audio::transcript_sink";

}  // namespace

std::vector<TranscriptSegment> get_transcript_segments(SegmentList& segments) {
  auto guard = segments.lock();
  if (guard.poisoned()) return {};
  return guard->items;
}

// The lock is held through both file writes, so readers of the list wait for the disk too. The
// method is const because it changes the shared list, not the sink.
void TranscriptSink::upsert(TranscriptSegment segment) const {
  auto guard = segments->lock();
  if (guard.poisoned()) {
    CZ_ERROR("Failed to lock transcript segments for adding segment {}: {}", segment.id, LOCK_FAILED);
    return;
  }
  auto& list = guard->items;
  auto found = std::find_if(list.begin(), list.end(),
                            [&](const TranscriptSegment& s) { return s.sequence_id == segment.sequence_id; });
  if (found != list.end()) {
    *found = std::move(segment);
    const auto index = static_cast<std::size_t>(found - list.begin());
    // The block list can be shorter than the segment list, since blocks are only added by a JSON
    // write: a sink without a folder may hold 5 segments and 0 blocks. A segment past the end has
    // no block to clear and is rendered at the next write.
    if (index < guard->blocks.size()) guard->blocks[index].clear();
    CZ_DEBUG("Updated transcript segment {} (seq: {}) - total segments: {}", found->id, found->sequence_id,
             list.size());
  } else {
    list.push_back(std::move(segment));
    CZ_DEBUG("Added new transcript segment {} (seq: {}) - total segments: {}", list.back().id,
             list.back().sequence_id, list.size());
  }
  if (!folder) return;
  // A JSON failure does not return, so the text file is still attempted.
  if (auto json = write_transcripts_json_with(*folder, list, &guard->blocks); !json) {
    CZ_WARN("Failed to write incremental transcript update: {}", util::redact_paths_in_text(json.error()));
  }
  if (auto txt = write_txt(*folder, list); !txt) {
    CZ_WARN("Failed to write incremental transcript txt: {}", util::redact_paths_in_text(txt.error()));
  }
}

util::Status TranscriptSink::write_txt(const fs::path& target, const std::vector<TranscriptSegment>& list) const {
  if (list.empty()) return util::ok();
  std::vector<TextLine> lines;
  lines.reserve(list.size());
  for (const auto& s : list) lines.push_back({whole_seconds(s.audio_start_time), s.text});
  const std::optional<std::string_view> created =
      created_at ? std::optional<std::string_view>(*created_at) : std::nullopt;
  // The title may be a view of a temporary string from value_or, which lives until this statement
  // ends; transcript_text copies it before that.
  const std::string text =
      transcript_text(meeting_name.value_or("Untitled Meeting"), transcript_date(created, true), lines);
  if (auto written = util::durable_atomic_write(target / TRANSCRIPTS_TXT, ".transcripts.txt.tmp", text); !written) {
    return util::fail("Failed to write transcripts.txt: " + written.error());
  }
  CZ_DEBUG("Wrote transcripts.txt with {} segments", list.size());
  return util::ok();
}

// The operation runs with the lock held, so it must work on the list it is given and not lock the
// list again.
util::Status TranscriptSink::write_locked(const fs::path& target, const Operation& operation) const {
  auto guard = segments->lock();
  if (guard.poisoned()) return util::fail(std::string(LOCK_FAILED));
  return operation(target, guard->items);
}

TranscriptSink::Operation TranscriptSink::json_writer() const {
  return [](const fs::path& target, const std::vector<TranscriptSegment>& list) {
    // No block list is passed, so the final write renders each segment anew instead of relying on
    // the cached blocks.
    return write_transcripts_json_with(target, list);
  };
}

TranscriptSink::Operation TranscriptSink::txt_writer() const {
  // The captured copy of the sink lets the operation outlive the sink it came from while still
  // using the same list.
  return [sink = *this](const fs::path& target, const std::vector<TranscriptSegment>& list) {
    return sink.write_txt(target, list);
  };
}

util::Status write_final_transcripts(const TranscriptSink& sink) {
  if (!sink.folder) return util::ok();
  const fs::path& folder = *sink.folder;
  if (auto json = sink.write_locked(folder, sink.json_writer()); !json) {
    CZ_ERROR("Failed to write final transcripts: {}", util::redact_paths_in_text(json.error()));
    return util::fail("Failed to save transcripts: " + json.error());
  }
  std::error_code ec;
  // With the error code form, a failed check does not throw but reads as a missing file and ends
  // in the verification error.
  if (!fs::exists(folder / TRANSCRIPTS_JSON, ec)) {
    CZ_ERROR("Transcript file was not created at: {}", util::redact_path(folder / TRANSCRIPTS_JSON));
    return util::fail("Transcript file verification failed");
  }
  CZ_INFO("Transcripts saved and verified at: {}", util::redact_path(folder / TRANSCRIPTS_JSON));
  if (auto txt = sink.write_locked(folder, sink.txt_writer()); !txt) {
    CZ_WARN("Failed to write final transcripts.txt: {}", util::redact_paths_in_text(txt.error()));
  }
  return util::ok();
}

// The sink and folder are taken by value because the work runs on another thread and must not
// depend on the caller's objects. The folder argument is the target; the sink's own folder is not
// consulted.
shell::Task<util::Status> write_final_transcripts_off_runtime(shell::Runtime& runtime, TranscriptSink sink,
                                                              fs::path folder) {
  auto work = [sink = std::move(sink), folder = std::move(folder)]() -> util::Status {
    auto json = sink.write_locked(folder, sink.json_writer());
    if (json) {
      if (auto txt = sink.write_locked(folder, sink.txt_writer()); !txt) {
        CZ_WARN("Failed to write final transcripts.txt: {}", util::redact_paths_in_text(txt.error()));
      }
    }
    // The status is that of the JSON write alone.
    return json;
  };
  // Covers both a failed spawn and an exception rethrown by the await, so the caller gets a status
  // in either case.
  try {
    auto pending = runtime.spawn_blocking(std::move(work));
    co_return co_await std::move(pending);
  } catch (const std::exception& e) {
    co_return util::fail(std::string("the final transcript write task failed: ") + e.what());
  }
}

}  // namespace corvane::audio::recording
