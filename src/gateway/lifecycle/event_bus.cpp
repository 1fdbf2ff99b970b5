#include "gateway/lifecycle/event_bus.h"

#include <algorithm>

namespace corvane::gateway {

struct BusReceiver::Waiter {
  // Holds at most one token: "look again". A full slot already says so.
  shell::Channel<char> wake{1};
};

namespace detail {

// The events kept (the last BUS_CAPACITY), numbered from `first`, and the receivers to wake.
struct BusCore {
  std::mutex mutex;
  std::deque<GatewayEvent> kept;
  std::uint64_t first = 0;  // sequence number of kept.front()
  bool closed = false;
  std::vector<std::weak_ptr<BusReceiver::Waiter>> waiters;

  std::uint64_t end() const { return first + kept.size(); }

  void wake_all() {
    std::vector<std::shared_ptr<BusReceiver::Waiter>> live;
    {
      std::lock_guard lock(mutex);
      std::erase_if(waiters, [](const auto& w) { return w.expired(); });
      for (const auto& w : waiters) {
        if (auto s = w.lock()) live.push_back(std::move(s));
      }
    }
    for (const auto& waiter : live) waiter->wake.try_send('x');
  }
};

// Shared by every copy of one EventBus: the bus closes when the last copy goes.
struct BusSenders {
  std::shared_ptr<BusCore> core = std::make_shared<BusCore>();
  ~BusSenders() {
    {
      std::lock_guard lock(core->mutex);
      core->closed = true;
    }
    core->wake_all();
  }
};

}  // namespace detail

BusReceiver::BusReceiver(std::shared_ptr<detail::BusCore> core, std::shared_ptr<Waiter> waiter, std::uint64_t next)
    : core_(std::move(core)), waiter_(std::move(waiter)), next_(next) {}
BusReceiver::BusReceiver(BusReceiver&&) noexcept = default;
BusReceiver& BusReceiver::operator=(BusReceiver&&) noexcept = default;
BusReceiver::~BusReceiver() = default;

std::optional<BusMessage> BusReceiver::try_receive() {
  std::lock_guard lock(core_->mutex);
  if (next_ < core_->first) {
    const std::uint64_t missed = core_->first - next_;
    next_ = core_->first;
    return BusLagged{missed};
  }
  if (next_ < core_->end()) {
    GatewayEvent event = core_->kept[static_cast<std::size_t>(next_ - core_->first)];
    ++next_;
    return event;
  }
  if (core_->closed) return BusClosed{};
  return std::nullopt;
}

shell::Task<BusMessage> BusReceiver::receive() {
  while (true) {
    if (auto message = try_receive()) co_return std::move(*message);
    // A publish after the look above leaves a token in the slot, so this wait cannot miss it.
    co_await waiter_->wake.receive();
  }
}

shell::Task<std::optional<BusMessage>> BusReceiver::receive_or_woken() {
  if (auto message = try_receive()) co_return message;
  co_await waiter_->wake.receive();
  co_return try_receive();
}

std::function<void()> BusReceiver::waker() const {
  return [weak = std::weak_ptr<Waiter>(waiter_)] {
    if (auto waiter = weak.lock()) waiter->wake.try_send('x');
  };
}

EventBus::EventBus() : senders_(std::make_shared<detail::BusSenders>()) {}

void EventBus::publish(GatewayEvent event) const {
  auto& core = *senders_->core;
  {
    std::lock_guard lock(core.mutex);
    std::erase_if(core.waiters, [](const auto& w) { return w.expired(); });
    if (core.waiters.empty()) return;
    core.kept.push_back(std::move(event));
    if (core.kept.size() > BUS_CAPACITY) {
      core.kept.pop_front();
      ++core.first;
    }
  }
  core.wake_all();
}

BusReceiver EventBus::subscribe() const {
  auto core = senders_->core;
  auto waiter = std::make_shared<BusReceiver::Waiter>();
  std::lock_guard lock(core->mutex);
  core->waiters.push_back(waiter);
  const std::uint64_t next = core->end();
  return BusReceiver(core, std::move(waiter), next);
}

std::size_t EventBus::receiver_count() const {
  auto& core = *senders_->core;
  std::lock_guard lock(core.mutex);
  return static_cast<std::size_t>(
      std::count_if(core.waiters.begin(), core.waiters.end(), [](const auto& w) { return !w.expired(); }));
}

}  // namespace corvane::gateway
