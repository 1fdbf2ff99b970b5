/*
 * Moves events from the bus to webhook deliveries in two stages, so that database lookups do not
 * hold up reading the bus. `recv_forward_loop` reads and queues; `dispatch_worker` takes queued
 * events one at a time and has `handle_event` choose the rows and start their deliveries. Both
 * coroutines hold the same `Fanout` by shared pointer, so it lives until the last of them ends.
 * Deliveries are detached, so the end of the fan-out does not mean that they have finished.
 */
#include "gateway/webhooks/dispatcher.h"

#include <memory>

#include "gateway/events/envelope.h"
#include "gateway/webhooks/notes.h"
#include "util/log.h"

namespace corvane::gateway::webhooks::dispatcher {

namespace {
constexpr std::string_view kLogTarget = "app_lib::gateway::webhooks::dispatcher";

// The fan-out's state, shared by its two tasks through named pointers (shell/runtime.h's coroutine-temporary rule).
struct Fanout {
  // Not owned: the runtime must outlive both tasks and the deliveries, which capture it by
  // reference.
  shell::Runtime* runtime;
  database::Pool pool;
  FanoutOptions options;
  // Optional so that the loop can destroy the receiver while the worker still holds this struct.
  std::optional<BusReceiver> bus;
  // Room for one value, so the worker's signal is kept even when it comes before the loop waits
  // for it.
  std::shared_ptr<shell::Channel<bool>> worker_done = std::make_shared<shell::Channel<bool>>(1);
};

shell::Task<void> handle_event(std::shared_ptr<Fanout> fanout, GatewayEvent event) {
  const Allowlist allowlist = webhook_local_allowlist();
  // Tested before the lookup, so a switched-off egress costs no database work; the event is not
  // counted as dropped.
  if (!delivery::egress_live()) {
    CZ_DEBUG("webhook dispatch: egress disabled, skipping fan-out for {}", event.event);
    co_return;
  }
  auto lookup = [pool = fanout->pool, name = event.event]()
      -> database::DbResult<std::vector<std::pair<store::WebhookRow, meeting_scope::MeetingScope>>> {
    auto rows = store::list_by_event(pool, name);
    if (!rows) return database::db_fail(rows.error());
    std::vector<std::pair<store::WebhookRow, meeting_scope::MeetingScope>> scoped;
    for (auto& row : *rows) {
      // Read before the row is moved, as it needs the row's owner. On failure the row stays listed
      // with an empty scope, so events of other kinds still reach it.
      auto scope = meeting_scope::scope_for_token(pool, row.owner_token_id);
      scoped.emplace_back(std::move(row), scope ? *scope : meeting_scope::MeetingScope::only({}));
    }
    return scoped;
  };
  auto pending = fanout->runtime->spawn_blocking(std::move(lookup));
  auto candidates = co_await std::move(pending);
  if (!candidates) {
    CZ_ERROR("webhook dispatch: failed to list subscribers for event {}: {}", event.event, candidates.error().text());
    // Counts one event, however many subscribers it had; the lookup is not repeated.
    note_dropped_events(1);
    co_return;
  }
  auto kept = subscribers_in_scope(std::move(*candidates), event);
  dispatch(*fanout->runtime, fanout->pool, std::move(kept), event, fanout->options, allowlist);
}

shell::Task<void> dispatch_worker(std::shared_ptr<Fanout> fanout,
                                  std::shared_ptr<shell::Receiver<GatewayEvent>> queue) {
  while (true) {
    std::optional<GatewayEvent> next = co_await queue->receive();
    if (!next) break;
    if (fanout->options.before_event) {
      auto hold = fanout->options.before_event();
      co_await std::move(hold);
    }
    auto handling = handle_event(fanout, std::move(*next));
    // The next event waits for this one's lookup but not for its deliveries; slow lookups
    // therefore show up as a filling queue.
    co_await std::move(handling);
  }
  fanout->worker_done->try_send(true);
}

shell::Task<void> recv_forward_loop(std::shared_ptr<Fanout> fanout) {
  auto [sender, receiver] = shell::make_channel<GatewayEvent>(FANOUT_QUEUE_CAPACITY);
  auto queue = std::make_shared<shell::Receiver<GatewayEvent>>(std::move(receiver));
  // The pointers are passed by value, so the worker's coroutine frame owns its copies and does not
  // depend on this lambda.
  fanout->runtime->spawn_task([fanout, queue]() { return dispatch_worker(fanout, queue); });
  std::optional<shell::Sender<GatewayEvent>> open(std::move(sender));
  while (true) {
    BusMessage message = co_await fanout->bus->receive();
    if (auto* event = std::get_if<GatewayEvent>(&message)) {
      offer(*open, std::move(*event));
    } else if (auto* lagged = std::get_if<BusLagged>(&message)) {
      CZ_WARN("webhook fan-out: receiver lagged behind the event bus, dropped {} event(s) - some webhook subscribers "
              "may not have been notified",
              lagged->missed);
      note_dropped_events(lagged->missed);
    } else {
      break;
    }
  }
  // The sender must go before the wait below: the worker leaves its loop only when `receive` comes
  // back empty, so with the sender still open both tasks would wait for each other.
  open.reset();
  fanout->bus.reset();
  co_await fanout->worker_done->receive();
}
}  // namespace

void offer(const shell::Sender<GatewayEvent>& queue, GatewayEvent event) {
  if (queue.try_send(std::move(event)) != shell::SendResult::Sent) note_dropped_events(1);
}

std::vector<store::WebhookRow> subscribers_in_scope(
    std::vector<std::pair<store::WebhookRow, meeting_scope::MeetingScope>> candidates, const GatewayEvent& event) {
  const bool meeting = events::resource_kind_for(event.event) == "meeting";
  std::vector<store::WebhookRow> kept;
  for (auto& [row, scope] : candidates) {
    // A meeting event with id "m1" needs a scope that contains "m1"; one without an id reaches
    // only owners whose scope is `all`.
    const bool visible = !meeting || (event.resource_id ? scope.contains(*event.resource_id) : scope.all);
    if (visible) kept.push_back(std::move(row));
  }
  return kept;
}

void dispatch(shell::Runtime& runtime, const database::Pool& pool, std::vector<store::WebhookRow> rows,
              const GatewayEvent& event, const FanoutOptions& options, const Allowlist& allowlist) {
  for (auto& row : rows) {
    // The delivery outlives this call, so the closure holds copies of everything but the runtime.
    runtime.spawn_task([&runtime, pool, row = std::move(row), event, schedule = options.schedule, allowlist,
                        seams = options.delivery]() {
      return delivery::deliver_event(runtime, pool, row, event, schedule, allowlist, seams);
    });
  }
}

shell::Task<void> spawn_webhook_fanout(shell::Runtime& runtime, BusReceiver receiver, database::Pool pool,
                                       FanoutOptions options) {
  auto fanout = std::make_shared<Fanout>(Fanout{&runtime, std::move(pool), std::move(options), std::move(receiver)});
  return recv_forward_loop(fanout);
}

bool fail_stale_pending_once(const database::Pool& pool, std::atomic<bool>& done) {
  // The flag is set before the sweep, so of two simultaneous callers only one sweeps. A failed
  // sweep leaves it set: it is logged, not repeated, and the answer is still true.
  if (done.exchange(true)) return false;
  auto swept = store::fail_stale_pending(pool);
  if (!swept) {
    CZ_ERROR("webhook dispatch: failed to close deliveries left pending by an earlier run: {}", swept.error().text());
  } else if (*swept > 0) {
    CZ_INFO("webhook dispatch: {} delivery row(s) left pending by an earlier run marked failed", *swept);
  }
  return true;
}

void start_webhook_fanout(shell::Shell& app, BusReceiver receiver, const database::Pool& pool) {
  shell::Runtime& runtime = app.runtime();
  auto held = std::make_shared<BusReceiver>(std::move(receiver));
  runtime.spawn_task([&runtime, held, pool]() -> shell::Task<void> {
    auto sweep = [pool] { fail_stale_pending_once(pool); };
    auto sweeping = runtime.spawn_blocking(std::move(sweep));
    // Awaited before the fan-out starts, so the sweep cannot catch "pending" rows written by this
    // fan-out's own deliveries.
    co_await std::move(sweeping);
    auto fanout = spawn_webhook_fanout(runtime, std::move(*held), pool);
    co_await std::move(fanout);
  });
}

}  // namespace corvane::gateway::webhooks::dispatcher
