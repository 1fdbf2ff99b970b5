// The status and the wait of a summary operation (the operation id a regeneration answers):
// GET /v1/meetings/:id/summary/operations/:operation_id answers `OperationStatusDto` as JSON;
// GET …/:operation_id/wait holds a server-sent-event response open until the operation ends ("completed",
// "failed", "cancelled", "superseded" or "interrupted", the frame named by the state with the status as data),
// the access ends ("access_ended" {"reason": …}) or `timeout_ms` passes ("timeout" {}; default 30 s, clamped
// to 1 ms … 60 s), and sends that one frame.
//
// The status is derived afresh each time (`derive`) from the receipt map (summary_operations.h) and the
// meeting's `summary_processes` row, whose `current_attempt` names the current run: a terminal receipt is
// final and answered from memory; an operation that is no longer the current attempt becomes "superseded"; the
// current attempt is built from its row (or, without one, as running since now) and recorded.
//
// Errors: 404 "Not found" for a meeting outside the caller's scope (an unreadable scope holds nothing) and for
// an operation this meeting does not have (a failed read of the current attempt counts as none); 400 for a
// malformed `timeout_ms`. Concurrency: database reads on the blocking pool; the receipt map is shared.
#pragma once

#include <optional>
#include <string>

#include "database/models.h"
#include "gateway/routes/table.h"
#include "gateway/summary_operations.h"
#include "util/json.h"

namespace corvane::gateway::summary_wait {

inline constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{30000};
inline constexpr std::chrono::milliseconds MAX_TIMEOUT{60000};

// The receipt of the current attempt from its process row (or none), stamped `now` where the row gives no time.
summary_operations::OperationReceipt receipt_for(const std::string& meeting_id, const std::string& operation_id,
                                                 const std::optional<database::SummaryProcess>& row,
                                                 util::TimePoint now);

// The receipt this meeting's operation amounts to now, or none. Blocking: call from a blocking worker.
std::optional<summary_operations::OperationReceipt> derive(const database::Pool& pool, const std::string& meeting_id,
                                                           const std::string& operation_id, util::TimePoint now);

// `OperationStatusDto`: operation_id, state, terminal, run_id, created_at, updated_at, error, content_available.
util::OrderedJson status_dto(const summary_operations::OperationReceipt& receipt);

}  // namespace corvane::gateway::summary_wait

namespace corvane::gateway {

MethodRoute summary_operation_status_route(Method method);
MethodRoute summary_operation_wait_route(Method method);

}  // namespace corvane::gateway
