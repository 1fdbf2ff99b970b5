// Test support for meeting detection: a hand-driven clock for the detector's waits, a scripted probe, running a
// task to its end from the test thread, and a bounded wait for something another thread does.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "detection/detector.h"
#include "detection/platform.h"
#include "shell/runtime.h"
#include "shell/task_handle.h"

namespace corvane::detection::testing {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

// Runs a task on the runtime and waits for its result.
template <class T>
T run(shell::Runtime& runtime, shell::Task<T> task) {
  return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
}

// Polls `done` until it holds or 10 real seconds passed; answers whether it held.
inline bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Sleeps that end only when the test advances the clock past them.
class ManualClock {
 public:
  DetectorClock clock() {
    return {[this](const shell::CancelToken& token, Duration duration) { return sleep(token, duration); }};
  }

  // The durations of the sleeps waiting now, in the order they were asked for.
  std::vector<Duration> pending() const {
    std::lock_guard lock(mutex_);
    std::vector<Duration> out;
    for (const auto& [id, sleeper] : sleepers_) out.push_back(sleeper.duration);
    return out;
  }

  // Waits (bounded) until a sleep of `duration` is waiting.
  bool wait_for_sleep(Duration duration) const {
    return eventually([&] {
      auto now = pending();
      return std::find(now.begin(), now.end(), duration) != now.end();
    });
  }

  // Moves time on and ends every sleep that is due.
  void advance(Duration by) {
    std::vector<std::shared_ptr<shell::Channel<int>>> due;
    {
      std::lock_guard lock(mutex_);
      now_ += by;
      for (auto it = sleepers_.begin(); it != sleepers_.end();) {
        if (it->second.deadline <= now_) {
          due.push_back(it->second.wake);
          it = sleepers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& wake : due) wake->send(1);
  }

 private:
  struct Sleeper {
    Duration deadline;
    Duration duration;
    std::shared_ptr<shell::Channel<int>> wake;
  };

  shell::Task<void> sleep(const shell::CancelToken& token, Duration duration) {
    auto wake = std::make_shared<shell::Channel<int>>();
    std::uint64_t id;
    {
      std::lock_guard lock(mutex_);
      id = next_id_++;
      sleepers_.emplace(id, Sleeper{now_ + duration, duration, wake});
    }
    struct Forget {
      ManualClock* clock;
      std::uint64_t id;
      ~Forget() {
        std::lock_guard lock(clock->mutex_);
        clock->sleepers_.erase(id);
      }
    } forget{this, id};
    co_await shell::receive(*wake, token);
  }

  mutable std::mutex mutex_;
  Duration now_{};
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Sleeper> sleepers_;
};

// A probe answering from a script: each call takes the next answer (the last one repeats). A call may be held
// until release(); a thrown answer stands for a probe that broke off.
class ScriptedProbe final : public PlatformDetector {
 public:
  using Answer = util::Result<std::vector<DetectedApp>>;

  // Queues an answer; an answer kept only to repeat is dropped first.
  void push(Answer answer) {
    std::lock_guard lock(mutex_);
    if (repeating_) script_.clear();
    repeating_ = false;
    script_.push_back(std::move(answer));
  }
  void hold_calls(bool hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
    changed_.notify_all();
  }
  void throw_next(std::string what) {
    std::lock_guard lock(mutex_);
    throw_ = std::move(what);
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  int reinitializations() const {
    std::lock_guard lock(mutex_);
    return reinitializations_;
  }
  std::vector<std::string> last_patterns() const {
    std::lock_guard lock(mutex_);
    return last_patterns_;
  }

  Answer detect_mic_usage_blocking(const std::vector<std::string>& patterns) override {
    std::unique_lock lock(mutex_);
    ++calls_;
    last_patterns_ = patterns;
    changed_.wait(lock, [this] { return !hold_; });
    ++finished_;
    if (throw_) {
      auto what = std::exchange(throw_, std::nullopt);
      throw std::runtime_error(*what);
    }
    if (script_.empty()) return std::vector<DetectedApp>{};
    Answer answer = script_.front();
    if (script_.size() > 1) {
      script_.pop_front();
    } else {
      repeating_ = true;
    }
    return answer;
  }
  std::string_view platform_name() const override { return "Scripted"; }
  void reinitialize() override {
    std::lock_guard lock(mutex_);
    ++reinitializations_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Answer> script_;
  bool repeating_ = false;
  bool hold_ = false;
  std::optional<std::string> throw_;
  int calls_ = 0;
  int finished_ = 0;
  int reinitializations_ = 0;
  std::vector<std::string> last_patterns_;
};

inline DetectedApp app(std::string bundle_id, std::string name) { return {std::move(bundle_id), std::move(name), {}}; }

}  // namespace corvane::detection::testing
