// The session cells: the small per-process bookkeeping of recordings that many areas read or write but that is
// not part of the session owner's phases. The id of the meeting being recorded (minted at start, strictly rising
// even within one millisecond or after the clock goes back), the meetings deleted while the process runs, the
// detection origin of a detection-started recording, the spans handed to live transcription and the count of
// chunks left untranscribed, and the lock of every rewrite of a meeting folder's `metadata.json`.
//
// One `Cells` lives in the process-wide session owner. No operation fails. Each cell has its own mutex, held only
// for its copy, swap or append; only `mint_meeting_id` holds two (last-minted, then active id).
// `with_metadata_write` holds the folder's metadata lock (audio/common/meeting_metadata_lock.h) across blocking
// file work: call it only where blocking is allowed and never while holding another cell's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/common/meeting_metadata_lock.h"
#include "audio/common/transcript_gap.h"

namespace corvane::audio::session {

inline constexpr std::string_view MEETING_ID_PREFIX = "meeting-";

class Cells {
 public:
  // "meeting-" + max(now_ms, last + 1); also becomes the active id.
  std::string mint_meeting_id(std::uint64_t now_ms);
  std::optional<std::string> active_meeting_id() const;
  void clear_active_meeting_id();
  // Clears the active id only when one is set and `predicate` holds for it.
  bool clear_active_meeting_id_when(const std::function<bool(const std::string&)>& predicate);

  void mark_deleted(const std::string& id);
  void unmark_deleted(const std::string& id);
  bool was_deleted(const std::string& id) const;

  void bind_detection_origin(std::optional<std::string> origin);
  std::optional<std::string> detection_origin() const;

  void note_dispatched_span(double start_s, double end_s);
  std::vector<common::DispatchedSpan> take_dispatched_spans();
  // Adds n, saturating.
  void note_incomplete_chunks(std::uint64_t n);
  std::uint64_t incomplete_chunks() const;
  void reset_incomplete_chunks();

  // Runs `operation` holding the metadata lock of `folder`.
  template <class F>
  auto with_metadata_write(const std::filesystem::path& folder, F&& operation) {
    return common::with_meeting_metadata_lock(folder, std::forward<F>(operation));
  }

 private:
  mutable std::mutex deleted_mutex_;
  std::set<std::string, std::less<>> deleted_;
  mutable std::mutex detection_mutex_;
  std::optional<std::string> detection_origin_;
  mutable std::mutex active_mutex_;
  std::optional<std::string> active_meeting_id_;
  std::mutex minted_mutex_;
  std::uint64_t last_minted_ = 0;
  mutable std::mutex incomplete_mutex_;
  std::uint64_t incomplete_chunks_ = 0;
  std::mutex spans_mutex_;
  std::vector<common::DispatchedSpan> dispatched_spans_;
};

}  // namespace corvane::audio::session
