// The clock of the gateway's server-sent waits: the monotonic time their deadlines, re-check intervals and
// keep-alives are measured on, the UTC time their receipts are stamped with, and alarms that wake a waiting bus
// receiver when a moment comes. The program uses `system_wait_clock()` (steady and system clocks, Asio timers);
// tests hand the router state a clock they move by hand, so that a 5-second re-check or a one-hour deadline
// passes without waiting for it.
//
//   auto message = co_await receive_until(receiver, clock, clock.now() + std::chrono::seconds(5), &stopped);
//   if (!message) { /* the moment came (or `stopped` was set) first */ }
//
// Concurrency: clocks are shared by every wait of a gateway start and are thread-safe. An alarm may fire a
// little late, and even after it was dropped; what it calls must be harmless then (a bus receiver's waker is).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "gateway/lifecycle/event_bus.h"
#include "shell/runtime.h"
#include "util/time_format.h"

namespace corvane::gateway::events {

using SteadyTime = std::chrono::steady_clock::time_point;

class WaitClock {
 public:
  virtual ~WaitClock() = default;
  virtual SteadyTime now() const = 0;
  virtual util::TimePoint utc_now() const = 0;
  // Calls `fire` once `at` has come; dropping the answer cancels the alarm. `executor` is the caller's, on which
  // a timer may run.
  virtual std::shared_ptr<void> alarm(const boost::asio::any_io_executor& executor, SteadyTime at,
                                      std::function<void()> fire) const = 0;
};

// The program's clock; one shared instance.
std::shared_ptr<const WaitClock> system_wait_clock();

// The next bus message, or none once `at` has come or `*stop` (when given) was set and the receiver woken.
shell::Task<std::optional<BusMessage>> receive_until(BusReceiver& receiver, const WaitClock& clock, SteadyTime at,
                                                     const std::atomic<bool>* stop = nullptr);

}  // namespace corvane::gateway::events
