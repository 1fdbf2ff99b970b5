/*
 * Builds the reply records from database, summary, job, device and model records, and writes them
 * as JSON trees or text. The `*_dto` functions do the choosing: which fields are copied, what
 * replaces a missing status, which texts are redacted. The `to_json` overloads do not redact, so a
 * record filled elsewhere is written as it stands. Lists go through `list_of`, which picks the
 * overload by element type, and `envelope` puts one list under one key. The transcript has two
 * writers, `to_json` and `transcript_body`, which must agree in keys and order.
 */
#include "gateway/types/responses.h"

#include <cmath>
#include <mutex>
#include <utility>
#include <variant>

#include "gateway/types/paths.h"
#include "summary/commands.h"
#include "util/time_format.h"
#include "util/uuid.h"

namespace corvane::gateway {
namespace {

using util::OrderedJson;

// Used by both `meeting_dto` overloads, so a meeting without a status reads the same in either.
constexpr std::string_view NO_STATUS = "completed";

OrderedJson or_null(const std::optional<std::string>& value) { return value ? OrderedJson(*value) : OrderedJson(); }

std::string offset_time(util::TimePoint t) { return util::rfc3339(t); }

// Needs a `to_json` overload for `T`. Starting from an explicit array makes an empty list leave as
// `[]`; a default-made value would be null.
template <class T>
OrderedJson list_of(const std::vector<T>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// A reply whose only member is one list of records.
template <class T>
OrderedJson envelope(const char* key, const std::vector<T>& items) {
  OrderedJson out = OrderedJson::object();
  out[key] = list_of(items);
  return out;
}

OrderedJson texts(const std::vector<std::string>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// Absence is kept, so a missing text still ends up null or omitted instead of as an empty string.
std::optional<std::string> redacted(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return redact_paths(*text);
}

// The keys a display name precedes: it goes after `speaker` and before these.
bool follows_display_name(const std::string& key) {
  // The first of these keys met in a row decides the place, so a row without the two ids still
  // gets the name before `words`.
  return key == "detected_meeting_speaker_id" || key == "assigned_meeting_speaker_id" || key == "words";
}

}  // namespace

// The fields are filled by position and are all strings, so a swapped pair would still compile:
// keep the order of `MeetingDto`. The times are formatted here, while the overload for
// `MeetingDetails` copies texts.
MeetingDto meeting_dto(const database::MeetingModel& row) {
  return {row.id, row.title, offset_time(row.created_at.value), offset_time(row.updated_at.value),
          row.status.value_or(std::string(NO_STATUS))};
}

MeetingDto meeting_dto(const database::MeetingDetails& details) {
  return {details.id, details.title, details.created_at, details.updated_at,
          details.status.value_or(std::string(NO_STATUS))};
}

OrderedJson to_json(const MeetingDto& meeting) {
  OrderedJson out = OrderedJson::object();
  out["id"] = meeting.id;
  out["title"] = meeting.title;
  out["created_at"] = meeting.created_at;
  out["updated_at"] = meeting.updated_at;
  out["status"] = meeting.status;
  return out;
}

OrderedJson to_json(const MeetingListResponse& list) {
  OrderedJson out = OrderedJson::object();
  out["meetings"] = list_of(list.meetings);
  out["total"] = list.total;
  out["limit"] = list.limit;
  out["offset"] = list.offset;
  return out;
}

TranscriptSegmentDto transcript_segment_dto(const database::MeetingTranscript& transcript) {
  return {transcript, std::nullopt};
}

// A finished object takes new keys only at its end, so the row is copied key by key and the name
// slipped in on the way: `speaker`, `words` becomes `speaker`, `speaker_display_name`, `words`.
// Without a name the row is returned unchanged.
OrderedJson to_json(const TranscriptSegmentDto& segment) {
  const OrderedJson row = database::to_json(segment.segment);
  if (!segment.speaker_display_name) return row;
  OrderedJson out = OrderedJson::object();
  bool placed = false;
  for (auto it = row.begin(); it != row.end(); ++it) {
    if (!placed && follows_display_name(it.key())) {
      out["speaker_display_name"] = *segment.speaker_display_name;
      placed = true;
    }
    out[it.key()] = it.value();
  }
  // A row with none of the keys that follow the name gets it as its last member.
  if (!placed) out["speaker_display_name"] = *segment.speaker_display_name;
  return out;
}

// Takes the details by value so that texts and rows can be moved out instead of copied; a caller
// done with its details can pass them with std::move. Display names start empty.
TranscriptResponse transcript_response(database::MeetingDetails details) {
  TranscriptResponse out{std::move(details.id), std::move(details.title), {}};
  out.segments.reserve(details.transcripts.size());
  for (auto& transcript : details.transcripts) out.segments.push_back({std::move(transcript), std::nullopt});
  return out;
}

OrderedJson to_json(const TranscriptResponse& transcript) {
  OrderedJson out = OrderedJson::object();
  out["meeting_id"] = transcript.meeting_id;
  out["title"] = transcript.title;
  out["segments"] = list_of(transcript.segments);
  return out;
}

// Any change to the keys or their order here must also be made in `to_json` for
// `TranscriptResponse`, and the reverse, or the two texts drift apart.
std::string transcript_body(const TranscriptResponse& transcript) {
  // The sum only sizes the reservation: an estimate that is too low costs a reallocation, not a
  // wrong body.
  std::size_t size = 64;
  for (const auto& segment : transcript.segments) size += database::written_size_estimate(segment.segment);
  std::string body;
  body.reserve(size);
  util::CompactJsonWriter out(body);
  out.begin_object().key("meeting_id").string(transcript.meeting_id).key("title").string(transcript.title);
  out.key("segments").begin_array();
  for (const auto& segment : transcript.segments) {
    std::optional<database::MemberAfterSpeaker> name;
    if (segment.speaker_display_name) name = database::MemberAfterSpeaker{"speaker_display_name", *segment.speaker_display_name};
    database::write_json(out, segment.segment, name);
  }
  out.end_array().end_object();
  return body;
}

// The stored result is read first because its outcome decides the rest. When it cannot be read,
// the row's own status and error are passed over: a row with status "completed" is then reported
// as "failed". `regeneration_failed` and the time come from the row in both cases.
SummaryDto summary_dto(const database::SummaryProcess& row) {
  SummaryDto out;
  out.meeting_id = row.meeting_id;
  auto stored = summary::read_summary_result(row.result);
  if (stored.error) {
    out.status = "failed";
    out.error = std::move(stored.error);
  } else {
    out.status = row.status;
    out.result = std::move(stored.data);
    out.error = redacted(row.error);
  }
  out.regeneration_failed = row.regeneration_failed;
  out.updated_at = offset_time(row.updated_at);
  return out;
}

OrderedJson to_json(const SummaryDto& summary) {
  OrderedJson out = OrderedJson::object();
  out["meeting_id"] = summary.meeting_id;
  out["status"] = summary.status;
  if (summary.result) out["result"] = OrderedJson(*summary.result);  // keeps the sorted keys
  if (summary.error) out["error"] = *summary.error;
  if (summary.regeneration_failed) out["regeneration_failed"] = true;
  out["updated_at"] = summary.updated_at;
  return out;
}

// For meeting "m1" and operation "op2" the status URL is "/v1/meetings/m1/summary/operations/op2".
// `wait_url` is built from it and so must be set after it. `state` and `run_id` keep the record's
// defaults, "preparing" and absent.
RegenerateResponse regenerate_response(const std::string& meeting_id, const std::string& operation_id) {
  RegenerateResponse out;
  out.operation_id = operation_id;
  out.app_instance_id = app_instance_id();
  out.meeting_id = meeting_id;
  out.status_url = "/v1/meetings/" + meeting_id + "/summary/operations/" + operation_id;
  out.wait_url = out.status_url + "/wait";
  out.process_id = meeting_id;
  return out;
}

OrderedJson to_json(const RegenerateResponse& response) {
  OrderedJson out = OrderedJson::object();
  out["operation_id"] = response.operation_id;
  out["app_instance_id"] = response.app_instance_id;
  out["meeting_id"] = response.meeting_id;
  out["state"] = response.state;
  out["run_id"] = or_null(response.run_id);
  out["status_url"] = response.status_url;
  out["wait_url"] = response.wait_url;
  out["process_id"] = response.process_id;
  return out;
}

const std::string& app_instance_id() {
  static const std::string id = util::random_uuid_v4();  // made once, under the static's own guard
  return id;
}

// The hit's `id` is the meeting's id and leaves under the key `meeting_id`.
SearchResultDto search_result_dto(const database::TranscriptSearchResult& hit) {
  return {hit.id, hit.title, hit.match_context, hit.timestamp, hit.audio_start_time};
}

OrderedJson to_json(const SearchResultDto& hit) {
  OrderedJson out = OrderedJson::object();
  out["meeting_id"] = hit.meeting_id;
  out["title"] = hit.title;
  out["match_context"] = hit.match_context;
  out["timestamp"] = hit.timestamp;
  if (hit.audio_start_time) out["audio_start_time"] = *hit.audio_start_time;
  return out;
}

OrderedJson to_json(const SearchResponse& search) { return envelope("results", search.results); }

OrderedJson to_json(const ExportDto& export_dto) {
  OrderedJson out = OrderedJson::object();
  out["meeting"] = to_json(export_dto.meeting);
  out["transcript"] = to_json(export_dto.transcript);
  if (export_dto.summary) out["summary"] = to_json(*export_dto.summary);
  return out;
}

// Goes through the whole tree, since the pretty writer takes a finished value; `transcript_body`
// serves the compact form only.
std::string export_body(const ExportDto& export_dto) { return util::to_pretty(to_json(export_dto)); }

// Works on a copy, so the caller's snapshot keeps its full texts and paths; `s` refers to that
// copy inside `out`.
JobDto job_dto(const jobs::JobSnapshot& snapshot) {
  JobDto out{snapshot};
  jobs::JobSnapshot& s = out.snapshot;
  s.message = redacted(s.message);
  s.error = redacted(s.error);
  // The manifest is a variant and `get_if` gives null for a kind it does not hold. Kinds other
  // than these two pass through unchanged, so a new kind that carries a path needs its own branch
  // here.
  if (s.retry_manifest) {
    if (auto* import = std::get_if<jobs::ImportManifest>(&*s.retry_manifest)) {
      import->source_path = basename(import->source_path);
    } else if (auto* again = std::get_if<jobs::RetranscriptionManifest>(&*s.retry_manifest)) {
      again->meeting_folder_path = basename(again->meeting_folder_path);
    }
  }
  return out;
}

OrderedJson to_json(const JobDto& job) {
  const jobs::JobSnapshot& s = job.snapshot;
  // Job times go through `jobs::job_time`, not `offset_time`: the two write the zone differently.
  const auto time_or_null = [](const std::optional<util::TimePoint>& t) {
    return t ? OrderedJson(jobs::job_time(*t)) : OrderedJson();
  };
  OrderedJson out = OrderedJson::object();
  out["id"] = s.id;
  out["kind"] = jobs::to_text(s.kind);
  out["state"] = jobs::to_text(s.state);
  out["resource_class"] = jobs::to_text(s.resource_class);
  out["display_title"] = s.display_title;
  out["provider"] = s.provider;
  out["model"] = or_null(s.model);
  out["meeting_id"] = or_null(s.meeting_id);
  out["stage"] = s.stage;
  out["progress"] = jobs::progress_json(s.progress);
  out["message"] = or_null(s.message);
  out["error"] = or_null(s.error);
  out["created_at"] = jobs::job_time(s.created_at);
  out["started_at"] = time_or_null(s.started_at);
  out["finished_at"] = time_or_null(s.finished_at);
  out["retry_manifest"] = s.retry_manifest ? jobs::to_json(*s.retry_manifest) : OrderedJson();
  out["superseded_by"] = or_null(s.superseded_by);
  out["is_retryable"] = s.is_retryable;
  out["requested_speaker_count"] =
      s.requested_speaker_count ? OrderedJson(*s.requested_speaker_count) : OrderedJson();
  out["origin"] = jobs::to_text(s.origin);
  return out;
}

// With no jobs the reply is `{"jobs":[]}`, so a client can read the key without a check.
OrderedJson to_json(const JobListResponse& list) { return envelope("jobs", list.jobs); }

OrderedJson to_json(const JobIdResponse& response) {
  OrderedJson out = OrderedJson::object();
  out["job_id"] = response.job_id;
  return out;
}

DeviceDto device_dto(const audio::devices::AudioDevice& device) { return {device.name, device.device_type}; }

// Rebuilds an `AudioDevice` with its third field left at its default, so that the device module's
// own writer decides the keys and the spelling of the type.
OrderedJson to_json(const DeviceDto& device) {
  return audio::devices::to_json(audio::devices::AudioDevice{device.name, device.device_type, {}});
}

OrderedJson to_json(const DeviceListResponse& list) { return envelope("devices", list.devices); }

// Also filled by position: `accuracy` and `speed` are both strings, and swapping them would go
// unnoticed by the compiler.
ModelDto model_dto(const whisper_engine::ModelInfo& info) {
  return {info.name, info.size_mb, info.accuracy, info.speed, info.status, info.description, info.is_custom};
}

OrderedJson to_json(const ModelDto& model) {
  OrderedJson out = OrderedJson::object();
  out["name"] = model.name;
  out["size_mb"] = model.size_mb;
  out["accuracy"] = model.accuracy;
  out["speed"] = model.speed;
  out["status"] = whisper_engine::to_json(model.status);
  out["description"] = model.description;
  out["is_custom"] = model.is_custom;
  return out;
}

OrderedJson to_json(const ModelListResponse& list) { return envelope("models", list.models); }

// Both optionals are written as null when absent, so all three keys are present in every state.
OrderedJson to_json(const RecordingStateDto& recording) {
  OrderedJson out = OrderedJson::object();
  out["state"] = recording.state;
  out["active_meeting_id"] = or_null(recording.active_meeting_id);
  out["last_error"] = or_null(recording.last_error);
  return out;
}

OrderedJson to_json(const WhoamiResponse& whoami) {
  OrderedJson out = OrderedJson::object();
  out["token_id"] = whoami.token_id;
  out["scopes"] = texts(whoami.scopes);
  out["server_version"] = whoami.server_version;
  return out;
}

// `config` is written as given and `withheld` is a plain list beside it; removing values from the
// section has to happen before this call.
OrderedJson to_json(const ConfigDto& config) {
  OrderedJson out = OrderedJson::object();
  out["section"] = config.section;
  out["config"] = OrderedJson(config.config);
  out["withheld"] = texts(config.withheld);
  return out;
}

}  // namespace corvane::gateway
