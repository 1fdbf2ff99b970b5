// The transcript corrections the interface sends and the bodies of the two commands that store them:
// `api_update_transcript_segments` (new texts for transcript rows) and `api_update_transcript_speaker_segments`
// (a new channel label, "mic" or "system", for rows). One element of their `updates` argument is a record below.
//
// Each reads from an object with both keys required and strings ("missing field `speaker`", "invalid type:
// integer `5`, expected a string"), other keys ignored, or from a sequence of the two values in key order; any
// other JSON type fails with "invalid type: ..., expected struct TranscriptTextUpdate" (or
// "struct TranscriptSpeakerUpdate"). A key given twice is refused by the strict JSON parser ("duplicate field
// `id`"). The dispatcher decodes them through `from_json`, so one bad element refuses the whole argument.
//
// Storing a batch: only the `transcript` (or `speaker`) column of rows whose id and meeting id both match, all of
// the batch in one immediate transaction, texts exactly as sent; the answer counts the rows matched by each update
// (an id of another meeting adds 0, an id given twice counts twice and keeps the last value). An empty batch
// answers 0 without touching the database. A speaker other than exactly "mic" or "system" refuses the whole batch
// before anything is written ("Invalid speaker value 'Mic' for transcript t2 (expected 'mic' or 'system')"). A
// failing statement rolls the batch back: "Failed to update transcript segments: <e>" or "Failed to update
// transcript segment speakers: <e>". The meeting id is not looked up; neither body looks at the recording state,
// the folder's files or sends an event.
//
// The records are plain values read by pure functions; the bodies are blocking (run them on a worker) and keep
// no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "database/pool.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::api {

struct TranscriptTextUpdate {
  std::string id;  // the transcript row
  std::string text;
  bool operator==(const TranscriptTextUpdate&) const = default;
};

struct TranscriptSpeakerUpdate {
  std::string id;  // the transcript row
  std::string speaker;
  bool operator==(const TranscriptSpeakerUpdate&) const = default;
};

util::Result<TranscriptTextUpdate> text_update_from_json(const util::OrderedJson& value);
util::Result<TranscriptSpeakerUpdate> speaker_update_from_json(const util::OrderedJson& value);

// The dispatcher's decoders (found by argument-dependent lookup): throw std::invalid_argument with the message.
void from_json(const util::OrderedJson& value, TranscriptTextUpdate& update);
void from_json(const util::OrderedJson& value, TranscriptSpeakerUpdate& update);

// {"updated":N}
struct UpdatedRows {
  std::uint64_t updated = 0;
  bool operator==(const UpdatedRows&) const = default;
};
util::OrderedJson to_json(const UpdatedRows& rows);

util::Result<UpdatedRows> update_transcript_segments(const database::Pool& pool, const std::string& meeting_id,
                                                     const std::vector<TranscriptTextUpdate>& updates);
util::Result<UpdatedRows> update_transcript_speaker_segments(const database::Pool& pool,
                                                             const std::string& meeting_id,
                                                             const std::vector<TranscriptSpeakerUpdate>& updates);

}  // namespace corvane::api
