// The meetings the interface reads: the meeting list, one meeting with its transcript, the transcript search and
// the usage statistics of the whole store. The bodies of the commands `api_get_meetings`, `api_get_meeting`,
// `api_search_transcripts` and `api_get_usage_stats` (the table entries are in api/commands.h).
//
// Nothing here writes to the database. Each body is blocking (the commands run it on the blocking pool) and keeps
// no state, so any number may run at once. Errors are the display texts of the SQL layer, with the prefixes the
// interface shows ("Failed to retrieve meeting: ", "Failed to search transcripts: "). Log lines say whether an
// auth token was given, never its value, and give the search query's length, never its text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "database/meetings_repository.h"
#include "database/models.h"
#include "database/pool.h"
#include "database/transcripts_repository.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::api {

using database::MeetingDetails;
using database::MeetingTranscript;
using database::TranscriptSearchResult;
using database::UsageStats;

// One entry of the meeting list.
struct Meeting {
  std::string id;
  std::string title;
  std::string created_at;                  // RFC 3339 UTC, "+00:00", fraction only when not zero
  std::optional<double> duration_seconds;  // end of the last transcribed speech
  std::optional<std::string> status;
  std::optional<std::string> interrupted_dismissed_at;  // as stored

  bool operator==(const Meeting&) const = default;
};
// {"id","title","created_at","duration_seconds","status","interrupted_dismissed_at"}, absent ones left out.
util::OrderedJson to_json(const Meeting& meeting);

// Every meeting, newest first, each with the largest `audio_end_time` of its transcript rows as its length. The
// lengths are one grouped query; when it fails the list comes without lengths (a warning is logged). Error: the
// meeting rows' read error, unchanged.
util::Result<std::vector<Meeting>> get_meetings(const database::Pool& pool, bool auth_token_given);

// The meeting and its transcript rows, read in one transaction (rows with a start time first, by start, then id).
// Errors: "Failed to retrieve meeting: " followed by the invalid-data text of a blank id, the not-found text
// (database::ROW_NOT_FOUND_TEXT) or the database error. The word lists come in their written form
// (`words_written`), ready for written_json.
util::Result<MeetingDetails> get_meeting(const database::Pool& pool, const std::string& meeting_id,
                                         bool auth_token_given);
// The meeting as the answer of `api_get_meeting`: to_json's compact form, written without building the tree.
util::JsonText written_json(const MeetingDetails& details);

// The hits for `query`: text matches, then diarized speaker names, then channel labels (the last two only while
// speaker identification is enabled and its settings read). The recordings root and the speaker identification
// settings are read at every call; a blank query answers no hits without touching the database. Error: "Failed to
// search transcripts: " and the text-match statement's error.
util::Result<std::vector<TranscriptSearchResult>> search_transcripts(const database::Pool& pool,
                                                                     shell::KvStores& stores,
                                                                     const std::string& query, bool auth_token_given);

// The five counters of the store (meetings, recorded seconds, meetings with transcript rows, transcript characters,
// completed summaries). Transcript rows count by their meeting id whether or not that meeting still exists.
// Error: the database error's text, unchanged.
util::Result<UsageStats> get_usage_stats(const database::Pool& pool);

}  // namespace corvane::api
