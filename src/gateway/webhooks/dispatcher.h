// The webhook fan-out: one task per gateway start reads the event bus (receiver A) and offers every event,
// without waiting, to a queue of 1,024 for one worker; a full queue drops the event (counted, not logged) and a
// lag report of the bus counts the missed events with a warning. The worker, per event, takes the allowlist
// snapshot, skips the event while egress is off, lists the eligible subscriptions (a failed lookup drops the
// event, counted), keeps those whose owner may see the event's meeting (a failed scope read counts as no
// meetings) and starts one detached delivery per subscription (delivery.h) without waiting for it. The fan-out
// ends when the bus closes, after the worker has taken what was queued.
//
// `start_webhook_fanout` is what the gateway's start calls (StartOptions::spawn_webhook_fanout): at the first
// start of the process it first turns rows left "pending" by an earlier process into "failed".
// Concurrency: tasks on the runtime; database work on the blocking pool. The counters are atomics.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "database/pool.h"
#include "gateway/lifecycle/event_bus.h"
#include "gateway/auth/meeting_scope.h"
#include "gateway/webhooks/delivery.h"
#include "gateway/webhooks/store.h"
#include "shell/channel_ends.h"
#include "shell/runtime.h"
#include "shell/shell.h"

namespace corvane::gateway::webhooks::dispatcher {

inline constexpr std::size_t FANOUT_QUEUE_CAPACITY = 1024;

struct FanoutOptions {
  delivery::DeliveryOptions delivery;
  delivery::RetrySchedule schedule = delivery::fanout_schedule();
  // Awaited by the worker before it handles each event (tests hold the worker with it).
  std::function<shell::Task<void>()> before_event;
};

// Offers one event to the worker's queue without waiting; a full queue or a gone worker drops it, counted.
void offer(const shell::Sender<GatewayEvent>& queue, GatewayEvent event);

// Keeps the subscriptions whose owner's scope covers the event: for a meeting event the scope must hold its
// resource id (or be every meeting when it has none); every other kind reaches all.
std::vector<store::WebhookRow> subscribers_in_scope(
    std::vector<std::pair<store::WebhookRow, meeting_scope::MeetingScope>> candidates, const GatewayEvent& event);

// Starts one detached delivery per subscription.
void dispatch(shell::Runtime& runtime, const database::Pool& pool, std::vector<store::WebhookRow> rows,
              const GatewayEvent& event, const FanoutOptions& options, const Allowlist& allowlist);

// The fan-out task's body: runs until the bus closes and the worker has ended.
shell::Task<void> spawn_webhook_fanout(shell::Runtime& runtime, BusReceiver receiver, database::Pool pool,
                                       FanoutOptions options = {});

inline std::atomic<bool> STALE_PENDING_SWEPT{false};
// Turns an earlier process's "pending" rows into "failed" the first time it is called with `done` unset (the
// first start); later calls do nothing. Answers whether it swept.
bool fail_stale_pending_once(const database::Pool& pool, std::atomic<bool>& done = STALE_PENDING_SWEPT);

// The gateway start's fan-out: the stale sweep (first start only), then spawn_webhook_fanout, detached.
void start_webhook_fanout(shell::Shell& app, BusReceiver receiver, const database::Pool& pool);

}  // namespace corvane::gateway::webhooks::dispatcher
