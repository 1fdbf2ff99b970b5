/*
 * Sends progress notifications from one background thread that sleeps until the earliest due
 * entry. Callers add and remove entries under a mutex and wake the thread through changed_. The
 * write itself runs with the mutex released, so sending_ and sent_ let untrack wait out a write in
 * flight.
 */
#include "mcp/progress.h"

#include <algorithm>
#include <system_error>

namespace corvane::cli::mcp {

using nlohmann::json;

std::optional<json> progress_token_of(const json& params) {
  if (!params.is_object()) return std::nullopt;
  const auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return std::nullopt;
  const auto token = meta->find("progressToken");
  if (token == meta->end() || !(token->is_string() || token->is_number_integer())) return std::nullopt;
  return *token;
}

ProgressTicker::ProgressTicker(std::chrono::milliseconds interval, Send send)
    : interval_(interval), send_(std::move(send)) {}

ProgressTicker::~ProgressTicker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // Joined after the lock is released, because run needs the mutex to see stopping_ and return.
  if (thread_.joinable()) thread_.join();
}

ProgressTicker::Guard ProgressTicker::track(const std::optional<json>& token) {
  if (!token) return {};
  std::lock_guard lock(mutex_);
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return {};  // no thread to spare: the request is answered all the same, only without progress
    }
  }
  // Entries go by key, not token, so two requests that reuse one token stay independent.
  const std::uint64_t key = next_key_++;
  entries_[key] = Entry{*token, std::chrono::steady_clock::now() + interval_, 0};
  changed_.notify_all();
  return Guard(this, key);
}

void ProgressTicker::untrack(std::uint64_t key) {
  std::unique_lock lock(mutex_);
  entries_.erase(key);
  // A notification for this token already being written finishes before the request may answer.
  sent_.wait(lock, [&] { return sending_ != key; });
}

void ProgressTicker::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (entries_.empty()) {
      changed_.wait(lock);
      continue;
    }
    auto next = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.due < next->second.due) next = it;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < next->second.due) {
      const auto due = next->second.due;  // a copy: the entry may go while this waits
      changed_.wait_until(lock, due);
      continue;
    }
    Entry& entry = next->second;
    // Keeps the beat without drift and without a backlog: with a 5 s interval and due at 10 s,
    // running at 10.1 s gives 15 s, running at 22 s gives 22 s.
    entry.due = std::max(entry.due + interval_, now);
    const json notification{{"jsonrpc", "2.0"},
                            {"method", "notifications/progress"},
                            {"params", {{"progressToken", entry.token}, {"progress", ++entry.sent}}}};
    // Set before unlocking, so untrack cannot return ahead of this write. The notification has its
    // own copy of the token, since the entry may be erased meanwhile.
    sending_ = next->first;
    lock.unlock();
    send_(notification);
    lock.lock();
    sending_ = 0;
    sent_.notify_all();
  }
}

}  // namespace corvane::cli::mcp
