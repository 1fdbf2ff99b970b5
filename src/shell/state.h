// The managed-state registry: one shared object per type, registered once and looked up by type from any
// command, task or thread. The first registration of a type wins; later ones are refused and leave it as it was.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "util/result.h"

namespace corvane::shell {

// "state not managed for field `{field}` on command `{command}`. You must call `.manage()` before using this
// command"
std::string state_not_managed_message(std::string_view field, std::string_view command);

class StateRegistry {
 public:
  // Registers `value` as the state of type T. Returns false (and drops `value`) when T is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return entries_.try_emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }
  template <class T, class... Args>
  bool manage_new(Args&&... args) {
    return manage<T>(std::make_shared<T>(std::forward<Args>(args)...));
  }

  // The state of type T, or null when none is registered.
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::type_index(typeid(T)));
    if (it == entries_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The state of type T, or the "state not managed" message naming the parameter and the command.
  template <class T>
  util::Result<std::shared_ptr<T>> get(std::string_view field, std::string_view command) const {
    if (auto value = try_get<T>()) return value;
    return util::fail(state_not_managed_message(field, command));
  }

  template <class T>
  bool is_managed() const {
    return try_get<T>() != nullptr;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> entries_;
};

}  // namespace corvane::shell
