/*
 * Counts open slots per credential and in total under one mutex. `take` raises both counts, and
 * the destructor of the slot it hands out lowers both through `release`, so the total equals the
 * sum of the map's entries.
 */
#include "gateway/server/wait_limiter.h"

#include <algorithm>

namespace corvane::gateway {

// A moved-from slot has a null limiter and gives nothing back.
WaitSlot::~WaitSlot() {
  if (limiter_) limiter_->release(token_id_);
}

std::shared_ptr<WaitLimiter> WaitLimiter::make(std::function<std::size_t()> share) {
  return std::shared_ptr<WaitLimiter>(new WaitLimiter(std::move(share)));
}

std::optional<WaitSlot> WaitLimiter::take(const std::string& token_id) {
  // Read before locking, so the callback does not run under the mutex. A share of 5 allows 2 per
  // credential; 0 or 1 allows one.
  const std::size_t share = std::max<std::size_t>(1, share_ ? share_() : 1);
  const std::size_t per_credential = std::max<std::size_t>(1, share / 2);
  std::lock_guard lock(mutex_);
  if (total_ >= share) return std::nullopt;
  std::size_t& held = held_[token_id];
  if (held >= per_credential) return std::nullopt;  // it holds slots, so its entry stays
  ++held;
  ++total_;
  return WaitSlot(shared_from_this(), token_id);
}

std::size_t WaitLimiter::held(const std::string& token_id) const {
  std::lock_guard lock(mutex_);
  const auto found = held_.find(token_id);
  return found == held_.end() ? 0 : found->second;
}

void WaitLimiter::release(const std::string& token_id) {
  std::lock_guard lock(mutex_);
  const auto found = held_.find(token_id);
  if (found == held_.end()) return;
  --total_;
  if (--found->second == 0) held_.erase(found);
}

}  // namespace corvane::gateway
