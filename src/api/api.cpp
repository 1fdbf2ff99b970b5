/*
 * Turns repository results into the forms the interface reads and puts each failure in the log
 * before returning it. Every function takes its pool from the caller. A meeting takes two steps:
 * get_meeting reads it with word lists already in written form, then written_json streams it into
 * text. The list and the search can lose an optional part, lengths or speaker matches, and still
 * succeed, while a failure of their main query ends the call.
 */
#include "api/api.h"

#include <map>

#include "config/recording_preferences.h"
#include "config/speaker_identification.h"
#include "util/log.h"
#include "util/utf8.h"

namespace corvane::api {
namespace {

constexpr std::string_view kLogTarget = "corvane::api::api";

}  // namespace

util::OrderedJson to_json(const Meeting& m) {
  util::OrderedJson j = util::OrderedJson::object();
  j["id"] = m.id;
  j["title"] = m.title;
  j["created_at"] = m.created_at;
  // An optional is tested for presence, not value: a length of 0.0 is written, an unknown one
  // leaves its key out.
  if (m.duration_seconds) j["duration_seconds"] = *m.duration_seconds;
  if (m.status) j["status"] = *m.status;
  if (m.interrupted_dismissed_at) j["interrupted_dismissed_at"] = *m.interrupted_dismissed_at;
  return j;
}

// Joins two separate reads by meeting id. A meeting without an entry in the lengths keeps an empty
// duration, and a length whose meeting is not in the list is ignored.
util::Result<std::vector<Meeting>> get_meetings(const database::Pool& pool, bool auth_token_given) {
  CZ_INFO("api_get_meetings called with auth_token(native) : {}", auth_token_given);
  auto rows = database::MeetingsRepository::get_meetings(pool);
  // The lengths are read whatever became of the rows, as one grouped query rather than one per meeting.
  auto durations = database::MeetingsRepository::get_meeting_durations(pool);
  if (!durations) {
    CZ_WARN("get_meeting_durations failed, durations unknown: {}", durations.error());
    // An empty map lets the lookup below run unchanged and find nothing; a failed result has no
    // map to search.
    durations = std::map<std::string, double>{};
  }
  if (!rows) {
    CZ_ERROR("Error getting meetings: {}", rows.error());
    return util::fail(rows.error());
  }
  CZ_INFO("Successfully got {} meetings", rows->size());
  std::vector<Meeting> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    // Filled by position, so the order must match Meeting's fields; the nullopt holds the place of
    // duration_seconds. The strings are moved out of the row, which is why the lookup uses m.id
    // and not row.id.
    Meeting m{std::move(row.id), std::move(row.title), database::format_rfc3339_utc(row.created_at.value),
              std::nullopt, std::move(row.status), std::move(row.interrupted_dismissed_at)};
    if (auto it = durations->find(m.id); it != durations->end()) m.duration_seconds = it->second;
    out.push_back(std::move(m));
  }
  return out;
}

util::Result<MeetingDetails> get_meeting(const database::Pool& pool, const std::string& meeting_id,
                                         bool auth_token_given) {
  CZ_INFO("api_get_meeting called(native) for meeting_id: {}, auth_token: {}", meeting_id, auth_token_given);
  // Read straight into the answer's form: the meeting is only ever written (see written_json).
  auto read = database::MeetingsRepository::get_meeting(pool, meeting_id,
                                                        database::MeetingsRepository::WordList::Written);
  // A failed read and a missing meeting both leave their text here, so they share one log line and
  // one prefix at the end.
  std::string error;
  if (!read) {
    error = std::move(read.error());
  } else if (!*read) {
    // A meeting that does not exist is a successful read holding an empty optional, so it has to
    // be turned into an error here.
    error = std::string(database::ROW_NOT_FOUND_TEXT);
  } else {
    CZ_INFO("Successfully retrieved meeting {}", meeting_id);
    // The first dereference opens the result, the second the optional; the details are moved out,
    // not copied.
    return std::move(**read);
  }
  CZ_ERROR("Error retrieving meeting {}: {}", meeting_id, error);
  return util::fail("Failed to retrieve meeting: " + error);
}

util::JsonText written_json(const MeetingDetails& details) {
  // Room for the meeting's own fields, to which each transcript row adds its estimate. The sum
  // only saves regrowth: if it is too low, the string grows and the text is still right.
  std::size_t size = 512;
  for (const auto& t : details.transcripts) size += database::written_size_estimate(t);
  std::string text;
  text.reserve(size);
  // The writer appends to text, so text may be moved out only after write_json has finished.
  util::CompactJsonWriter out(text);
  database::write_json(out, details);
  return util::JsonText(std::move(text));
}

util::Result<std::vector<TranscriptSearchResult>> search_transcripts(const database::Pool& pool,
                                                                     shell::KvStores& stores,
                                                                     const std::string& query, bool auth_token_given) {
  // Counts characters, not bytes, for the log: "né" is 2, though it takes 3 bytes in UTF-8.
  const std::size_t query_chars = util::utf8_scalar_count(query);
  CZ_INFO("api_search_transcripts called with query_chars: {}, auth_token: {}", query_chars, auth_token_given);
  // Both settings are read for every call, a blank query included; unreadable speaker settings only turn the
  // speaker matching off.
  const auto recordings_root = config::get_recordings_root(stores);
  auto speaker_settings = config::speaker_identification::get_speaker_identification_config();
  const bool match_speakers = speaker_settings && speaker_settings->enabled;
  // A blank query is a success with no hits, not an error, and returns before the pool is used.
  if (database::is_blank(query)) return std::vector<TranscriptSearchResult>{};

  auto hits = database::TranscriptsRepository::search_transcripts(pool, query, recordings_root, match_speakers);
  if (!hits) {
    CZ_ERROR("Error searching transcripts (query_chars={}): {}", query_chars, hits.error());
    return util::fail("Failed to search transcripts: " + hits.error());
  }
  CZ_INFO("Search completed successfully with {} results.", hits->size());
  return hits;
}

util::Result<UsageStats> get_usage_stats(const database::Pool& pool) {
  // The lambda brings both failures, no connection and a failed query, to the single log line
  // below. The lease lives until the lambda returns, so the connection stays held while the query
  // runs and is given up before logging.
  auto stats = [&]() -> util::Result<UsageStats> {
    auto lease = pool.acquire();
    if (!lease) return util::fail(lease.error().text());
    auto read = database::query_usage_stats(lease->get());
    if (!read) return util::fail(read.error().text());
    return *read;
  }();
  if (!stats) CZ_ERROR("Failed to compute usage stats: {}", stats.error());
  return stats;
}

}  // namespace corvane::api
