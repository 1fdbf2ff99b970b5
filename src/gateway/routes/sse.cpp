/*
 * Produces the text of server-sent frames and the streams that deliver them piece by piece through
 * `next`, where an empty result means the end. `PacedWait` is the waiting loop: it compares the
 * clock with three due times, then sleeps on the bus until the earliest, and its subclasses decide
 * through the hooks whether a message or a quiet interval ends the wait. A wait slot from
 * `take_wait_slot` is tied to a stream by `holding`.
 */
#include "gateway/routes/sse.h"

#include <algorithm>

#include <fmt/format.h>

#include "gateway/events/envelope.h"
#include "util/json.h"

namespace corvane::gateway::sse {
namespace {

class SingleFrame final : public EventStream {
 public:
  explicit SingleFrame(std::string frame) : frame_(std::move(frame)) {}
  shell::Task<std::optional<std::string>> next() override {
    std::optional<std::string> out = std::move(frame_);
    // A moved-from optional still counts as holding a value; without the reset a second call would
    // yield another frame instead of the end.
    frame_.reset();
    co_return out;
  }
  void stop() override {}

 private:
  std::optional<std::string> frame_;
};

// Passes calls through and owns the slot, which is therefore released when this object is
// destroyed, not when the inner stream ends.
class Held final : public EventStream {
 public:
  Held(std::shared_ptr<EventStream> stream, WaitSlot slot) : stream_(std::move(stream)), slot_(std::move(slot)) {}
  shell::Task<std::optional<std::string>> next() override { return stream_->next(); }
  void stop() override { stream_->stop(); }

 private:
  std::shared_ptr<EventStream> stream_;
  WaitSlot slot_;
};

}  // namespace

std::expected<std::optional<WaitSlot>, GatewayError> take_wait_slot(const GatewayRequest& request,
                                                                    const std::string& token_id) {
  // No limiter gives a success without a slot, which `holding` answers with the stream unwrapped.
  if (!request.waits) return std::optional<WaitSlot>();
  auto slot = request.waits->take(token_id);
  if (!slot) {
    return std::unexpected(GatewayError::too_many_requests_coded(
        std::string(TOO_MANY_WAITS_CODE), std::string(TOO_MANY_WAITS), TOO_MANY_WAITS_RETRY_AFTER_SECONDS));
  }
  return slot;
}

std::shared_ptr<EventStream> holding(std::shared_ptr<EventStream> stream, std::optional<WaitSlot> slot) {
  if (!slot) return stream;
  return std::make_shared<Held>(std::move(stream), std::move(*slot));
}

// `data` has to be a single line, since a line break inside it would end the data field early.
std::string frame(std::string_view name, std::string_view data, std::string_view id) {
  return fmt::format("event: {}\ndata: {}\nid: {}\n\n", name, data, id.empty() ? name : id);
}

std::string frame_id(const GatewayEvent& event) { return event.event + ":" + event.resource_id.value_or(""); }

bool already_received(const http::request_header<>& head, const GatewayEvent& event) {
  const auto field = head.find("Last-Event-ID");
  if (field == head.end()) return false;
  const std::string_view seen = to_std(field->value());
  // A state read now names no resource (the recording waits' probes), where the event that ended the earlier
  // stream may have: the name alone decides then.
  if (!event.resource_id) return seen.starts_with(event.event + ":");
  return seen == frame_id(event);
}

std::string envelope_frame(const GatewayEvent& event) {
  std::string data;
  try {
    data = util::to_compact(events::canonical_value(event));
  } catch (const std::exception&) {
    data = "{}";  // a text that is not UTF-8 cannot be written as JSON
  }
  return frame(event.event, data, frame_id(event));
}

std::string timeout_frame() { return frame("timeout", "{}"); }

std::shared_ptr<EventStream> single_frame(std::string text) { return std::make_shared<SingleFrame>(std::move(text)); }

analytics::WaitedBucket waited_since(const events::WaitClock& clock, events::SteadyTime started) {
  // The cast drops fractions, so 4.9 s counts as 4. A negative span is raised to 0, as the
  // unsigned cast would turn it into a huge number.
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - started).count();
  return analytics::waited_bucket(static_cast<std::uint64_t>(std::max<std::int64_t>(waited, 0)));
}

PacedWait::PacedWait(BusReceiver receiver, std::shared_ptr<const events::WaitClock> clock,
                     std::chrono::milliseconds timeout, std::chrono::seconds recheck_interval)
    : receiver_(std::move(receiver)), clock_(std::move(clock)), recheck_interval_(recheck_interval) {
  started_ = clock_->now();
  deadline_ = started_ + timeout;
  recheck_at_ = started_ + recheck_interval_;
  keep_alive_at_ = started_ + KEEP_ALIVE_INTERVAL;
}

void PacedWait::stop() {
  // The flag is set before the wake, so the woken loop finds it.
  stopped_.store(true);
  receiver_.waker()();
}

shell::Task<std::optional<std::string>> PacedWait::next() {
  while (!done_) {
    if (stopped_.load()) break;
    const auto now = clock_->now();
    // Checked first, so the timeout wins when several times are due. A timeout of zero ends the
    // wait on the first call.
    if (now >= deadline_) {
      done_ = true;
      co_return on_timeout();
    }
    if (now >= keep_alive_at_) {
      // A re-check due at the same moment is not lost: `recheck_at_` stays in the past and the
      // next call runs it.
      keep_alive_at_ = now + KEEP_ALIVE_INTERVAL;
      co_return std::string(KEEP_ALIVE);
    }
    if (now >= recheck_at_) {
      recheck_at_ = now + recheck_interval_;
      auto checking = on_quiet();
      if (auto ending = co_await std::move(checking)) {
        done_ = true;
        co_return ending;
      }
      continue;
    }
    // With a 60 s timeout and a 10 s re-check on a silent bus, the wakes come at 10, 15, 20 and 30
    // s.
    const auto wake = std::min({deadline_, recheck_at_, keep_alive_at_});
    auto receiving = events::receive_until(receiver_, *clock_, wake, &stopped_);
    std::optional<BusMessage> message = co_await std::move(receiving);
    // Time ran out or `stop` was called; the top of the loop finds out which.
    if (!message) continue;
    if (std::holds_alternative<BusClosed>(*message)) break;
    // `keep_alive_at_` stays as it is, because receiving a message writes nothing to the client.
    recheck_at_ = clock_->now() + recheck_interval_;
    auto handling = on_message(std::move(*message));
    if (auto ending = co_await std::move(handling)) {
      done_ = true;
      co_return ending;
    }
  }
  // Reached by `stop` or a closed bus too, so later calls return the end at once.
  done_ = true;
  co_return std::nullopt;
}

}  // namespace corvane::gateway::sse
