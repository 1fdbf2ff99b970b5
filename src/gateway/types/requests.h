// The JSON request bodies of the gateway's write routes and of the pairing request. Each is a plain record with
// no defaults beyond "absent" and no checks of its values: the route that receives a body judges an empty title,
// a meeting out of scope or a missing consent. All but one are read by `GwJson` (routes/extract.h); the
// speaker-labels body is read by its route from the raw body bytes with `read_speaker_labels`.
//
// Every body is read by the same rules:
//   - object form: keys match exactly (case-sensitive); unknown members are read and ignored; a key named twice
//     is refused ("duplicate field `title`"), also when the first value was null; a missing required member is
//     refused ("missing field `title`"); an optional member given as null reads as absent;
//   - array form: one element per member in declared order (null for an absent optional one); fewer are refused
//     ("invalid length 0, expected struct RenameMeetingRequest with 1 element"), more as trailing characters;
//   - anything else is refused as an invalid type naming the record ("expected struct RenameMeetingRequest");
//   - integers only as JSON integers within u64 (no fraction, exponent or sign), booleans only as true/false.
// Messages end " at line L column C" (JsonNode::error). The types are plain values; reading shares nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gateway/routes/extract.h"

namespace corvane::gateway {

// PATCH /v1/meetings/:id.
struct RenameMeetingRequest {
  std::string title;
  static Decoded<RenameMeetingRequest> from_json(const JsonNode& node);
};

// PUT /v1/meetings/:id/summary.
struct OverwriteSummaryRequest {
  std::string text;
  static Decoded<OverwriteSummaryRequest> from_json(const JsonNode& node);
};

// POST /v1/meetings/:id/summary/regenerate: every member an optional override, so `{}` regenerates with the
// route's defaults.
struct RegenerateSummaryRequest {
  std::optional<std::string> model;  // the summary provider's name
  std::optional<std::string> model_name;
  std::optional<std::string> template_id;
  std::optional<std::string> language;
  static Decoded<RegenerateSummaryRequest> from_json(const JsonNode& node);
};

// PUT /v1/meetings/:id/speaker-labels: speaker group key → display name, any groups. Inside `labels` a key
// named twice keeps its later value.
struct SpeakerLabelsRequest {
  std::unordered_map<std::string, std::string> labels;
  static Decoded<SpeakerLabelsRequest> from_json(const JsonNode& node);
};

// The speaker-labels body from the raw request bytes, whatever the content type: a syntax error as well as a
// fault of the content is a DecodeError, and only white space may follow the value ("trailing characters").
Decoded<SpeakerLabelsRequest> read_speaker_labels(std::string_view body);

// POST /v1/jobs/diarization: absent `speaker_count` detects the number of speakers, a number forces it.
struct SubmitDiarizationRequest {
  std::string meeting_id;
  std::optional<std::uint64_t> speaker_count;
  static Decoded<SubmitDiarizationRequest> from_json(const JsonNode& node);
};

// POST /v1/recording/start; `{}` starts with every default.
struct StartRecordingRequest {
  std::optional<std::string> meeting_name;
  std::optional<std::string> mic_device_name;
  std::optional<std::string> system_device_name;
  std::optional<bool> consent_attested;
  static Decoded<StartRecordingRequest> from_json(const JsonNode& node);
};

// POST /v1/pair/request: the device's name (as sent, not trimmed) and the scope names it asks for.
struct PairRequestBody {
  std::string client_name;
  std::vector<std::string> scopes;
  static Decoded<PairRequestBody> from_json(const JsonNode& node);
};

// POST /v1/webhooks: the URL exactly as given, the event names in order (repeats kept), and the delivery mode
// (absent or null: the route's default). The names and the mode are judged by the route.
struct CreateWebhookRequest {
  std::string url;
  std::vector<std::string> events;
  std::optional<std::string> delivery_mode;
  static Decoded<CreateWebhookRequest> from_json(const JsonNode& node);
};

}  // namespace corvane::gateway
