// Test support: records what reaches the application's analytics sender while a SentEvents lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "finalize/analytics_events.h"

namespace corvane::gateway::testing {

struct Sent {
  std::string name;
  finalize::EventProperties properties;
};

class SentEvents {
 public:
  SentEvents() {
    previous_ = finalize::exchange_event_sink([this](const std::string& name, const finalize::EventProperties& p) {
      std::lock_guard lock(mutex_);
      sent_.push_back({name, p});
    });
  }
  ~SentEvents() { finalize::exchange_event_sink(std::move(previous_)); }
  SentEvents(const SentEvents&) = delete;
  SentEvents& operator=(const SentEvents&) = delete;
  std::vector<Sent> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::mutex mutex_;
  std::vector<Sent> sent_;
  finalize::EventSink previous_;
};

}  // namespace corvane::gateway::testing
