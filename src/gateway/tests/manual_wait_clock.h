// Test support: a wait clock moved by hand. `advance` moves both times and fires every alarm that has come;
// `pending` counts the alarms set and not yet fired or dropped, so a test can wait until a stream is parked
// before it moves the time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "gateway/events/wait_clock.h"

namespace corvane::gateway::testing {

class ManualWaitClock final : public events::WaitClock {
 public:
  events::SteadyTime now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  util::TimePoint utc_now() const override {
    std::lock_guard lock(mutex_);
    return utc_;
  }
  std::shared_ptr<void> alarm(const boost::asio::any_io_executor&, events::SteadyTime at,
                              std::function<void()> fire) const override {
    auto alarm = std::make_shared<std::function<void()>>(std::move(fire));
    {
      std::lock_guard lock(mutex_);
      if (at > now_) {
        alarms_.emplace_back(at, alarm);
        return alarm;
      }
    }
    (*alarm)();
    return alarm;
  }

  void advance(std::chrono::nanoseconds by) {
    std::vector<std::shared_ptr<std::function<void()>>> due;
    {
      std::lock_guard lock(mutex_);
      now_ += by;
      utc_ += by;
      std::erase_if(alarms_, [&](const auto& entry) {
        auto alive = entry.second.lock();
        if (!alive) return true;
        if (entry.first > now_) return false;
        due.push_back(std::move(alive));
        return true;
      });
    }
    for (const auto& fire : due) (*fire)();
  }

  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& entry : alarms_) n += entry.second.expired() ? 0 : 1;
    return n;
  }

  void set_utc(util::TimePoint at) {
    std::lock_guard lock(mutex_);
    utc_ = at;
  }

 private:
  mutable std::mutex mutex_;
  events::SteadyTime now_{std::chrono::hours(1000)};
  util::TimePoint utc_ = util::from_unix_millis(1735725600000);  // 2025-01-01T10:00:00Z
  mutable std::vector<std::pair<events::SteadyTime, std::weak_ptr<std::function<void()>>>> alarms_;
};

}  // namespace corvane::gateway::testing
