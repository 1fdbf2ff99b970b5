// The running built-in model downloads of one engine: for each model name its cancel token and its last reported
// progress. A name is taken by one download at a time (test and insertion under one lock); cancelling sets that
// download's own token, so a cancellation never reaches another model's download and a later start never
// clears it. The lock is held only for the map operation itself; any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvane::whisper_engine {

class DownloadRegistry {
 public:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::uint8_t>> progress = std::make_shared<std::atomic<std::uint8_t>>(0);
  };

  // The new download's entry; none when that name is already downloading.
  std::optional<Entry> begin(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = active_.try_emplace(name);
    if (!inserted) return std::nullopt;
    return it->second;
  }
  void end(const std::string& name) {
    std::lock_guard lock(mutex_);
    active_.erase(name);
  }
  // True when a download of that name was running and is now asked to stop.
  bool cancel(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = active_.find(name);
    if (it == active_.end()) return false;
    it->second.cancel->store(true);
    return true;
  }
  bool running(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return active_.contains(name);
  }
  std::map<std::string, std::uint8_t> progress() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, std::uint8_t> out;
    for (const auto& [name, entry] : active_) out.emplace(name, entry.progress->load());
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Entry> active_;
};

}  // namespace corvane::whisper_engine
