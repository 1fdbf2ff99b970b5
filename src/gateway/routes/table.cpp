#include "gateway/routes/table.h"

#include "gateway/openapi/document.h"
#include "gateway/routes/config.h"
#include "gateway/routes/devices.h"
#include "gateway/routes/health.h"
#include "gateway/routes/jobs.h"
#include "gateway/routes/meeting_content.h"
#include "gateway/routes/meetings.h"
#include "gateway/routes/meetings_edit.h"
#include "gateway/routes/models.h"
#include "gateway/routes/pair.h"
#include "gateway/routes/recording.h"
#include "gateway/routes/summary_regenerate.h"
#include "gateway/routes/summary_wait.h"
#include "gateway/routes/system.h"
#include "gateway/routes/wait.h"
#include "gateway/routes/webhooks.h"
#include "gateway/upload/import_route.h"

namespace corvane::gateway {
namespace {

using M = Method;
using E = GatewayErrorKind;
using P = ParamType;

constexpr std::optional<Scope> PUBLIC = std::nullopt;
constexpr std::optional<Scope> READ = Scope::Read;
constexpr std::optional<Scope> RECORD = Scope::Record;
constexpr std::optional<Scope> WRITE = Scope::Write;
constexpr std::optional<Scope> DELETE = Scope::Delete;

constexpr RequestBodyKind NO_BODY{};
constexpr RequestBodyKind json_body(std::string_view schema) { return {RequestBodyKind::Kind::Json, schema}; }
constexpr ResponseKind json(std::string_view schema) { return {ResponseKind::Kind::Json, schema}; }
constexpr ResponseKind json_array(std::string_view schema) { return {ResponseKind::Kind::JsonArray, schema}; }
constexpr ResponseKind EMPTY{ResponseKind::Kind::Empty, {}};
constexpr ResponseKind described(std::string_view text) { return {ResponseKind::Kind::Described, text}; }

constexpr ParamSpec opt(std::string_view name, ParamType type) { return {name, type, false}; }
constexpr ParamSpec req(std::string_view name, ParamType type) { return {name, type, true}; }

// Flags as the table writes them: read-only, idempotent, destructive.
struct Flags {
  bool read_only, idempotent, destructive;
};
constexpr Flags F110{true, true, false};
constexpr Flags F000{false, false, false};
constexpr Flags F010{false, true, false};
constexpr Flags F011{false, true, true};

RouteRow row(std::string_view path, Method method, std::optional<Scope> scope, Flags flags, RequestBodyKind body,
             ResponseKind response, std::vector<std::string_view> path_params, std::vector<ParamSpec> query,
             std::vector<GatewayErrorKind> errors, RouteBuilder build) {
  return RouteRow{path,     method,      scope,       flags.read_only,        flags.idempotent,
                  flags.destructive, body, response, std::move(path_params), std::move(query),
                  std::move(errors), build};
}

std::vector<RouteRow> make_rows() {
  const std::vector<std::string_view> id{"id"};
  return {
      // 0
      row("/health", M::Get, PUBLIC, F110, NO_BODY, json("HealthResponse"), {}, {}, {}, health_route),
      row("/v1/pair/request", M::Post, PUBLIC, F000, json_body("PairRequestBody"), json("PairRequestResponse"), {}, {},
          {E::BadRequest, E::InvalidRequest, E::TooManyRequests, E::Internal}, pair_request_route),
      row("/v1/pair/:id", M::Get, PUBLIC, F110, NO_BODY, json("PairPollResponse"), id, {}, {E::NotFound, E::Internal},
          pair_poll_route),
      row("/openapi.json", M::Get, READ, F110, NO_BODY, described("the OpenAPI 3.1 manifest, application/json"), {},
          {}, {}, openapi::serve),
      row("/v1/whoami", M::Get, READ, F110, NO_BODY, json("WhoamiResponse"), {}, {}, {}, whoami_route),
      // 5
      row("/v1/meetings", M::Get, READ, F110, NO_BODY, json("MeetingListResponse"), {},
          {opt("limit", P::Integer), opt("offset", P::Integer)}, {E::BadRequest, E::Internal}, list_meetings_route),
      row("/v1/meetings/:id", M::Get, READ, F110, NO_BODY, json("MeetingDto"), id, {},
          {E::NotFound, E::ConflictCoded, E::Internal}, get_meeting_route),
      row("/v1/meetings/:id", M::Patch, WRITE, F000, json_body("RenameMeetingRequest"), json("MeetingDto"), id, {},
          {E::BadRequest, E::InvalidRequest, E::NotFound, E::Conflict, E::ConflictCoded, E::Internal},
          rename_meeting_route),
      row("/v1/meetings/:id", M::Delete, DELETE, F011, NO_BODY, EMPTY, id, {opt("delete_files", P::Boolean)},
          {E::BadRequest, E::NotFound, E::Conflict, E::Internal}, delete_meeting_route),
      row("/v1/meetings/:id/transcript", M::Get, READ, F110, NO_BODY, json("TranscriptResponse"), id, {},
          {E::NotFound, E::ConflictCoded, E::Internal}, transcript_route),
      // 10
      row("/v1/meetings/:id/summary", M::Get, READ, F110, NO_BODY, json("SummaryDto"), id, {},
          {E::NotFound, E::Internal}, summary_route),
      row("/v1/meetings/:id/summary", M::Put, WRITE, F010, json_body("OverwriteSummaryRequest"), json("SummaryDto"),
          id, {}, {E::BadRequest, E::InvalidRequest, E::NotFound, E::Conflict, E::Internal}, overwrite_summary_route),
      row("/v1/meetings/:id/summary/regenerate", M::Post, WRITE, F000, json_body("RegenerateSummaryRequest"),
          json("RegenerateResponse"), id, {},
          {E::BadRequest, E::InvalidRequest, E::NotFound, E::Conflict, E::ConflictCoded, E::Internal},
          regenerate_summary_route),
      row("/v1/meetings/:id/summary/operations/:operation_id", M::Get, READ, F110, NO_BODY,
          described("application/json OperationStatusDto: { operation_id, state, terminal, run_id, created_at, "
                    "updated_at, error, content_available }"),
          {"id", "operation_id"}, {}, {E::NotFound, E::Internal}, summary_operation_status_route),
      row("/v1/meetings/:id/summary/operations/:operation_id/wait", M::Get, READ, F110, NO_BODY,
          described("text/event-stream: one terminal summary operation event"), {"id", "operation_id"},
          {opt("timeout_ms", P::Integer)}, {E::NotFound, E::TooManyRequestsCoded, E::Internal},
          summary_operation_wait_route),
      // 15
      row("/v1/meetings/:id/speaker-labels", M::Put, WRITE, F010, json_body("SpeakerLabelsRequest"), EMPTY, id, {},
          {E::InvalidRequest, E::NotFound, E::Conflict, E::ConflictCoded, E::Internal}, speaker_labels_route),
      row("/v1/meetings/:id/export", M::Get, READ, F110, NO_BODY, json("ExportDto"), id, {opt("format", P::String)},
          {E::BadRequest, E::NotFound, E::ConflictCoded, E::Internal}, export_route),
      row("/v1/search", M::Get, READ, F110, NO_BODY, json("SearchResponse"), {},
          {opt("q", P::String), opt("limit", P::Integer), opt("offset", P::Integer)}, {E::BadRequest, E::Internal},
          search_route),
      row("/v1/config/:section", M::Get, READ, F110, NO_BODY, json("ConfigDto"), {"section"}, {},
          {E::InvalidRequest, E::Internal}, config_get_route),
      row("/v1/config/:section", M::Put, WRITE, F010,
          {RequestBodyKind::Kind::FreeJson, "the section's own config object (ConfigDto.config)"}, json("ConfigDto"),
          {"section"}, {}, {E::InvalidRequest, E::InsufficientScopeDetail, E::NotPrearmed, E::Internal},
          config_put_route),
      // 20
      row("/v1/jobs", M::Get, READ, F110, NO_BODY, json("JobListResponse"), {}, {}, {E::Internal}, list_jobs_route),
      row("/v1/jobs/diarization", M::Post, WRITE, F000, json_body("SubmitDiarizationRequest"), json("JobIdResponse"),
          {}, {}, {E::BadRequest, E::InvalidRequest, E::NotFound, E::Conflict, E::ConflictCoded, E::Internal},
          submit_diarization_route),
      row("/v1/jobs/import", M::Post, WRITE, F000, {RequestBodyKind::Kind::Raw, {}}, json("JobIdResponse"), {},
          {req("filename", P::String), opt("title", P::String), opt("language", P::String), opt("model", P::String),
           opt("provider", P::String)},
          {E::BadRequest, E::InvalidRequest, E::ConflictCoded, E::PayloadTooLarge, E::TooManyRequestsCoded,
           E::Internal},
          import_upload_route),
      row("/v1/jobs/:id/cancel", M::Post, WRITE, F010, NO_BODY, EMPTY, id, {}, {E::NotFound, E::Internal},
          cancel_job_route),
      row("/v1/jobs/:id/pause", M::Post, WRITE, F010, NO_BODY, EMPTY, id, {}, {E::NotFound, E::Internal},
          pause_job_route),
      // 25
      row("/v1/jobs/:id/resume", M::Post, WRITE, F010, NO_BODY, EMPTY, id, {}, {E::NotFound, E::Internal},
          resume_job_route),
      row("/v1/jobs/:id/retry", M::Post, WRITE, F000, NO_BODY, json("JobIdResponse"), id, {},
          {E::BadRequest, E::NotFound, E::Conflict, E::ConflictCoded, E::Internal}, retry_job_route),
      row("/v1/jobs/:id", M::Get, READ, F110, NO_BODY, json("JobDto"), id, {}, {E::NotFound, E::Internal},
          get_job_route),
      row("/v1/jobs/:id/wait", M::Get, READ, F110, NO_BODY, described("text/event-stream: one terminal job event"), id,
          {opt("timeout", P::Integer)}, {E::BadRequest, E::NotFound, E::TooManyRequestsCoded, E::Internal},
          jobs_wait_route),
      row("/v1/devices", M::Get, READ, F110, NO_BODY, json("DeviceListResponse"), {}, {}, {E::Internal},
          devices_route),
      // 30
      row("/v1/models", M::Get, READ, F110, NO_BODY, json("ModelListResponse"), {}, {},
          {E::ServiceUnavailable, E::Internal}, models_route),
      row("/v1/recording", M::Get, READ, F110, NO_BODY, json("RecordingStateDto"), {}, {}, {}, recording_state_route),
      row("/v1/recording/start", M::Post, RECORD, F000, json_body("StartRecordingRequest"), json("RecordingStateDto"),
          {}, {}, {E::BadRequest, E::InvalidRequest, E::NotPrearmed, E::Conflict, E::Internal}, recording_start_route),
      row("/v1/recording/stop", M::Post, RECORD, F010, NO_BODY, json("StopAckDto"), {}, {opt("session", P::String)},
          {E::BadRequest, E::Conflict, E::Internal}, recording_stop_route),
      row("/v1/recording/pause", M::Post, RECORD, F010, NO_BODY, json("RecordingStateDto"), {}, {},
          {E::BadRequest, E::Conflict, E::Internal}, recording_pause_route),
      // 35
      row("/v1/recording/resume", M::Post, RECORD, F010, NO_BODY, json("RecordingStateDto"), {}, {},
          {E::BadRequest, E::Conflict, E::Internal}, recording_resume_route),
      row("/v1/recording/wait", M::Get, READ, F110, NO_BODY,
          described("text/event-stream: one terminal recording event"), {},
          {req("until", P::String), opt("timeout", P::Integer)}, {E::BadRequest, E::TooManyRequestsCoded},
          recording_wait_route),
      row("/v1/webhooks", M::Post, READ, F000, json_body("CreateWebhookRequest"), json("CreatedWebhook"), {}, {},
          {E::BadRequest, E::InvalidRequest, E::InsufficientScope, E::ConflictCoded, E::Internal},
          create_webhook_route),
      row("/v1/webhooks", M::Get, READ, F110, NO_BODY, json_array("WebhookSummary"), {}, {opt("all", P::Boolean)},
          {E::BadRequest, E::InsufficientScope, E::Internal}, list_webhooks_route),
      row("/v1/webhooks/:id", M::Get, READ, F110, NO_BODY,
          described("the subscription plus its egress approval state (WebhookDetailDto)"), id, {},
          {E::NotFound, E::Forbidden, E::Internal}, get_webhook_route),
      // 40
      row("/v1/webhooks/:id", M::Delete, READ, F010, NO_BODY, EMPTY, id, {}, {E::NotFound, E::Forbidden, E::Internal},
          delete_webhook_route),
      row("/v1/webhooks/:id/deliveries", M::Get, READ, F110, NO_BODY, json_array("DeliveryDto"), id, {},
          {E::NotFound, E::Forbidden, E::Internal}, webhook_deliveries_route),
      row("/v1/webhooks/:id/test", M::Post, READ, F000, NO_BODY, EMPTY, id, {},
          {E::NotFound, E::Forbidden, E::ConflictCoded, E::Internal}, test_webhook_route),
  };
}

}  // namespace

const std::vector<RouteRow> ROWS = make_rows();

std::string_view method_text(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

std::string_view RequestContext::path_param(std::string_view name) const {
  for (const auto& [key, value] : path_params) {
    if (key == name) return value;
  }
  return {};
}

}  // namespace corvane::gateway
