// The transcript corrections the interface sends: one element of the `updates` argument of
// `api_update_transcript_segments` (a new text for a transcript row) and of
// `api_update_transcript_speaker_segments` (a new speaker label for a row).
//
// Each reads from an object with both keys required and strings ("missing field `speaker`", "invalid type:
// integer `5`, expected a string"), other keys ignored, or from a sequence of the two values in key order; any
// other JSON type fails with "invalid type: ..., expected struct TranscriptTextUpdate" (or
// "struct TranscriptSpeakerUpdate"). A key given twice is refused by the strict JSON parser ("duplicate field
// `id`"). The dispatcher decodes them through `from_json`, so one bad element refuses the whole argument.
//
// Plain values and pure functions; any thread.
#pragma once

#include <string>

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

}  // namespace corvane::api
