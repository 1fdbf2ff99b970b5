/*
 * Builds the JSON Schema descriptions of the gateway's request and response records and returns
 * them inside a small OpenAPI skeleton. Small helpers make the property forms, one function per
 * record combines them through object_schema, and a registry pairs each record's name with its
 * function. ApiSchemas::openapi() walks that registry and builds a new tree on each call, which
 * document() then takes apart and completes with the routes. Records point to one another by name
 * only, so a name has to be spelt the same in the reference and in the registry.
 */
#include "gateway/openapi/schemas.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::gateway::openapi {
namespace {

using util::OrderedJson;

// Must match the place where openapi() puts the schemas, components then schemas, or the
// references lead nowhere.
constexpr std::string_view REF_PREFIX = "#/components/schemas/";

// ---- Property forms -------------------------------------------------------------------------------------------

OrderedJson of_type(std::string_view type) { return {{"type", type}}; }
// A type list is the OpenAPI 3.1 way to allow null; the 3.0 keyword "nullable" does not exist
// there. nullable("string") gives {"type":["string","null"]}.
OrderedJson nullable(std::string_view type) { return {{"type", OrderedJson::array({type, "null"})}}; }
// Takes the schema by value, so a shared constant such as STRING is copied and stays unchanged. A
// new key goes after the existing ones and an existing key is overwritten, so the nesting of these
// calls sets the key order in the served text.
OrderedJson with(OrderedJson schema, std::string_view key, OrderedJson value) {
  schema[std::string(key)] = std::move(value);
  return schema;
}
OrderedJson formatted(OrderedJson schema, std::string_view format) { return with(std::move(schema), "format", format); }
// Suits a nullable integer too: "minimum" applies only to numbers, so null still passes
// {"type":["integer","null"],"minimum":0}.
OrderedJson count(OrderedJson schema) { return with(std::move(schema), "minimum", 0); }
OrderedJson array_of(OrderedJson items) { return {{"type", "array"}, {"items", std::move(items)}}; }
// Null is allowed for the list as a whole, not for its items.
OrderedJson nullable_array_of(OrderedJson items) {
  return {{"type", OrderedJson::array({"array", "null"})}, {"items", std::move(items)}};
}
// The name is not checked here. A name without a row in registrations() gives a reference that
// resolves to nothing, and no error is raised.
OrderedJson ref(std::string_view name) { return {{"$ref", std::string(REF_PREFIX) + std::string(name)}}; }
// A reference has no type of its own to extend with "null", so the choice is written as two
// alternatives. They cannot both match, as oneOf demands, as long as the named schema is an
// object.
OrderedJson ref_or_null(std::string_view name) { return {{"oneOf", OrderedJson::array({of_type("null"), ref(name)})}}; }
// With no "properties" listed, "additionalProperties" covers each key: {"a":"Host"} is valid,
// {"a":1} is not.
OrderedJson string_map() {
  return {{"type", "object"}, {"additionalProperties", of_type("string")}, {"propertyNames", of_type("string")}};
}
OrderedJson described(OrderedJson schema, std::string_view description) {
  return with(std::move(schema), "description", description);
}

// Built during static initialisation, after the functions above need nothing but literals. The
// record functions copy these values, so openapi() must not be called from another file's static
// initialiser, where they may not exist yet.
const OrderedJson STRING = of_type("string");
const OrderedJson STRING_OR_NULL = nullable("string");
const OrderedJson STRINGS = array_of(of_type("string"));

// The name is a view, so it has to refer to text that outlives the object_schema call; the callers
// here pass literals.
struct Property {
  std::string_view name;
  OrderedJson schema;
  bool required = false;
};
// Required means that the key must be present, which is separate from whether its value may be
// null. opt() with a nullable schema therefore accepts three cases: key absent, null, or a value.
Property req(std::string_view name, OrderedJson schema) { return {name, std::move(schema), true}; }
Property opt(std::string_view name, OrderedJson schema) { return {name, std::move(schema), false}; }

// An object schema: properties by ascending name, required names in declared order.
OrderedJson object_schema(std::optional<std::string_view> description, std::vector<Property> properties) {
  OrderedJson out = {{"type", "object"}};
  // The description is served to clients as written, line breaks included, so editing such a text
  // changes the document and the copy made from it. Without one the key is left out.
  if (description) out["description"] = *description;
  // Collected before the sort below, because afterwards the declared order is lost. For
  // WhoamiResponse "required" reads token_id, scopes, server_version, while its properties come
  // out as scopes, server_version, token_id.
  OrderedJson required = OrderedJson::array();
  for (const auto& p : properties) {
    if (p.required) required.push_back(p.name);
  }
  std::stable_sort(properties.begin(), properties.end(),
                   [](const Property& a, const Property& b) { return a.name < b.name; });
  OrderedJson props = OrderedJson::object();
  // Moving is fine here: the vector is this function's own copy, and each name was already read
  // for "required". If a name were listed twice, the later schema would win.
  for (auto& p : properties) props[std::string(p.name)] = std::move(p.schema);
  out["properties"] = std::move(props);
  // A record with optional fields only, such as StartRecordingRequest, gets no "required" key
  // instead of an empty list.
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}

// ---- The schemas, one per record ------------------------------------------------------------------------------

OrderedJson whoami_response() {
  return object_schema(
      "GET /v1/whoami.",
      {req("token_id", STRING), req("scopes", STRINGS),
       req("server_version",
           described(STRING,
                     "The version of the running desktop app and its gateway. A client compares it with\nits own "
                     "version to notice that the two are out of step; advisory only, it never\ngates a request."))});
}

OrderedJson meeting_dto() {
  // The status is an open string without an "enum", matching its text, which tells clients to
  // accept values they do not know. The example is added outside described(), so it follows the
  // description in the output.
  return object_schema(
      "One meeting's metadata, no transcript body. Used by both the list and\nsingle-meeting endpoints.",
      {req("id", STRING), req("title", STRING), req("created_at", STRING), req("updated_at", STRING),
       req("status",
           with(described(STRING,
                          "The meeting's life cycle: `recording` from Start, `completed` after\nStop, `error`, or "
                          "`interrupted` (the recording ended without a clean\nStop, e.g. a crash, force quit or "
                          "power loss). Treat any other value as\n\"not final\". While the live recording owns the "
                          "meeting, the transcript,\nexport, summary and speaker-labels routes answer 409\n"
                          "`recording_in_progress`; a `recording` row a crash left behind answers\n200."),
                "example", "completed"))});
}

OrderedJson meeting_list_response() {
  // The three numbers carry a lower bound of 0 and no upper bound; a page size cap, if one
  // applies, is not visible to a client from this schema.
  return object_schema(
      "GET /v1/meetings - a page of `MeetingDto`, offset/limit slice applied in\nthe handler.",
      {req("meetings", array_of(ref("MeetingDto"))), req("total", count(of_type("integer"))),
       req("limit", count(of_type("integer"))), req("offset", count(of_type("integer")))});
}

OrderedJson transcript_segment_dto() {
  // Named once because several fields below share them; each use copies the schema, so a change
  // here reaches all of those fields.
  const OrderedJson seconds = formatted(nullable("number"), "double");
  const OrderedJson speaker_id = formatted(nullable("integer"), "int64");
  // Only id, text and timestamp are promised. Each other field may be missing or null, and "words"
  // holds objects whose inner fields are left undescribed.
  return object_schema(
      "Raw transcript segment fields plus integration-only display metadata;\naudio source and assignment IDs "
      "are preserved.",
      {req("id", STRING), req("text", STRING), req("timestamp", STRING), opt("audio_start_time", seconds),
       opt("audio_end_time", seconds), opt("duration", seconds), opt("speaker", STRING_OR_NULL),
       opt("speaker_display_name",
           described(STRING_OR_NULL,
                     "Persisted meeting-roster label when attribution resolves; otherwise\nfixed Host for mic or "
                     "Guest for system. These fallback channel roles\nare not verified people. Omitted when "
                     "neither resolves, independent\nof the desktop label-visibility preference.")),
       opt("detected_meeting_speaker_id", speaker_id), opt("assigned_meeting_speaker_id", speaker_id),
       opt("words", nullable_array_of(of_type("object")))});
}

OrderedJson transcript_response() {
  return object_schema("GET /v1/meetings/{id}/transcript.",
                       {req("meeting_id", STRING), req("title", STRING),
                        req("segments", array_of(ref("TranscriptSegmentDto")))});
}

OrderedJson summary_dto() {
  // "result" allows an object or null but names no inner fields, so a change to the stored
  // summary's shape does not alter this schema. "regeneration_failed" is optional without being
  // nullable: a client reads its absence as false and never has to expect null.
  return object_schema(
      "GET /v1/meetings/{id}/summary. `result` is the summary process's stored\nJSON, parsed. A value that fails "
      "to parse is surfaced as status `failed` with\nan error (parity with the desktop reader), not carried "
      "through as raw JSON.",
      {req("meeting_id", STRING), req("status", STRING), opt("result", nullable("object")),
       opt("error", STRING_OR_NULL),
       opt("regeneration_failed",
           described(of_type("boolean"),
                     "True when the latest regeneration FAILED but a prior summary was\nrestored (`status` stays "
                     "`completed`, `result` holds the old summary), so\nan agent is not told \"completed\" over a "
                     "stale summary. Omitted when false\nso a normal `summary.completed` GET is byte-identical to "
                     "before.")),
       req("updated_at", STRING)});
}

OrderedJson regenerate_response() {
  // "run_id" is the one optional field, since no run exists when the answer is sent. The other
  // fields are promised in each 202 answer, the older "process_id" included.
  return object_schema(
      "POST /v1/meetings/{id}/summary/regenerate response body -\nreturned with 202 Accepted, since the summary "
      "is generated by a\nbackground task (see SummaryService::process_transcript_background).\nA regeneration "
      "has ONE identity, `operation_id`, minted at acceptance\n(before its preparation, so a preparation failure "
      "is reported against it\nand never as a 202). `run_id` is null at acceptance - no run exists yet -\nand "
      "`state` is `preparing`. `status_url`/`wait_url` are the operation's own\nroutes (they 404 until it "
      "lands). `process_id` is the older field,\nkept for one release as a duplicate of `meeting_id`.",
      {req("operation_id", STRING), req("app_instance_id", STRING), req("meeting_id", STRING),
       req("state", STRING), opt("run_id", STRING_OR_NULL), req("status_url", STRING), req("wait_url", STRING),
       req("process_id", STRING)});
}

OrderedJson export_dto() {
  // The export reuses the records of the single routes by reference, so a field added to
  // MeetingDto, TranscriptResponse or SummaryDto appears here too. The summary may be absent or
  // null, while the meeting and the transcript must be there.
  return object_schema("GET /v1/meetings/{id}/export?format=json - the buffered JSON export body.",
                       {req("meeting", ref("MeetingDto")), req("transcript", ref("TranscriptResponse")),
                        opt("summary", ref_or_null("SummaryDto"))});
}

OrderedJson search_result_dto() {
  // The start time is optional and nullable, so a client has to cope with a match that has no
  // audio position.
  return object_schema("GET /v1/search?q=. One matching row.",
                       {req("meeting_id", STRING), req("title", STRING), req("match_context", STRING),
                        req("timestamp", STRING), opt("audio_start_time", formatted(nullable("number"), "double"))});
}

OrderedJson search_response() {
  return object_schema("GET /v1/search?q= response envelope.", {req("results", array_of(ref("SearchResultDto")))});
}

OrderedJson config_dto() {
  // "config" is an object without named fields because its content depends on the section.
  // "withheld" is required even when empty, so a client can tell that nothing was held back
  // without guessing from a missing key.
  return object_schema(
      "GET /v1/config/{section}. `config` is the section's live value exactly as the\ndesktop app's own "
      "configuration read returns it: the defaults merged with the\nfile on disk.",
      {req("section", STRING), req("config", of_type("object")),
       req("withheld",
           described(STRINGS,
                     "The field paths withheld from `config` on this read (each one is\npresent in `config` "
                     "carrying the `[withheld]` marker). Empty for every\nsection today - a held-back field is "
                     "LISTED here, never silently\ndropped, so a client can tell \"withheld\" from \"unset\"."))});
}

OrderedJson job_dto() {
  // Two forms of the same timestamp: a job has a creation time from the start, but its start and
  // finish times can be null or absent.
  const OrderedJson time = formatted(of_type("string"), "date-time");
  const OrderedJson time_or_null = formatted(nullable("string"), "date-time");
  // "state", "kind", "stage" and the like are plain strings with no listed values, so this schema
  // does not reject a new one. "retry_manifest" is opaque: an object with undescribed content, or
  // null.
  return object_schema(
      "GET /v1/jobs. Mirrors the job snapshot (`JobSnapshot`) field for field: the\nsame shape the desktop app "
      "receives in its `job-*` events and its job list,\nso the gateway's job list matches what the desktop app "
      "itself sees.",
      {req("id", STRING), req("kind", STRING), req("state", STRING), req("resource_class", STRING),
       req("display_title", STRING), req("provider", STRING), opt("model", STRING_OR_NULL),
       opt("meeting_id", STRING_OR_NULL), req("stage", STRING), req("progress", formatted(of_type("number"), "float")),
       opt("message", STRING_OR_NULL), opt("error", STRING_OR_NULL), req("created_at", time),
       opt("started_at", time_or_null), opt("finished_at", time_or_null), opt("retry_manifest", nullable("object")),
       opt("superseded_by", STRING_OR_NULL), req("is_retryable", of_type("boolean")),
       opt("requested_speaker_count", count(nullable("integer"))),
       req("origin", described(STRING,
                               "PROVENANCE: where the job was initiated (desktop vs agent-api). Lets an\nautomation "
                               "client filter its own jobs and the UI label them."))});
}

OrderedJson job_list_response() {
  return object_schema("GET /v1/jobs response envelope.", {req("jobs", array_of(ref("JobDto")))});
}

OrderedJson job_id_response() {
  // Shared by two routes, so a field added for one of them shows up in the contract of the other.
  return object_schema(
      "Response body of POST /v1/jobs/diarization and POST /v1/jobs/{id}/retry:\nboth create a new job and "
      "answer its id, as plain text.",
      {req("job_id", STRING)});
}

OrderedJson device_dto() {
  return object_schema(
      "GET /v1/devices. Mirrors `AudioDevice` - a plain name +\ninput/output tag, no internal capture-stream "
      "state.",
      {req("name", STRING), req("device_type", STRING)});
}

OrderedJson device_list_response() {
  return object_schema("GET /v1/devices response envelope.", {req("devices", array_of(ref("DeviceDto")))});
}

OrderedJson model_dto() {
  // The field list is a selection, not a mirror: a new field of the model record reaches clients
  // only when it is added by hand. For "size_mb" the nesting gives type, format, minimum, in that
  // order.
  return object_schema(
      "GET /v1/models. Deliberately drops `ModelInfo::path` (a local\nfilesystem path - would leak host "
      "directory/username layout over the\nnetwork API) and `source_url`; every other field is user-facing "
      "metadata\nthe desktop UI already shows. Read-only projection - no\ndownload/delete route exists.",
      {req("name", STRING), req("size_mb", count(formatted(of_type("integer"), "int32"))), req("accuracy", STRING),
       req("speed", STRING), req("status", STRING), req("description", STRING), req("is_custom", of_type("boolean"))});
}

OrderedJson model_list_response() {
  return object_schema("GET /v1/models response envelope.", {req("models", array_of(ref("ModelDto")))});
}

OrderedJson recording_state_dto() {
  // Only "state" is promised. A client must treat an absent "active_meeting_id" or "last_error"
  // like null.
  return object_schema(
      "GET /v1/recording. `state` is derived from the\nsame static/manager accessors the desktop app's own "
      "recording-status\npolling reads - the precedence is\n(stopping > paused > recording > idle) and "
      "`active_meeting_id`.",
      {req("state", STRING), opt("active_meeting_id", STRING_OR_NULL),
       opt("last_error",
           described(STRING_OR_NULL,
                     "The reason the most recent recording START failed, if any. `null`\nwhen the last start "
                     "succeeded or none has been attempted - lets an agent\npolling this endpoint after a failed "
                     "start learn WHY instead of seeing a\nbare \"idle\". Cleared on the next successful "
                     "start."))});
}

OrderedJson rename_meeting_request() {
  return object_schema("PATCH /v1/meetings/{id} request body.", {req("title", STRING)});
}

OrderedJson overwrite_summary_request() {
  return object_schema("PUT /v1/meetings/{id}/summary request body.", {req("text", STRING)});
}

OrderedJson regenerate_summary_request() {
  // No field is required, so an empty object {} is a valid body and leaves each choice to the
  // defaults.
  return object_schema(
      "POST /v1/meetings/{id}/summary/regenerate request body. All\nfields are optional overrides - anything "
      "omitted falls back to the same\ndefaults `api_process_transcript` uses (see gateway/routes/meetings\n"
      "`regenerate_summary`).",
      {opt("model", STRING_OR_NULL), opt("model_name", STRING_OR_NULL), opt("template_id", STRING_OR_NULL),
       opt("language", STRING_OR_NULL)});
}

OrderedJson submit_diarization_request() {
  // Absent and null are both valid for "speaker_count". The lower bound of 0 is all that the
  // schema checks, so any tighter limit is up to the handler.
  return object_schema(
      "POST /v1/jobs/diarization request body. `speaker_count` mirrors the\n`requested_speaker_count` of the "
      "desktop command `jobs_submit_diarization_rerun`:\nabsent re-runs diarization in automatic mode, a number n "
      "forces exactly n speakers.",
      {req("meeting_id", STRING), opt("speaker_count", count(nullable("integer")))});
}

OrderedJson start_recording_request() {
  // There is no description, and each field may be left out or null, consent included; the schema
  // alone therefore does not make a client send "consent_attested".
  return object_schema(std::nullopt,
                       {opt("meeting_name", STRING_OR_NULL), opt("mic_device_name", STRING_OR_NULL),
                        opt("system_device_name", STRING_OR_NULL), opt("consent_attested", nullable("boolean"))});
}

OrderedJson speaker_labels_request() {
  // The keys are data, not field names, so they cannot be listed as properties. "labels" itself is
  // required, but an empty map satisfies the schema.
  return object_schema(
      "PUT /v1/meetings/{id}/speaker-labels request body: an arbitrary map from\ncluster key to display name. "
      "The handler (`set_speaker_labels`) turns it into a\nlist of meeting speaker tags and forwards them to the "
      "diarization service's\n`apply_meeting_speaker_tags`; it is not the narrower fixed host/guest shape of\n"
      "`save_meeting_speaker_labels`.",
      {req("labels", string_map())});
}

OrderedJson create_webhook_request() {
  // "events" must be present, yet the schema allows an empty list and does not name the known
  // events; "delivery_mode" may be left out or null.
  return object_schema(std::nullopt,
                       {req("url", STRING), req("events", STRINGS), opt("delivery_mode", STRING_OR_NULL)});
}

OrderedJson pair_request_body() {
  // The scopes are free strings here, so an unknown scope passes the schema and can only be caught
  // by the handler.
  return object_schema(std::nullopt, {req("client_name", STRING), req("scopes", STRINGS)});
}

// ---- The registry ---------------------------------------------------------------------------------------------

struct Registration {
  // The public name of the record: references, the route table's request bodies and the document's
  // keys all use this exact spelling.
  std::string_view name;
  OrderedJson (*schema)();
  // Has to list indirect records as well, because openapi() does not follow the lists of the
  // records named here. ExportDto names TranscriptSegmentDto, which it holds only through
  // TranscriptResponse.
  std::vector<std::string_view> refers_to;  // the registered records it holds, directly or through another
};

// In registration order; each record comes with the records it refers to.
const std::vector<Registration>& registrations() {
  // Built once on first use, which C++ makes thread-safe, and only read afterwards, so requests
  // may share it. A new record needs a row here. For a request body, a missing row makes
  // document() leave "requestBody" out of the operation without an error.
  static const std::vector<Registration> list = {
      {"WhoamiResponse", whoami_response, {}},
      {"MeetingDto", meeting_dto, {}},
      {"MeetingListResponse", meeting_list_response, {"MeetingDto"}},
      {"TranscriptSegmentDto", transcript_segment_dto, {}},
      {"TranscriptResponse", transcript_response, {"TranscriptSegmentDto"}},
      {"SummaryDto", summary_dto, {}},
      {"RegenerateResponse", regenerate_response, {}},
      {"ExportDto", export_dto, {"MeetingDto", "TranscriptResponse", "TranscriptSegmentDto", "SummaryDto"}},
      {"SearchResultDto", search_result_dto, {}},
      {"SearchResponse", search_response, {"SearchResultDto"}},
      {"ConfigDto", config_dto, {}},
      {"JobDto", job_dto, {}},
      {"JobListResponse", job_list_response, {"JobDto"}},
      {"JobIdResponse", job_id_response, {}},
      {"DeviceDto", device_dto, {}},
      {"DeviceListResponse", device_list_response, {"DeviceDto"}},
      {"ModelDto", model_dto, {}},
      {"ModelListResponse", model_list_response, {"ModelDto"}},
      {"RecordingStateDto", recording_state_dto, {}},
      {"RenameMeetingRequest", rename_meeting_request, {}},
      {"OverwriteSummaryRequest", overwrite_summary_request, {}},
      {"RegenerateSummaryRequest", regenerate_summary_request, {}},
      {"SubmitDiarizationRequest", submit_diarization_request, {}},
      {"StartRecordingRequest", start_recording_request, {}},
      {"SpeakerLabelsRequest", speaker_labels_request, {}},
      {"CreateWebhookRequest", create_webhook_request, {}},
      {"PairRequestBody", pair_request_body, {}},
  };
  return list;
}

// Returns a pointer to the builder, not the schema. The match is exact, and an unknown name gives
// null, which the caller has to test before calling.
OrderedJson (*schema_function(std::string_view name))() {
  for (const auto& r : registrations()) {
    if (r.name == name) return r.schema;
  }
  return nullptr;
}

}  // namespace

OrderedJson ApiSchemas::openapi() {
  // Collected in a sorted map, so the output order depends on the names alone: ConfigDto,
  // CreateWebhookRequest, DeviceDto and so on. Moving a row in the registry does not change the
  // document.
  std::map<std::string, OrderedJson, std::less<>> schemas;
  for (const auto& r : registrations()) {
    schemas[std::string(r.name)] = r.schema();
    for (std::string_view held : r.refers_to) {
      // Writing a record a second time is harmless: the same function builds an equal schema under
      // the same key. A held name without a registry row is skipped silently.
      if (auto fn = schema_function(held)) schemas[std::string(held)] = fn();
    }
  }
  OrderedJson by_name = OrderedJson::object();
  // The ordered object keeps insertion order, so filling it from the map carries the ascending
  // order over.
  for (auto& [name, schema] : schemas) by_name[name] = std::move(schema);
  OrderedJson out = OrderedJson::object();
  // document() takes over this version string and the schemas, but sets "info" and "paths" itself.
  // The titles and the empty path list written here therefore do not reach the served text.
  out["openapi"] = "3.1.0";
  out["info"] = {{"title", "corvane-gateway"}, {"version", ""}};
  out["paths"] = OrderedJson::object();
  // document() moves the schemas out through these two keys, which works because the tree is new
  // on each call. A renamed key would leave it without any schema, and so without JSON request
  // bodies.
  out["components"] = {{"schemas", std::move(by_name)}};
  return out;
}

}  // namespace corvane::gateway::openapi
