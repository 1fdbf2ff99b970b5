// The gateway's in-process broadcast bus of `GatewayEvent`s. `EventBus` is the sending side: copies share one
// bus, publishing never waits, and every receiver sees each event published after it subscribed. Each receiver
// has room for BUS_CAPACITY unread events; a receiver that falls further behind loses the oldest and is told
// how many it missed (a lag report) before it gets the ones still kept. Once every sender is gone a receiver
// drains what it has and then sees the end.
//
//   EventBus bus;
//   auto receiver = bus.subscribe();
//   bus.publish({"job.completed", "job-1"});
//   BusMessage next = co_await receiver.receive();   // GatewayEvent, BusLagged{n} or BusClosed
//
// Concurrency: thread-safe; the bus's mutex is held only to append or take one event. A receiver belongs to
// one task at a time. Waiting uses a one-slot channel per receiver (runtime.h) as its wake-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shell/runtime.h"

namespace corvane::gateway {

inline constexpr std::size_t BUS_CAPACITY = 256;

struct GatewayEvent {
  std::string event;                       // "job.completed", "summary.failed", …
  std::optional<std::string> resource_id;  // the job id of a job event, the meeting id of a summary event
  std::string occurred_at;                 // whole Unix seconds, decimal (events/envelope.h renders it)
  std::optional<std::string> message;
  std::uint64_t seq = 0;                   // from EVENT_SEQ (events/envelope.h)
  std::optional<bool> still_recording;
  std::optional<bool> content_preserved;
  bool operator==(const GatewayEvent&) const = default;
};

// The receiver missed `missed` events (its oldest unread ones).
struct BusLagged {
  std::uint64_t missed = 0;
  bool operator==(const BusLagged&) const = default;
};
// Every sender is gone and nothing is left to read.
struct BusClosed {
  bool operator==(const BusClosed&) const = default;
};
using BusMessage = std::variant<GatewayEvent, BusLagged, BusClosed>;

namespace detail {
struct BusCore;
struct BusSenders;
}  // namespace detail

class BusReceiver {
 public:
  BusReceiver(BusReceiver&&) noexcept;
  BusReceiver& operator=(BusReceiver&&) noexcept;
  ~BusReceiver();

  // The next message, waiting for one.
  shell::Task<BusMessage> receive();
  // The next message, or none when no event is waiting and senders remain.
  std::optional<BusMessage> try_receive();
  // The next message, or none when the receiver was woken (by `waker()`) before one arrived. A wake-up that
  // finds no waiting call makes the next call look once more and answer none when nothing is there.
  shell::Task<std::optional<BusMessage>> receive_or_woken();
  // Wakes a waiting `receive_or_woken` from any thread; harmless once the receiver is gone.
  std::function<void()> waker() const;

  struct Waiter;  // the wake-up slot (event_bus.cpp)

 private:
  friend class EventBus;
  BusReceiver(std::shared_ptr<detail::BusCore> core, std::shared_ptr<Waiter> waiter, std::uint64_t next);
  std::shared_ptr<detail::BusCore> core_;
  std::shared_ptr<Waiter> waiter_;
  std::uint64_t next_ = 0;  // sequence number of the next event to read
};

class EventBus {
 public:
  EventBus();  // a new bus with this one sender

  // Hands the event to every current receiver; never waits. Without receivers the event is dropped.
  void publish(GatewayEvent event) const;
  BusReceiver subscribe() const;
  std::size_t receiver_count() const;

 private:
  std::shared_ptr<detail::BusSenders> senders_;
};

}  // namespace corvane::gateway
