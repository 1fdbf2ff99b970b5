// The share of one listener's connections that server-sent waits may hold: all waits together at most `share()`
// slots (the listener passes half its connection cap, so other requests always find room), and the waits of one
// credential at most half of that, so that two credentials (the loopback one, which every local client shares,
// and one key) cannot take every slot either, while each keeps room for many parallel waits. A wait holds a
// `WaitSlot` of its credential from its start to its end; a take beyond either bound is refused. Each wait route
// takes its slot through `take_wait_slot` (routes/sse.h).
//
// Concurrency: any thread; a slot may outlive the limiter's listener (it then releases into a limiter nobody asks).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace corvane::gateway {

class WaitLimiter;

// One open wait of one credential; released when destroyed.
class WaitSlot {
 public:
  WaitSlot(WaitSlot&&) noexcept = default;
  WaitSlot& operator=(WaitSlot&&) noexcept = default;
  ~WaitSlot();

 private:
  friend class WaitLimiter;
  WaitSlot(std::shared_ptr<WaitLimiter> limiter, std::string token_id)
      : limiter_(std::move(limiter)), token_id_(std::move(token_id)) {}
  std::shared_ptr<WaitLimiter> limiter_;
  std::string token_id_;
};

class WaitLimiter : public std::enable_shared_from_this<WaitLimiter> {
 public:
  // `share` (the waits of every credential together) is read at every take: the connection cap follows the
  // descriptor limit. At least one wait is allowed in all and per credential.
  static std::shared_ptr<WaitLimiter> make(std::function<std::size_t()> share);

  // A slot for one more wait of `token_id`; none when the waits hold their share already, in all or of this
  // credential.
  std::optional<WaitSlot> take(const std::string& token_id);
  // The waits `token_id` holds now.
  std::size_t held(const std::string& token_id) const;

 private:
  friend class WaitSlot;
  explicit WaitLimiter(std::function<std::size_t()> share) : share_(std::move(share)) {}
  void release(const std::string& token_id);

  std::function<std::size_t()> share_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> held_;
  std::size_t total_ = 0;
};

}  // namespace corvane::gateway
