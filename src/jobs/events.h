// The names and payloads of the job events that the interface follows ("job-created" ... "job-removed").
// Every payload is a JSON object with its keys in a fixed order; the emitters are the job manager, its runner,
// the progress forwarder and the job commands. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "jobs/types.h"
#include "util/json.h"

namespace corvane::jobs {

inline constexpr std::string_view JOB_CREATED = "job-created";
inline constexpr std::string_view JOB_PROGRESS = "job-progress";
inline constexpr std::string_view JOB_PAUSED = "job-paused";
inline constexpr std::string_view JOB_RESUMED = "job-resumed";
inline constexpr std::string_view JOB_CANCELLING = "job-cancelling";
inline constexpr std::string_view JOB_CANCELLED = "job-cancelled";
inline constexpr std::string_view JOB_COMPLETED = "job-completed";
inline constexpr std::string_view JOB_FAILED = "job-failed";
inline constexpr std::string_view JOB_REMOVED = "job-removed";

// {"id","stage","progress","message"}: a forwarded progress message and the running-start payload alike.
util::OrderedJson progress_payload(std::string_view id, std::string_view stage, float progress,
                                   const std::optional<std::string>& message);
// {"id","kind"}: resumed, cancelling, cancelled.
util::OrderedJson kind_payload(std::string_view id, JobKind kind);
// {"id","kind","state"}
util::OrderedJson paused_payload(std::string_view id, JobKind kind, JobState state);
// {"id","kind","result"}
util::OrderedJson completed_payload(std::string_view id, JobKind kind, const JobResult& result);
// {"id","kind","error"}
util::OrderedJson failed_payload(std::string_view id, JobKind kind, std::string_view error);
// {"id"}
util::OrderedJson removed_payload(std::string_view id);

}  // namespace corvane::jobs
