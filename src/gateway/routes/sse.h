// The server-sent-event pieces the gateway's waits share: the frame text ("event: {name}\ndata: {json}\nid: {id}\n\n"),
// the keep-alive comment written every 15 seconds while a wait is open, a stream of one ready frame (an answer
// given at once), and `PacedWait`, the loop every waiting stream runs until it yields its one frame:
//
//   deadline passed            → on_timeout()'s frame
//   15 s since the last piece  → the keep-alive comment (the wait goes on)
//   re-check interval quiet    → on_quiet(): a frame ends the wait, none goes on (the interval starts afresh)
//   a bus event or a lag       → on_message(): the same; every message received restarts the interval
//   the bus closed, or stop()  → the end, without a frame
//
// Times come from the state's `WaitClock`, so tests move them by hand. Concurrency: one task pulls `next`;
// `stop` may come from any thread (the connection closing).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/analytics.h"
#include "gateway/error.h"
#include "gateway/lifecycle/event_bus.h"
#include "gateway/events/wait_clock.h"
#include "gateway/server/http_message.h"
#include "gateway/server/wait_limiter.h"
#include "shell/runtime.h"

namespace corvane::gateway::sse {

inline constexpr std::chrono::seconds KEEP_ALIVE_INTERVAL{15};
inline constexpr std::string_view KEEP_ALIVE = ":\n\n";

// "event: {name}\ndata: {data}\nid: {id}\n\n"; the id is the name unless one is given.
std::string frame(std::string_view name, std::string_view data, std::string_view id = {});
// The id of an event's frame: "{event}:{resource id}" (empty after ":" without one). It is the same whenever
// that event ends a wait, so a client reconnecting with it as Last-Event-ID can be told the wait is over.
std::string frame_id(const GatewayEvent& event);
// The event's own frame: its name, its envelope without a delivery id as data, and frame_id.
std::string envelope_frame(const GatewayEvent& event);
// True when the request's Last-Event-ID names `event`'s frame: the client has already received the event that
// ends this wait (an EventSource reconnects after the stream ends; answered 204, it stops). An event without a
// resource matches a frame of its name whatever resource that frame named.
bool already_received(const http::request_header<>& head, const GatewayEvent& event);
// "timeout" with {}.
std::string timeout_frame();

// A stream that yields `frame` and ends.
std::shared_ptr<EventStream> single_frame(std::string frame);

// The refusal of a wait beyond the waits' share of the listener, in all or of its credential (wait_limiter.h).
inline constexpr std::string_view TOO_MANY_WAITS_CODE = "too_many_waits";
inline constexpr std::string_view TOO_MANY_WAITS =
    "too many waits are open on this listener or with this credential; retry when one has ended";
inline constexpr std::uint64_t TOO_MANY_WAITS_RETRY_AFTER_SECONDS = 5;

// The slot of one more wait of `token_id` on the request's listener (none is needed outside a listener), or
// TooManyRequestsCoded with the refusal above. Taken once the wait is known to be needed (after the checks that
// answer 404 and the answers given at once), before it starts waiting; held by `holding`.
std::expected<std::optional<WaitSlot>, GatewayError> take_wait_slot(const GatewayRequest& request,
                                                                    const std::string& token_id);
// `stream`, keeping `slot` until the stream is destroyed (the listener has written its last piece).
std::shared_ptr<EventStream> holding(std::shared_ptr<EventStream> stream, std::optional<WaitSlot> slot);

// The bucket of the whole seconds from `started` to the clock's now.
analytics::WaitedBucket waited_since(const events::WaitClock& clock, events::SteadyTime started);

class PacedWait : public EventStream {
 public:
  shell::Task<std::optional<std::string>> next() final;
  void stop() final;

 protected:
  PacedWait(BusReceiver receiver, std::shared_ptr<const events::WaitClock> clock, std::chrono::milliseconds timeout,
            std::chrono::seconds recheck_interval);

  virtual shell::Task<std::optional<std::string>> on_message(BusMessage message) = 0;
  virtual shell::Task<std::optional<std::string>> on_quiet() = 0;
  virtual std::string on_timeout() = 0;

  const events::WaitClock& clock() const { return *clock_; }
  events::SteadyTime started() const { return started_; }

 private:
  BusReceiver receiver_;
  std::shared_ptr<const events::WaitClock> clock_;
  std::chrono::seconds recheck_interval_;
  events::SteadyTime started_;
  events::SteadyTime deadline_;
  events::SteadyTime recheck_at_;
  events::SteadyTime keep_alive_at_;
  std::atomic<bool> stopped_{false};
  bool done_ = false;
};

}  // namespace corvane::gateway::sse
