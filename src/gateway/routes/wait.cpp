/*
 * Answers a wait request at once when the awaited state already holds, and otherwise with a held
 * stream that ends at its first frame. Both handlers parse the query, identify the caller, capture
 * the access, subscribe to the bus and read the state before they take a wait slot and build the
 * stream. What differs between the two waits is handed to one shared stream class as target names,
 * a resource filter and a probe. That class returns a frame to end the wait or nothing to leave it
 * open.
 */
#include "gateway/routes/wait.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "audio/session/session_state.h"
#include "gateway/events/envelope.h"
#include "gateway/auth/meeting_scope.h"
#include "gateway/routes/extract.h"
#include "gateway/routes/handler_support.h"
#include "gateway/routes/sse.h"
#include "gateway/routes/wait_access.h"

namespace corvane::gateway::wait {
namespace {

namespace session = audio::session;
using Probe = std::function<shell::Task<std::optional<GatewayEvent>>()>;

// A malformed timeout becomes an error text, while an absent one stays empty, so the handler can
// tell the two apart and apply its default.
struct WaitParams {
  std::optional<std::uint64_t> timeout;
  static std::expected<WaitParams, std::string> from_query(const QueryFields& fields) {
    auto timeout = fields.optional_u64("timeout");
    if (!timeout) return std::unexpected(timeout.error());
    return WaitParams{*timeout};
  }
};

// A missing until is not an error here; the handler turns it down together with unknown words.
struct RecordingWaitParams {
  std::optional<std::string> until;
  std::optional<std::uint64_t> timeout;
  static std::expected<RecordingWaitParams, std::string> from_query(const QueryFields& fields) {
    auto until = fields.optional_string("until");
    if (!until) return std::unexpected(until.error());
    auto timeout = fields.optional_u64("timeout");
    if (!timeout) return std::unexpected(timeout.error());
    return RecordingWaitParams{std::move(*until), *timeout};
  }
};

// The fallback is put in first and the cap applied last, so 7200 becomes 3600 s and a missing
// value with fallback 300 gives 300 s. Capping before the conversion also keeps a huge number from
// overflowing the millisecond count.
std::chrono::milliseconds timeout_of(std::optional<std::uint64_t> seconds, std::uint64_t fallback) {
  return std::chrono::seconds(std::min(seconds.value_or(fallback), MAX_WAIT_SECONDS));
}

// Maps a finished job to its event and a job still under way to nothing. It never yields
// "job.removed", which can reach a wait only over the bus.
std::optional<GatewayEvent> job_terminal_event(const jobs::JobSnapshot& job) {
  switch (job.state) {
    case jobs::JobState::Succeeded: return events::make_event("job.completed", job.id);
    case jobs::JobState::Failed: return events::make_event("job.failed", job.id);
    case jobs::JobState::Cancelled: return events::make_event("job.cancelled", job.id);
    default: return std::nullopt;
  }
}

// One waiting stream: the targets, the resource filter, the probe and the captured access.
class EventWait final : public sse::PacedWait {
 public:
  // The base is built before the members, so it reads the clock and the interval while access is
  // still whole; only then is access moved into access_.
  EventWait(BusReceiver receiver, WaitAuthorization access, std::vector<std::string> targets,
            std::optional<std::string> filter, std::chrono::milliseconds timeout, Probe probe)
      : PacedWait(std::move(receiver), access.clock, timeout, access.recheck_interval), access_(std::move(access)),
        targets_(std::move(targets)), filter_(std::move(filter)), probe_(std::move(probe)) {}

 private:
  // With a filter, the event must carry that very id: a wait on job "a" passes over
  // "job.completed" of job "b" and an event without an id. Without a filter, the name alone
  // decides.
  bool matches(const GatewayEvent& event) const {
    if (std::find(targets_.begin(), targets_.end(), event.event) == targets_.end()) return false;
    return !filter_ || event.resource_id == filter_;
  }

  std::string ended(AccessEnded reason) {
    analytics::emit_wait_ended(analytics::WaitReason::AccessEnded, sse::waited_since(clock(), started()));
    return sse::frame("access_ended", access_ended_data(reason));
  }

  // The check uses the event's own name and id, and its failure replaces the event, so a caller
  // who has lost access gets the reason and not the news. The event is taken by value because it
  // must outlive the suspension.
  shell::Task<std::optional<std::string>> deliver(GatewayEvent event) {
    auto checking = access_.reauthorize(event.event, event.resource_id);
    if (auto reason = co_await std::move(checking)) co_return ended(*reason);
    analytics::emit_wait_ended(analytics::WaitReason::Satisfied, sse::waited_since(clock(), started()));
    co_return sse::envelope_frame(event);
  }

  shell::Task<std::optional<std::string>> on_message(BusMessage message) override {
    if (auto* event = std::get_if<GatewayEvent>(&message)) {
      // Nothing returned here keeps the wait open for the next message.
      if (!matches(*event)) co_return std::nullopt;
      auto delivering = deliver(std::move(*event));
      co_return co_await std::move(delivering);
    }
    if (!probe_) co_return std::nullopt;  // a lag: the probe tells whether the state already holds
    auto probing = probe_();
    auto probed = co_await std::move(probing);
    // No event from the probe means the state is not reached yet, so the wait goes on as if the
    // lag had not happened.
    if (!probed) co_return std::nullopt;
    // A probed event skips matches(), since the probe is already bound to the awaited job or
    // phase, but it still passes the access check in deliver().
    auto delivering = deliver(std::move(*probed));
    co_return co_await std::move(delivering);
  }

  // There is no event to judge here, so the first target stands in for the name and the filter for
  // the id.
  shell::Task<std::optional<std::string>> on_quiet() override {
    auto checking = access_.reauthorize(targets_.front(), filter_);
    if (auto reason = co_await std::move(checking)) co_return ended(*reason);
    co_return std::nullopt;
  }

  std::string on_timeout() override {
    analytics::emit_wait_ended(analytics::WaitReason::Timeout, sse::waited_since(clock(), started()));
    return sse::timeout_frame();
  }

  WaitAuthorization access_;
  // Must not be empty, because on_quiet() reads the first entry.
  std::vector<std::string> targets_;
  // The job's id, or none for recording waits, whose probes make events without a resource id.
  std::optional<std::string> filter_;
  // May be an empty function, in which case a lag is passed over.
  Probe probe_;
};

shell::Task<HandlerResult> jobs_wait(RequestContext& ctx) {
  auto params = GwQuery<WaitParams>::extract(ctx.request);
  if (!params) co_return std::unexpected(std::move(params.error()));
  auto who = caller(ctx);
  if (!who) co_return std::unexpected(std::move(who.error()));
  const std::string job_id(ctx.path_param("id"));
  auto access = WaitAuthorization::capture(ctx.state.deps, ctx.request.head, ctx.state.clock);

  // The scope look-up runs on the blocking pool, so the lambda carries its own deps and token id
  // and does not reach into ctx.
  auto deps = ctx.state.deps;
  auto read_scope = [deps, token = who->token_id] { return meeting_scope::scope_for_token(deps->pool(), token); };
  auto scoping = on_blocking_pool(ctx.state, std::move(read_scope));
  auto scope = co_await std::move(scoping);
  if (!scope) co_return std::unexpected(GatewayError::internal("could not resolve the caller's meeting scope"));

  // Must stay ahead of the snapshot. If the job ends just after the snapshot shows it running, its
  // event is already in this receiver; subscribing later would leave the wait to run until its
  // deadline.
  BusReceiver receiver = ctx.state.events.subscribe();
  auto host = deps->host();
  auto reading = host->job_snapshot(job_id);
  auto snapshot = co_await std::move(reading);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  // A job that is missing and one the caller may not see get the same answer, so the reply does
  // not reveal that the id exists. The first test also guards the dereference in the second.
  if (!*snapshot || !meeting_scope::job_visible(*scope, (*snapshot)->meeting_id)) {
    co_return std::unexpected(GatewayError::not_found());
  }
  if (auto done = job_terminal_event(**snapshot)) {
    // A client that already has this event gets 204, which tells an EventSource to stop
    // reconnecting; sending the frame again would have it come back for the same event.
    if (sse::already_received(ctx.request.head, *done)) co_return empty_response(http::status::no_content);
    co_return event_stream_response(sse::single_frame(sse::envelope_frame(*done)));
  }
  // Taken only now, so that requests answered at once use up no slot. It is moved into the held
  // stream below.
  auto slot = sse::take_wait_slot(ctx.request, who->token_id);
  if (!slot) co_return std::unexpected(std::move(slot.error()));

  // The captures live in the lambda object and not in the coroutine's frame, so the probe must
  // stay stored for as long as its task runs; probe_ does that.
  Probe probe = [host, job_id]() -> shell::Task<std::optional<GatewayEvent>> {
    auto looking = host->job_snapshot(job_id);
    auto job = co_await std::move(looking);
    // A failed read or a vanished job counts as no event here and leaves the wait open, unlike the
    // first read above, which ends the request.
    if (!job || !*job) co_return std::nullopt;
    co_return job_terminal_event(**job);
  };
  auto stream = std::make_shared<EventWait>(
      std::move(receiver), std::move(access),
      std::vector<std::string>{"job.completed", "job.failed", "job.cancelled", "job.removed"}, job_id,
      timeout_of(params->timeout, JOB_WAIT_DEFAULT_SECONDS), std::move(probe));
  co_return event_stream_response(sse::holding(std::move(stream), std::move(*slot)));
}

shell::Task<HandlerResult> recording_wait(RequestContext& ctx) {
  auto params = GwQuery<RecordingWaitParams>::extract(ctx.request);
  if (!params) co_return std::unexpected(std::move(params.error()));
  const bool started = params->until == "started";
  // A missing until equals neither word and is refused here too. Past this point, not started
  // means "stopped".
  if (!started && params->until != "stopped") {
    co_return std::unexpected(GatewayError::bad_request("until must be \"started\" or \"stopped\""));
  }
  auto who = caller(ctx);
  if (!who) co_return std::unexpected(std::move(who.error()));
  auto access = WaitAuthorization::capture(ctx.state.deps, ctx.request.head, ctx.state.clock);
  BusReceiver receiver = ctx.state.events.subscribe();

  auto deps = ctx.state.deps;
  // One function is picked for both the immediate answer and the later probe, so the two cannot
  // judge the same phase word differently.
  auto look = started ? &started_probe : &stopped_probe;
  if (auto now = look(deps->recording().phase_word())) {
    if (sse::already_received(ctx.request.head, *now)) co_return empty_response(http::status::no_content);
    co_return event_stream_response(sse::single_frame(sse::envelope_frame(*now)));
  }
  auto slot = sse::take_wait_slot(ctx.request, who->token_id);
  if (!slot) co_return std::unexpected(std::move(slot.error()));
  Probe probe = [deps, look]() -> shell::Task<std::optional<GatewayEvent>> {
    co_return look(deps->recording().phase_word());
  };
  // The second name of each pair is the failure. The probes never make it, so it can arrive only
  // as a bus event.
  std::vector<std::string> targets = started ? std::vector<std::string>{"recording.started", "recording.failed"}
                                             : std::vector<std::string>{"recording.stopped", "recording.stop_failed"};
  // Without a timeout, until=started waits 30 s and until=stopped 3600 s.
  const auto timeout = timeout_of(params->timeout, started ? STARTED_WAIT_DEFAULT_SECONDS : MAX_WAIT_SECONDS);
  auto stream = std::make_shared<EventWait>(std::move(receiver), std::move(access), std::move(targets), std::nullopt,
                                            timeout, std::move(probe));
  co_return event_stream_response(sse::holding(std::move(stream), std::move(*slot)));
}

}  // namespace

std::optional<GatewayEvent> started_probe(std::uint64_t phase_word) {
  if (!session::capture_live(phase_word)) return std::nullopt;
  return events::make_event("recording.started", std::nullopt);
}

// Stopped means that no capture is live, none is being stopped and no start has been claimed. The
// mask compares the phase code alone, whatever the other bits hold. When nothing is being
// recorded, all three tests are false, so until=stopped is answered at once.
std::optional<GatewayEvent> stopped_probe(std::uint64_t phase_word) {
  const bool stopping = (phase_word & session::PHASE_CODE_BITS) == static_cast<std::uint64_t>(session::PhaseCode::Stopping);
  if (session::capture_live(phase_word) || stopping || session::start_claimed(phase_word)) return std::nullopt;
  return events::make_event("recording.stopped", std::nullopt);
}

}  // namespace corvane::gateway::wait

namespace corvane::gateway {

MethodRoute jobs_wait_route(Method method) { return {method, wait::jobs_wait}; }
MethodRoute recording_wait_route(Method method) { return {method, wait::recording_wait}; }

}  // namespace corvane::gateway
