// A global-shortcut facility for tests: registrations are kept in a map, `press` plays a key-down and a key-up
// of a registered combination on the calling thread, `occupy` stands for another application's grab.
#pragma once

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shell/global_shortcuts.h"

namespace corvane::shell {

class FakeGlobalShortcuts final : public GlobalShortcuts {
 public:
  bool is_registered(std::string_view accelerator) override {
    std::lock_guard lock(mutex_);
    return handlers_.contains(accelerator);
  }
  util::Status register_shortcut(std::string_view accelerator, Handler handler) override {
    std::lock_guard lock(mutex_);
    if (!handlers_.emplace(std::string(accelerator), std::move(handler)).second) {
      return util::fail(fmt::format("{} is grabbed by another client", accelerator));
    }
    return util::ok();
  }
  util::Status unregister_shortcut(std::string_view accelerator) override {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(accelerator);
    if (it == handlers_.end()) return util::fail(fmt::format("{} is not registered", accelerator));
    handlers_.erase(it);
    return util::ok();
  }

  // False when nothing is registered under the combination.
  bool press(std::string_view accelerator) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      auto it = handlers_.find(accelerator);
      if (it == handlers_.end()) return false;
      handler = it->second;
    }
    if (handler) {
      handler(true);
      handler(false);
    }
    return true;
  }
  void occupy(std::string_view accelerator) {
    std::lock_guard lock(mutex_);
    handlers_.insert_or_assign(std::string(accelerator), Handler{});
  }
  std::vector<std::string> registered() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& entry : handlers_) out.push_back(entry.first);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Handler, std::less<>> handlers_;
};

}  // namespace corvane::shell
