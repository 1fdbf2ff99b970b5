/*
 * Supplies the real clock and the wait loop built on it. receive_until arms an alarm that calls
 * the receiver's waker at the deadline, then alternates between checking for a message, checking
 * for the end and sleeping.
 */
#include "gateway/events/wait_clock.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace corvane::gateway::events {
namespace {

namespace asio = boost::asio;

class SystemWaitClock final : public WaitClock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  util::TimePoint utc_now() const override { return util::now_utc(); }

  std::shared_ptr<void> alarm(const asio::any_io_executor& executor, SteadyTime at,
                              std::function<void()> fire) const override {
    // The timer lives on its own strand: its cancel, posted there, never races its completion.
    auto strand = asio::make_strand(executor);
    auto timer = std::make_shared<asio::steady_timer>(strand, at);
    timer->async_wait([fire = std::move(fire)](const boost::system::error_code& ec) {
      // A cancelled wait completes with an error code, so a dropped alarm does not fire.
      if (!ec) fire();
    });
    // The deleter, not the pointer, keeps the timer alive; releasing the last handle posts the
    // cancel.
    return std::shared_ptr<void>(timer.get(), [timer, strand](void*) {
      asio::post(strand, [timer] { timer->cancel(); });
    });
  }
};

}  // namespace

std::shared_ptr<const WaitClock> system_wait_clock() {
  static const auto clock = std::make_shared<const SystemWaitClock>();
  return clock;
}

shell::Task<std::optional<BusMessage>> receive_until(BusReceiver& receiver, const WaitClock& clock, SteadyTime at,
                                                     const std::atomic<bool>* stop) {
  const auto executor = co_await asio::this_coro::executor;
  // Must stay in scope for the whole loop, since destroying it cancels the wake-up.
  const auto alarm = clock.alarm(executor, at, receiver.waker());
  for (;;) {
    // Tried before the deadline, so a message already queued wins even when time is up.
    if (auto message = receiver.try_receive()) co_return message;
    if ((stop != nullptr && stop->load()) || clock.now() >= at) co_return std::nullopt;
    // An empty answer means a wake-up without a message; the loop then checks everything again.
    if (auto message = co_await receiver.receive_or_woken()) co_return message;
  }
}

}  // namespace corvane::gateway::events
