// How a transcript's segments become rows: the INSERT of many rows at once (a statement per thousand rows, bound
// in place, under a savepoint when it takes more than one), the values a row stores for a segment, and the
// speaker labels rows take over from the rows they replace. The repository keeps the transactions and the SQL
// of everything else.
//
// Blocking calls on the caller's connection; one connection, one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/repository_sql.h"
#include "database/row_speaker_carry.h"
#include "database/transcripts_repository.h"

namespace corvane::database {

// The speaker labels each new row takes, in the rows' order; null when the rows take none.
using RowSpeakerList = const std::vector<std::optional<RowSpeakers>>*;

// A sequence number above the signed 64-bit range counts as none.
std::optional<std::int64_t> stored_sequence(const TranscriptSegment& s);

// Inserts every row of `segments` for the meeting, in their order (their rowids follow it): all of them or, on a
// failure, none. `speakers` gives each row's carried labels, or null.
util::Status insert_rows(Connection& conn, const std::string& meeting_id,
                         const std::vector<const TranscriptSegment*>& segments, TranscriptsRepository::RowForm form,
                         RowSpeakerList speakers);

}  // namespace corvane::database
