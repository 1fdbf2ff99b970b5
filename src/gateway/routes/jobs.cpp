/*
 * Answers the job routes by settling which meetings the caller may see before acting on a job
 * through the host. Listing and reading one job fetch the scope first and test each snapshot
 * against it; the control routes fetch the snapshot first, because its meeting id is what the
 * scope is tested against. Cancel, pause and resume share one coroutine, while retry has its own,
 * since it chooses between two actions and must get a job id back. Failures travel as `GwResult`
 * errors and end the handler at the step where they arise.
 */
#include "gateway/routes/jobs.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <system_error>
#include <utility>
#include <variant>

#include "gateway/auth/meeting_scope.h"
#include "gateway/routes/extract.h"
#include "gateway/routes/handler_support.h"
#include "gateway/types/requests.h"
#include "gateway/types/responses.h"
#include "jobs/diarization_submission.h"
#include "jobs/manager.h"
#include "jobs/retry.h"
#include "util/json.h"
#include "util/log.h"

namespace corvane::gateway {
namespace {

constexpr std::string_view kLogTarget = "app_lib::gateway::routes::jobs";
constexpr std::string_view RECORDING_STOPPING_PREFIX = "Cannot start audio import while a recording is finishing";
constexpr std::string_view SOURCE_GONE_MESSAGE =
    "the uploaded audio for this import is no longer available; re-upload it to POST /v1/jobs/import to run it again";

// The caller's meeting scope, read on the blocking pool; 500 when it cannot be read.
shell::Task<GwResult<meeting_scope::MeetingScope>> caller_scope(const RequestContext& context) {
  // The credential is checked before any work is queued, so a request without one costs no
  // blocking thread. The closure holds its own copies of the state and the token id, because it
  // runs on another thread and must not read the request.
  auto who = caller(context);
  if (!who) co_return std::unexpected(std::move(who.error()));
  auto work = [state = context.state, token = who->token_id] { return scope_or_internal(state.deps->pool(), token); };
  co_return co_await on_blocking_pool(context.state, std::move(work));
}

// Passes only when the scope admits `meeting_id`, which may be empty for a job without a meeting.
// The refusal is a plain 404 rather than a 403, so the caller can't tell a hidden meeting from a
// missing one. Each call reads the scope afresh.
shell::Task<GwResult<void>> require_visible(const RequestContext& context, std::optional<std::string> meeting_id) {
  auto scope = co_await caller_scope(context);
  if (!scope) co_return std::unexpected(std::move(scope.error()));
  if (!meeting_scope::job_visible(*scope, meeting_id)) co_return std::unexpected(GatewayError::not_found());
  co_return GwResult<void>{};
}

shell::Task<HandlerResult> list_jobs(RequestContext& context) {
  auto scope = co_await caller_scope(context);
  if (!scope) co_return std::unexpected(std::move(scope.error()));
  auto listed = co_await context.state.deps->host()->list_jobs();
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  JobListResponse response;
  for (const auto& snapshot : *listed) {
    // Hidden jobs are dropped silently: with three jobs of which one is out of scope, the reply
    // lists two and gives no sign of the third.
    if (meeting_scope::job_visible(*scope, snapshot.meeting_id)) response.jobs.push_back(job_dto(snapshot));
  }
  co_return ok_json(response);
}

shell::Task<HandlerResult> get_job(RequestContext& context) {
  auto scope = co_await caller_scope(context);
  if (!scope) co_return std::unexpected(std::move(scope.error()));
  // The call is made apart from the await (shell/runtime.h's coroutine-temporary rule).
  std::string id(context.path_param("id"));
  auto finding = context.state.deps->host()->job_snapshot(std::move(id));
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // The emptiness test must come first, as the right-hand side dereferences the snapshot. Both
  // cases share one answer, so an id can't be probed for existence.
  if (!*found || !meeting_scope::job_visible(*scope, (*found)->meeting_id)) {
    co_return std::unexpected(GatewayError::not_found());
  }
  co_return ok_json(job_dto(**found));
}

shell::Task<HandlerResult> submit_diarization(RequestContext& context) {
  auto body = co_await GwJson<SubmitDiarizationRequest>::extract(context.request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The check has to precede the submission, because the host is handed only the meeting id and
  // speaker count and learns nothing of the caller's scope.
  if (auto visible = co_await require_visible(context, body->meeting_id); !visible) {
    co_return std::unexpected(std::move(visible.error()));
  }
  auto host = context.state.deps->host();
  auto submitted = co_await host->submit_diarization_job(body->meeting_id, body->speaker_count);
  if (!submitted) co_return std::unexpected(std::move(submitted.error()));
  // Reached only once the host has accepted the job, so refused submissions are not counted.
  host->track_event("agent_job_created", {{"origin", "agent"}, {"kind", "diarization"}});
  co_return ok_json(JobIdResponse{std::move(*submitted)});
}

// The snapshot of a visible job: 404 for an unknown or hidden id.
shell::Task<GwResult<jobs::JobSnapshot>> visible_job(const RequestContext& context, const std::string& id) {
  auto found = co_await context.state.deps->host()->job_snapshot(id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return std::unexpected(GatewayError::not_found());
  // The scope can be tested only now, since the job's meeting is known from its snapshot alone.
  if (auto visible = co_await require_visible(context, (*found)->meeting_id); !visible) {
    co_return std::unexpected(std::move(visible.error()));
  }
  co_return std::move(**found);
}

// Cancel, pause and resume: one shape; `verb` names the refused import action ("paused", "resumed"), none for
// cancel.
shell::Task<HandlerResult> control(RequestContext& context, JobControlAction::Kind kind,
                                   std::optional<std::string_view> verb) {
  // The id is copied into the coroutine's frame because it is used again after the first await,
  // for the control call.
  const std::string id(context.path_param("id"));
  auto job = co_await visible_job(context, id);
  if (!job) co_return std::unexpected(std::move(job.error()));
  // Tested after visibility, so that a hidden import is a 404 and its kind stays undisclosed.
  // Pausing a visible import gives "imports cannot be paused via the API; …"; cancel passes no
  // verb and skips this test.
  if (verb && job->kind == jobs::JobKind::Import) {
    co_return std::unexpected(GatewayError::conflict_coded(
        "import_not_pausable",
        fmt::format("imports cannot be {} via the API; cancel the import and re-submit it instead", *verb)));
  }
  // The second member stays empty here; only a diarization retry fills it, with a meeting id.
  JobControlAction action{kind, {}};
  auto controlling = context.state.deps->host()->control_job(id, std::move(action));
  auto done = co_await std::move(controlling);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return empty_response(http::status::ok);
}

// Not a coroutine itself: it hands back the task of `control`. The verbs passed by its two
// siblings are string literals, so the view kept in that task stays valid across its awaits.
shell::Task<HandlerResult> cancel(RequestContext& context) {
  return control(context, JobControlAction::Kind::Cancel, std::nullopt);
}
shell::Task<HandlerResult> pause_job(RequestContext& context) {
  return control(context, JobControlAction::Kind::Pause, "paused");
}
shell::Task<HandlerResult> resume_job(RequestContext& context) {
  return control(context, JobControlAction::Kind::Resume, "resumed");
}

// Starts from a plain Retry and changes it only if the snapshot calls for it. An unknown id keeps
// the plain Retry and leaves the refusal to the host. A visible diarization job of meeting "m1"
// becomes RetryDiarization with "m1"; an import stays a plain Retry once its source has been
// found.
shell::Task<HandlerResult> retry(RequestContext& context) {
  const std::string id(context.path_param("id"));
  auto host = context.state.deps->host();
  auto found = co_await host->job_snapshot(id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  JobControlAction action{JobControlAction::Kind::Retry, {}};
  if (*found) {
    if (auto visible = co_await require_visible(context, (*found)->meeting_id); !visible) {
      co_return std::unexpected(std::move(visible.error()));
    }
    // Comes after the visibility check, so the 409 about a lost source is never shown for a hidden
    // job.
    if (auto gone = import_retry_source_gone((*found)->retry_manifest)) co_return std::unexpected(std::move(*gone));
    if (auto meeting = plan_retry(**found)) action = {JobControlAction::Kind::RetryDiarization, std::move(*meeting)};
  }
  // Noted before `action` is moved into the call, for the wording of the error below.
  const bool diarization = action.kind == JobControlAction::Kind::RetryDiarization;
  auto done = co_await host->control_job(id, std::move(action));
  if (!done) co_return std::unexpected(std::move(done.error()));
  // A retry must yield the id of a new job, so success without one is turned into a 500 instead of
  // a reply with no id.
  if (!*done) {
    co_return std::unexpected(
        GatewayError::internal(diarization ? "retry_diarization returned no job id" : "retry returned no job id"));
  }
  co_return ok_json(JobIdResponse{std::move(**done)});
}

}  // namespace

// Takes the text by value so that it can be moved into the error; except for the unknown job, the
// reply keeps the host's wording. ANOTHER_JOB_LIVE, for example, matches none of the single tests,
// reaches the last row of the table and becomes a conflict coded "engine_busy".
GatewayError map_job_err(std::string text) {
  using jobs::ANOTHER_JOB_LIVE, jobs::ONLY_FAILED_OR_CANCELLED, jobs::RETRY_DATA_UNAVAILABLE,
      jobs::RETRY_WHILE_RECORDING, jobs::RETRY_WHILE_SUMMARY;
  if (text == jobs::JOB_NOT_FOUND) return GatewayError::not_found();
  if (text == jobs::INVALID_MEETING_ID) return GatewayError::bad_request(std::move(text));
  if (text == jobs::DIARIZATION_CONFLICT) return GatewayError::conflict(std::move(text));
  // Compared by prefix, unlike the other texts, so a message that goes on after "finishing" still
  // matches and is passed on whole. The prefix is 56 characters long; changing its wording means
  // changing this number too.
  if (text.size() >= 56 && text.starts_with(RECORDING_STOPPING_PREFIX)) {
    return GatewayError::conflict_coded("recording_stopping", std::move(text));
  }
  if (text == jobs::FOLDER_MISSING) return GatewayError::invalid_request(std::move(text));
  if (text == jobs::FOLDER_LOOKUP_FAILED) return GatewayError::service_unavailable(std::move(text));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> CODED{{
      {ONLY_FAILED_OR_CANCELLED, "not_terminal"},
      {RETRY_WHILE_RECORDING, "recording_active"},
      {RETRY_WHILE_SUMMARY, "summary_generating"},
      {RETRY_DATA_UNAVAILABLE, "not_retryable"},
      {ANOTHER_JOB_LIVE, "engine_busy"},
  }};
  for (const auto& [known, code] : CODED) {
    if (text == known) return GatewayError::conflict_coded(std::string(code), std::move(text));
  }
  return GatewayError::internal(std::move(text));
}

std::optional<std::string> plan_retry(const jobs::JobSnapshot& snapshot) {
  // A diarization job without a meeting also yields nothing, through its empty `meeting_id`, and
  // is then retried by the plain action.
  if (snapshot.kind != jobs::JobKind::Diarization) return std::nullopt;
  return snapshot.meeting_id;
}

std::optional<GatewayError> import_retry_source_gone(const std::optional<jobs::JobRetryManifest>& manifest) {
  // Without a manifest, or with one of another kind, there is no source to inspect and the retry
  // goes ahead.
  if (!manifest) return std::nullopt;
  const auto* import = std::get_if<jobs::ImportManifest>(&*manifest);
  if (import == nullptr) return std::nullopt;
  std::error_code ec;
  (void)std::filesystem::status(import->source_path, ec);
  // Any error counts as gone, not just a missing file: a directory that may not be searched gives
  // the same 409. The error-code overload keeps `status` from throwing on such a failure.
  if (!ec) return std::nullopt;
  CZ_INFO("job retry refused: the uploaded import source is gone");
  return GatewayError::conflict_coded("source_gone", std::string(SOURCE_GONE_MESSAGE));
}

MethodRoute list_jobs_route(Method method) { return bind_handler<list_jobs>(method); }
MethodRoute get_job_route(Method method) { return bind_handler<get_job>(method); }
MethodRoute submit_diarization_route(Method method) { return bind_handler<submit_diarization>(method); }
MethodRoute cancel_job_route(Method method) { return bind_handler<cancel>(method); }
MethodRoute pause_job_route(Method method) { return bind_handler<pause_job>(method); }
MethodRoute resume_job_route(Method method) { return bind_handler<resume_job>(method); }
MethodRoute retry_job_route(Method method) { return bind_handler<retry>(method); }

}  // namespace corvane::gateway
