// The speaker labels of a meeting's transcript rows, found again for the rows that replace them when the whole
// transcript is saved anew. A save gives every row a fresh id, so a row is known by its own identity in the
// save instead: its sequence number when the new segment has one that a labelled row carried, else its exact
// time span (start and end both present and equal). The labels are the row's detected speaker (what the last
// diarization said) and its assigned speaker (a person's choice: a merge, a manual speaker, a reassignment); a
// segment that no labelled row matches gets neither.
//
// Reading is one query inside the caller's transaction, over the labelled rows only, so a meeting that was never
// diarized costs one index lookup. Plain values afterwards; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "database/sqlite.h"
#include "database/transcript_segment.h"
#include "util/result.h"

namespace corvane::database {

struct RowSpeakers {
  std::optional<std::int64_t> detected;
  std::optional<std::int64_t> assigned;

  bool operator==(const RowSpeakers&) const = default;
};

class CarriedRowSpeakers {
 public:
  // The meeting's rows that carry a detected or an assigned speaker; where several share a sequence number or
  // a span, the first stored wins.
  static util::Result<CarriedRowSpeakers> read(Connection& conn, const std::string& meeting_id);

  bool empty() const { return by_sequence_.empty() && by_span_.empty(); }

  // The labels the segment's row takes over, or none.
  std::optional<RowSpeakers> for_segment(const TranscriptSegment& segment) const;

 private:
  std::map<std::int64_t, RowSpeakers> by_sequence_;
  std::map<std::pair<double, double>, RowSpeakers> by_span_;
};

}  // namespace corvane::database
