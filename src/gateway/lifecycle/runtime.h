// One start of the gateway is one generation: a `GatewayRuntime` record numbered from the process-wide counter
// NEXT_GENERATION (the first start is 1, so 0 names no runtime) and published in the process-wide slot
// GATEWAY_RUNTIME, which holds the record of the gateway started last. Listeners, waits and the Settings snapshot
// compare their own generation with live_runtime_generation(); a record of an older generation is never published
// over a newer one. Once filled the slot is never emptied: a stopped gateway leaves its record, not running.
//
// A record reports to the interface through its `RuntimeSink`: whether the API is effectively on (event
// "integrations-api-state") and the removal of the application-event listeners registered for it.
//
// Concurrency: the slot is a mutex; actions run under it (with_gateway_runtime) must be short. `disable` calls the
// sink while the slot's lock is held; the lock order is GATEWAY_RUNTIME before LAST_BIND_FAILURE (switches.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "gateway/lifecycle/api_state.h"
#include "shell/shell.h"

namespace corvane::gateway {

// An application-event listener registration (shell::BackendListeners).
using ListenerId = std::uint64_t;

class RuntimeSink {
 public:
  virtual ~RuntimeSink() = default;
  virtual void emit_api_state(const ApiStateSnapshot& snapshot) = 0;
  virtual void unlisten(ListenerId id) = 0;
};

// The sink of the desktop application: broadcasts to the whole application and unlistens through its listeners.
// Failures of the event system are ignored. The shell must outlive the sink.
class AppRuntimeSink final : public RuntimeSink {
 public:
  explicit AppRuntimeSink(shell::Shell& shell) : shell_(&shell) {}
  void emit_api_state(const ApiStateSnapshot& snapshot) override;
  void unlisten(ListenerId id) override;

 private:
  shell::Shell* shell_;
};

extern std::atomic<std::uint64_t> NEXT_GENERATION;

struct AlreadyRunning {};

class GatewayRuntime {
 public:
  explicit GatewayRuntime(std::unique_ptr<RuntimeSink> sink) : sink_(std::move(sink)) {}
  GatewayRuntime(GatewayRuntime&&) = default;
  GatewayRuntime& operator=(GatewayRuntime&&) = default;

  // Takes the next generation and marks the record running; refused (nothing changed) while it is running.
  std::expected<std::uint64_t, AlreadyRunning> start();

  // Run while holding the slot's lock: not running (the generation stays), every registered listener removed
  // through the sink in order (the list emptied, so a second call removes nothing), then one emission of
  // {effective_enabled: false, persist_failed}.
  void disable(bool persist_failed);

  // The listener registrations made for this runtime (the event bridge's), removed again by disable.
  void add_listeners(const std::vector<ListenerId>& ids);
  // Every registered listener removed through the sink (the list emptied), without an emission: what a record
  // that is never published does, so its bridge (and with it its webhook sender) stops.
  void drop_listeners();

  std::uint64_t generation() const { return generation_; }
  bool running() const { return running_; }
  const std::vector<ListenerId>& listeners() const { return listeners_; }

 private:
  std::vector<ListenerId> listeners_;
  std::unique_ptr<RuntimeSink> sink_;
  std::uint64_t generation_ = 0;
  bool running_ = false;
};

using RuntimeSlot = std::optional<GatewayRuntime>;

// Runs `action` on the slot under its lock and answers its result.
template <class Action>
auto with_gateway_runtime(Action&& action) -> decltype(action(std::declval<RuntimeSlot&>()));

// None before any publication; else the held record's generation, running or not.
std::optional<std::uint64_t> live_runtime_generation();

// Stores the record when the slot is empty or holds an older generation (which is dropped, not disabled: callers
// disable first); otherwise warns "gateway: refusing to publish a superseded runtime (generation {new} over the
// live {held})" and drops the new record after removing its listeners. Answers whether it was stored.
bool set_gateway_runtime(GatewayRuntime runtime);

namespace detail {
std::mutex& runtime_slot_mutex();
RuntimeSlot& runtime_slot();
}  // namespace detail

template <class Action>
auto with_gateway_runtime(Action&& action) -> decltype(action(std::declval<RuntimeSlot&>())) {
  std::lock_guard lock(detail::runtime_slot_mutex());
  return action(detail::runtime_slot());
}

}  // namespace corvane::gateway
