// The records of the gateway's successful JSON replies and their conversions from the application's records.
// They are plain values owning their texts and lists; the routes fill them and write them with `to_json`, whose
// compact text (util::to_compact) is the reply body. The JSON export alone is pretty (`export_body`).
//
// Writing rules of every record: members in the declared order below; "omitted" optionals are left out,
// "null" optionals are written as null; free values (a summary's `result`, a section's `config`) are
// `util::Json`, so their keys leave in ascending byte order; non-finite numbers are written as null. Meeting
// and summary times leave as RFC 3339 ending "+00:00", job times ending "Z", fractions only when not zero.
//
// No local path leaves the API: job messages and errors and a summary's error pass through `redact_paths`,
// the retry manifest's one path is cut by `basename`, a model's path and address are not copied.
//
// Conversions cannot fail and share nothing, except `app_instance_id`, made once per process (thread-safe).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/devices/audio_device.h"
#include "database/meetings_repository.h"
#include "database/models.h"
#include "database/transcripts_repository.h"
#include "jobs/types.h"
#include "util/json.h"
#include "whisper_engine/model_catalogue.h"

namespace corvane::gateway {

// One meeting's metadata. `status` is "completed" when the meeting has none stored.
struct MeetingDto {
  std::string id;
  std::string title;
  std::string created_at;
  std::string updated_at;
  std::string status;
};
MeetingDto meeting_dto(const database::MeetingModel& row);
MeetingDto meeting_dto(const database::MeetingDetails& details);  // the times as the details hold them
util::OrderedJson to_json(const MeetingDto& meeting);

struct MeetingListResponse {
  std::vector<MeetingDto> meetings;
  std::uint64_t total = 0;
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;
};
util::OrderedJson to_json(const MeetingListResponse& list);

// One transcript row as the meetings interface writes it, plus the speaker's display name (omitted when absent),
// which the transcript routes fill in; it stands between `speaker` and the speaker ids.
struct TranscriptSegmentDto {
  database::MeetingTranscript segment;
  std::optional<std::string> speaker_display_name;
};
TranscriptSegmentDto transcript_segment_dto(const database::MeetingTranscript& transcript);
util::OrderedJson to_json(const TranscriptSegmentDto& segment);

struct TranscriptResponse {
  std::string meeting_id;
  std::string title;
  std::vector<TranscriptSegmentDto> segments;
};
// The transcript answer's compact body, written as it goes rather than built as a tree (a long meeting's words
// make a large one); the same bytes as to_compact(to_json(transcript)).
std::string transcript_body(const TranscriptResponse& transcript);
TranscriptResponse transcript_response(database::MeetingDetails details);
util::OrderedJson to_json(const TranscriptResponse& transcript);

// A stored summary. An unreadable stored result reads status "failed", error "stored summary could not be
// read" and no result, whatever the row says; `regeneration_failed` is written only when true.
struct SummaryDto {
  std::string meeting_id;
  std::string status;
  std::optional<util::Json> result;
  std::optional<std::string> error;
  bool regeneration_failed = false;
  std::string updated_at;
};
SummaryDto summary_dto(const database::SummaryProcess& row);
util::OrderedJson to_json(const SummaryDto& summary);

// The acceptance of a summary regeneration (answered with 202); `run_id` null until a run exists.
struct RegenerateResponse {
  std::string operation_id;
  std::string app_instance_id;
  std::string meeting_id;
  std::string state = "preparing";
  std::optional<std::string> run_id;
  std::string status_url;
  std::string wait_url;
  std::string process_id;  // a copy of meeting_id for clients of the earlier reply
};
// The reply for a new operation: URLs "/v1/meetings/{meeting}/summary/operations/{operation}" and its "/wait".
RegenerateResponse regenerate_response(const std::string& meeting_id, const std::string& operation_id);
util::OrderedJson to_json(const RegenerateResponse& response);

// The running application instance: a random UUID made on first use, the same for the whole process.
const std::string& app_instance_id();

struct SearchResultDto {
  std::string meeting_id;
  std::string title;
  std::string match_context;
  std::string timestamp;
  std::optional<double> audio_start_time;  // omitted when absent
};
SearchResultDto search_result_dto(const database::TranscriptSearchResult& hit);
util::OrderedJson to_json(const SearchResultDto& hit);

struct SearchResponse {
  std::vector<SearchResultDto> results;
};
util::OrderedJson to_json(const SearchResponse& search);

struct ExportDto {
  MeetingDto meeting;
  TranscriptResponse transcript;
  std::optional<SummaryDto> summary;  // omitted when the meeting has none
};
util::OrderedJson to_json(const ExportDto& export_dto);
// The export route's body: pretty (two-space indent), no final line feed.
std::string export_body(const ExportDto& export_dto);

// One job, field for field the job snapshot (snake_case keys; the retry manifest keeps the job system's own).
struct JobDto {
  jobs::JobSnapshot snapshot;
};
JobDto job_dto(const jobs::JobSnapshot& snapshot);  // messages redacted, the manifest's path cut
util::OrderedJson to_json(const JobDto& job);

struct JobListResponse {
  std::vector<JobDto> jobs;
};
util::OrderedJson to_json(const JobListResponse& list);

struct JobIdResponse {
  std::string job_id;
};
util::OrderedJson to_json(const JobIdResponse& response);

struct DeviceDto {
  std::string name;
  audio::devices::DeviceType device_type = audio::devices::DeviceType::Input;
};
DeviceDto device_dto(const audio::devices::AudioDevice& device);
util::OrderedJson to_json(const DeviceDto& device);

struct DeviceListResponse {
  std::vector<DeviceDto> devices;
};
util::OrderedJson to_json(const DeviceListResponse& list);

// One local speech model, without its file path and download address.
struct ModelDto {
  std::string name;
  std::uint32_t size_mb = 0;
  std::string accuracy;
  std::string speed;
  whisper_engine::ModelStatus status;
  std::string description;
  bool is_custom = false;
};
ModelDto model_dto(const whisper_engine::ModelInfo& info);
util::OrderedJson to_json(const ModelDto& model);

struct ModelListResponse {
  std::vector<ModelDto> models;
};
util::OrderedJson to_json(const ModelListResponse& list);

struct RecordingStateDto {
  std::string state;  // "idle", "starting", "recording", "paused" or "stopping"
  std::optional<std::string> active_meeting_id;
  std::optional<std::string> last_error;  // redacted by the route that fills it
};
util::OrderedJson to_json(const RecordingStateDto& recording);

struct WhoamiResponse {
  std::string token_id;
  std::vector<std::string> scopes;
  std::string server_version;
};
util::OrderedJson to_json(const WhoamiResponse& whoami);

struct ConfigDto {
  std::string section;
  util::Json config;
  std::vector<std::string> withheld;
};
util::OrderedJson to_json(const ConfigDto& config);

}  // namespace corvane::gateway
