// `TranscriptUpdate`: one accepted piece of live transcript, the payload of the "transcript-update" event. The
// live worker builds one per accepted chunk; the meeting-folder listener and the gateway's event bridge read it
// back.
//
// Written as one compact JSON object with the keys in declaration order; "speaker" and "word_timestamps" are left
// out when absent (never null); "confidence" in its shortest 32-bit form. Read from an object (exact keys, unknown
// keys skipped, "speaker"/"word_timestamps" absent or null meaning absent, the other ten required:
// "missing field `source`", a repeated key "duplicate field `text`") or from the array of the twelve values in
// field order ("invalid length 11, expected struct TranscriptUpdate with 12 elements"). Wrong types fail with the
// typed-field messages. A plain value; any thread may use it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/types.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::speech::batch {

// The confidence an update carries when the engine gave none.
inline constexpr float DEFAULT_UPDATE_CONFIDENCE = 0.85f;

struct TranscriptUpdate {
  std::string text;       // trimmed at both ends
  std::string timestamp;  // local wall-clock "%H:%M:%S" when built
  std::string source;     // "Audio" from the live worker
  std::uint64_t sequence_id = 0;
  double chunk_start_time = 0.0;  // seconds on the recording's clock
  bool is_partial = false;
  float confidence = DEFAULT_UPDATE_CONFIDENCE;
  double audio_start_time = 0.0;
  double audio_end_time = 0.0;
  double duration = 0.0;
  std::optional<std::string> speaker;                     // "mic" or "system"
  std::optional<std::vector<WordTiming>> word_timestamps;  // seconds on the recording's clock, whole ms

  bool operator==(const TranscriptUpdate&) const = default;
};

util::OrderedJson to_json(const TranscriptUpdate& update);
util::Result<TranscriptUpdate> transcript_update_from_json(const util::OrderedJson& value);
// A whole JSON document through the strict reader.
util::Result<TranscriptUpdate> parse_transcript_update(std::string_view json_text);

}  // namespace corvane::speech::batch
