// Keeps a long request alive in the client's eyes. A client that asks for progress (a `progressToken` in the
// request's `_meta`) and resets its own request timeout on progress would otherwise give up on a wait that is
// still running: while such a request is being answered, `notifications/progress` goes out for its token every
// `interval`, with "progress" counting 1, 2, 3 … Requests without a token get nothing.
//
// One thread of its own, started with the first tracked request and ended by the destructor. `track` and the
// returned guard's destruction may be called from any thread; once the guard is gone no further notification for
// that token is sent, so a request's answer always comes after its last progress notification.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

namespace corvane::cli::mcp {

// The request's `_meta.progressToken` when it is a string or an integer.
std::optional<nlohmann::json> progress_token_of(const nlohmann::json& params);

class ProgressTicker {
 public:
  using Send = std::function<void(const nlohmann::json& notification)>;

  ProgressTicker(std::chrono::milliseconds interval, Send send);
  ~ProgressTicker();
  ProgressTicker(const ProgressTicker&) = delete;
  ProgressTicker& operator=(const ProgressTicker&) = delete;

  class Guard {
   public:
    Guard() = default;
    Guard(ProgressTicker* owner, std::uint64_t key) : owner_(owner), key_(key) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), key_(other.key_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->untrack(key_);
    }

   private:
    ProgressTicker* owner_ = nullptr;
    std::uint64_t key_ = 0;
  };

  // Notifications for `token` until the guard is destroyed; a guard that does nothing without a token.
  Guard track(const std::optional<nlohmann::json>& token);

 private:
  struct Entry {
    nlohmann::json token;
    std::chrono::steady_clock::time_point due;
    std::uint64_t sent = 0;
  };
  void untrack(std::uint64_t key);
  void run();

  const std::chrono::milliseconds interval_;
  const Send send_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_key_ = 1;
  std::uint64_t sending_ = 0;  // the key whose notification is being written, 0 for none
  std::condition_variable sent_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace corvane::cli::mcp
