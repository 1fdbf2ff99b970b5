#include "gateway/routes/summary_wait.h"

#include <algorithm>

#include "database/summary_processes_repository.h"
#include "gateway/auth/meeting_scope.h"
#include "gateway/routes/extract.h"
#include "gateway/routes/handler_support.h"
#include "gateway/routes/sse.h"
#include "gateway/routes/wait_access.h"

namespace corvane::gateway::summary_wait {
namespace {

namespace ops = summary_operations;
using ops::OperationReceipt;
using ops::OperationState;
using database::SummaryProcessesRepository;

std::string stamp(util::TimePoint at) { return util::rfc3339(at, util::FractionDigits::Millis, true); }

struct SummaryWaitParams {
  std::optional<std::uint64_t> timeout_ms;
  static std::expected<SummaryWaitParams, std::string> from_query(const QueryFields& fields) {
    auto timeout = fields.optional_u64("timeout_ms");
    if (!timeout) return std::unexpected(timeout.error());
    return SummaryWaitParams{*timeout};
  }
};

std::string terminal_frame(const OperationReceipt& receipt) {
  std::string data;
  try {
    data = util::to_compact(status_dto(receipt));
  } catch (const std::exception&) {
    data = "{}";
  }
  return sse::frame(ops::state_name(receipt.state), data);
}

std::string access_ended_frame(wait::AccessEnded reason) {
  return sse::frame("access_ended", wait::access_ended_data(reason));
}

analytics::WaitReason satisfied_reason(const OperationReceipt& receipt) {
  return receipt.state == OperationState::Superseded ? analytics::WaitReason::Superseded
                                                     : analytics::WaitReason::Satisfied;
}

// The caller's meeting scope holds the meeting; an unreadable scope holds nothing.
shell::Task<bool> in_scope(const GatewayState& state, std::string token_id, std::string meeting_id) {
  auto deps = state.deps;
  auto look = [deps, token_id = std::move(token_id), meeting_id = std::move(meeting_id)] {
    auto scope = meeting_scope::scope_for_token(deps->pool(), token_id);
    return scope && scope->contains(meeting_id);
  };
  auto looking = on_blocking_pool(state, std::move(look));
  co_return co_await std::move(looking);
}

shell::Task<std::optional<OperationReceipt>> derive_on_pool(const GatewayState& state, std::string meeting_id,
                                                            std::string operation_id) {
  auto deps = state.deps;
  auto clock = state.clock ? state.clock : events::system_wait_clock();
  auto work = [deps, clock, meeting_id = std::move(meeting_id), operation_id = std::move(operation_id)] {
    return derive(deps->pool(), meeting_id, operation_id, clock->utc_now());
  };
  auto deriving = on_blocking_pool(state, std::move(work));
  co_return co_await std::move(deriving);
}

class OperationWait final : public sse::PacedWait {
 public:
  OperationWait(BusReceiver receiver, GatewayState state, wait::WaitAuthorization access, std::string meeting_id,
                std::string operation_id, std::chrono::milliseconds timeout)
      : PacedWait(std::move(receiver), access.clock, timeout, access.recheck_interval), state_(std::move(state)),
        access_(std::move(access)), meeting_id_(std::move(meeting_id)), operation_id_(std::move(operation_id)) {
    // Only the receiver ties the wait to the gateway's bus: a sender held here would keep that bus open after
    // its generation ended, and the wait (with every other receiver) would never see it close.
    state_.events = EventBus();
  }

 private:
  std::string ended(wait::AccessEnded reason) {
    analytics::emit_wait_ended(analytics::WaitReason::AccessEnded, sse::waited_since(clock(), started()));
    return access_ended_frame(reason);
  }

  shell::Task<std::optional<std::string>> resolve() {
    auto deriving = derive_on_pool(state_, meeting_id_, operation_id_);
    auto receipt = co_await std::move(deriving);
    if (!receipt || !ops::is_terminal(receipt->state)) co_return std::nullopt;
    auto checking = access_.reauthorize_meeting(meeting_id_);
    if (auto reason = co_await std::move(checking)) co_return ended(*reason);
    analytics::emit_wait_ended(satisfied_reason(*receipt), sse::waited_since(clock(), started()));
    co_return terminal_frame(*receipt);
  }

  // Every event counts, whatever its name, and so does a lag: the bus only wakes the wait.
  shell::Task<std::optional<std::string>> on_message(BusMessage) override {
    auto resolving = resolve();
    co_return co_await std::move(resolving);
  }

  shell::Task<std::optional<std::string>> on_quiet() override {
    auto checking = access_.reauthorize_meeting(meeting_id_);
    if (auto reason = co_await std::move(checking)) co_return ended(*reason);
    auto resolving = resolve();
    co_return co_await std::move(resolving);
  }

  std::string on_timeout() override {
    analytics::emit_wait_ended(analytics::WaitReason::Timeout, sse::waited_since(clock(), started()));
    return sse::timeout_frame();
  }

  GatewayState state_;
  wait::WaitAuthorization access_;
  std::string meeting_id_;
  std::string operation_id_;
};

shell::Task<HandlerResult> status(RequestContext& ctx) {
  auto who = caller(ctx);
  if (!who) co_return std::unexpected(std::move(who.error()));
  const std::string meeting_id(ctx.path_param("id"));
  const std::string operation_id(ctx.path_param("operation_id"));
  auto checking = in_scope(ctx.state, who->token_id, meeting_id);
  if (!co_await std::move(checking)) co_return std::unexpected(GatewayError::not_found());
  auto deriving = derive_on_pool(ctx.state, meeting_id, operation_id);
  auto receipt = co_await std::move(deriving);
  if (!receipt) co_return std::unexpected(GatewayError::not_found());
  co_return json_response(http::status::ok, util::to_compact(status_dto(*receipt)));
}

shell::Task<HandlerResult> wait_route(RequestContext& ctx) {
  auto who = caller(ctx);
  if (!who) co_return std::unexpected(std::move(who.error()));
  auto params = GwQuery<SummaryWaitParams>::extract(ctx.request);
  if (!params) co_return std::unexpected(std::move(params.error()));
  const std::string meeting_id(ctx.path_param("id"));
  const std::string operation_id(ctx.path_param("operation_id"));
  auto checking = in_scope(ctx.state, who->token_id, meeting_id);
  if (!co_await std::move(checking)) co_return std::unexpected(GatewayError::not_found());

  auto access = wait::WaitAuthorization::capture(ctx.state.deps, ctx.request.head, ctx.state.clock);
  BusReceiver receiver = ctx.state.events.subscribe();
  auto deriving = derive_on_pool(ctx.state, meeting_id, operation_id);
  auto receipt = co_await std::move(deriving);
  if (!receipt) co_return std::unexpected(GatewayError::not_found());

  if (ops::is_terminal(receipt->state)) {
    auto rechecking = access.reauthorize_meeting(meeting_id);
    if (auto reason = co_await std::move(rechecking)) {
      analytics::emit_wait_ended(analytics::WaitReason::AccessEnded, analytics::WaitedBucket::Under5s);
      co_return event_stream_response(sse::single_frame(access_ended_frame(*reason)));
    }
    analytics::emit_wait_ended(satisfied_reason(*receipt), analytics::WaitedBucket::Under5s);
    co_return event_stream_response(sse::single_frame(terminal_frame(*receipt)));
  }
  auto slot = sse::take_wait_slot(ctx.request, who->token_id);
  if (!slot) co_return std::unexpected(std::move(slot.error()));

  const std::uint64_t wanted = params->timeout_ms.value_or(static_cast<std::uint64_t>(DEFAULT_TIMEOUT.count()));
  const auto timeout = std::chrono::milliseconds(
      std::clamp<std::uint64_t>(wanted, 1, static_cast<std::uint64_t>(MAX_TIMEOUT.count())));
  auto stream = std::make_shared<OperationWait>(std::move(receiver), ctx.state, std::move(access), meeting_id,
                                                operation_id, timeout);
  co_return event_stream_response(sse::holding(std::move(stream), std::move(*slot)));
}

}  // namespace

OperationReceipt receipt_for(const std::string& meeting_id, const std::string& operation_id,
                             const std::optional<database::SummaryProcess>& row, util::TimePoint now) {
  OperationReceipt receipt;
  receipt.operation_id = operation_id;
  receipt.run_id = operation_id;
  receipt.meeting_id = meeting_id;
  if (!row) {
    receipt.created_at = receipt.updated_at = stamp(now);
    receipt.state = OperationState::Running;
    return receipt;
  }
  receipt.created_at = stamp(row->created_at);
  receipt.updated_at = stamp(row->updated_at);
  if (row->status == "completed") {
    receipt.state = OperationState::Completed;
  } else if (row->status == "cancelled") {
    receipt.state = OperationState::Cancelled;
  } else if (row->status == "failed") {
    receipt.state = OperationState::Failed;
  } else {
    receipt.state = OperationState::Running;
  }
  if (receipt.state == OperationState::Failed) {
    receipt.error = "summary generation failed";
    receipt.content_available = row->result_backup.has_value();
  } else {
    receipt.content_available = row->result.has_value();
  }
  return receipt;
}

std::optional<OperationReceipt> derive(const database::Pool& pool, const std::string& meeting_id,
                                       const std::string& operation_id, util::TimePoint now) {
  if (auto held = ops::get(operation_id); held && held->meeting_id == meeting_id && ops::is_terminal(held->state)) {
    return held;
  }
  auto current = SummaryProcessesRepository::get_current_attempt(pool, meeting_id);
  if (!current) return std::nullopt;
  if (*current != operation_id) {
    auto held = ops::get(operation_id);
    if (!held || held->meeting_id != meeting_id) return std::nullopt;
    ops::mark_superseded(operation_id, now);
    auto now_held = ops::get(operation_id);
    return now_held ? now_held : held;
  }
  auto row = SummaryProcessesRepository::get_summary_data(pool, meeting_id);
  OperationReceipt receipt = receipt_for(meeting_id, operation_id, row ? *row : std::nullopt, now);
  ops::record(receipt, now);
  return receipt;
}

util::OrderedJson status_dto(const OperationReceipt& receipt) {
  util::OrderedJson out = util::OrderedJson::object();
  out["operation_id"] = receipt.operation_id;
  out["state"] = std::string(ops::state_name(receipt.state));
  out["terminal"] = ops::is_terminal(receipt.state);
  out["run_id"] = receipt.run_id ? util::OrderedJson(*receipt.run_id) : util::OrderedJson(nullptr);
  out["created_at"] = receipt.created_at;
  out["updated_at"] = receipt.updated_at;
  out["error"] = receipt.error ? util::OrderedJson(*receipt.error) : util::OrderedJson(nullptr);
  out["content_available"] = receipt.content_available;
  return out;
}

}  // namespace corvane::gateway::summary_wait

namespace corvane::gateway {

MethodRoute summary_operation_status_route(Method method) { return {method, summary_wait::status}; }
MethodRoute summary_operation_wait_route(Method method) { return {method, summary_wait::wait_route}; }

}  // namespace corvane::gateway
