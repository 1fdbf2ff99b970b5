// The job routes (rows 20, 21 and 23 to 27): list the background jobs, read one, submit a diarization of a meeting,
// and cancel, pause, resume or retry a job, all through the host (`Host::list_jobs`, `job_snapshot`,
// `submit_diarization_job`, `control_job`). Also `map_job_err`, the one translation of the job system's refusal
// texts into API errors, which the host applies to every submission and control call.
//
// - Meeting scope: under a restricted scope a job is visible only when its meeting is in the set (a job without a
//   meeting never is); a hidden job is answered exactly like a missing one (404 "Not found"). A scope that cannot
//   be read is 500, with nothing read or changed.
// - cancel, pause, resume: an unknown or hidden id is 404 without a control call; pause and resume of an import are
//   409 "import_not_pausable" whatever its state; success is 200 with an empty body.
// - retry: an unknown id goes to the host at once (its "Job not found" becomes 404); an import whose uploaded
//   source can no longer be inspected is 409 "source_gone"; a diarization job with a meeting is retried as a fresh
//   diarization of that meeting; the reply carries the new job's id.
// - submit: the meeting must be in scope; success sends "agent_job_created" {"origin":"agent","kind":"diarization"}.
//
// Errors: `GatewayError` values as above; the host's errors pass unchanged. Concurrency: no state of their own;
// the scope look-ups run on the blocking pool. Reading the snapshot and the control call are two steps: the host's
// answer to the control call decides when the job changed in between.
#pragma once

#include <optional>
#include <string>

#include "gateway/error.h"
#include "gateway/routes/table.h"
#include "jobs/types.h"

namespace corvane::gateway {

// The API error of one refusal text, compared byte for byte; every unknown text is the internal error.
GatewayError map_job_err(std::string text);

// The meeting of a diarization job that names one: its retry is a fresh diarization of that meeting.
std::optional<std::string> plan_retry(const jobs::JobSnapshot& snapshot);

// 409 "source_gone" when an import's manifest names a source file whose status cannot be read.
std::optional<GatewayError> import_retry_source_gone(const std::optional<jobs::JobRetryManifest>& manifest);

MethodRoute list_jobs_route(Method method);
MethodRoute get_job_route(Method method);
MethodRoute submit_diarization_route(Method method);
MethodRoute cancel_job_route(Method method);
MethodRoute pause_job_route(Method method);
MethodRoute resume_job_route(Method method);
MethodRoute retry_job_route(Method method);

}  // namespace corvane::gateway
