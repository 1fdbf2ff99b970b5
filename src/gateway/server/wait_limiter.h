// The share of one listener's connections that server-sent waits of one credential may hold: a wait holds a
// `WaitSlot` of its credential from its start to its end, and a credential that holds `share()` slots already is
// refused another, so no single credential fills the listener with waits while the loopback credential, which
// every local client shares, keeps room for many parallel ones. The listener sets the share (half its connection
// cap); each wait route takes its slot through `hold_wait` (routes/sse.h).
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
  // `share` is read at every take (the connection cap follows the descriptor limit); at least one wait is allowed.
  static std::shared_ptr<WaitLimiter> make(std::function<std::size_t()> share);

  // A slot for one more wait of `token_id`; none when the credential holds its share already.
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
};

}  // namespace corvane::gateway
