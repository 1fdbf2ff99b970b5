/*
 * Keeps the process-wide switches as atomics, and the failure record, the allowlist and the
 * tracker link each in a slot with its own mutex. The publish functions carry the settings file
 * into this state through a reader, while the set functions store a value the caller already has.
 * A failed bind is recorded here first and then announced to the interface together with the
 * effective state.
 */
#include "gateway/integrations/switches.h"

#include <mutex>
#include <shared_mutex>

namespace corvane::gateway {
namespace {

struct FailureSlot {
  std::mutex mutex;
  std::optional<ApiFailure> failure;
};
FailureSlot& failure_slot() {
  static FailureSlot slot;
  return slot;
}

struct AllowlistSlot {
  std::shared_mutex mutex;
  Allowlist hosts;
};
AllowlistSlot& allowlist_slot() {
  static AllowlistSlot slot;
  return slot;
}

struct TrackerSlot {
  std::mutex mutex;
  std::weak_ptr<LiveImportTracker> tracker;
};
TrackerSlot& tracker_slot() {
  static TrackerSlot slot;
  return slot;
}

// Reads the file between two looks at CONFIG_GENERATION; the value only when the counter stood still.
std::optional<GatewayConfig> read_unchanged(const ConfigReader& read) {
  // The counter must be sampled before the read. If it is 4 here and a command raises it to 5
  // while read() runs, the record may predate that command, so it is dropped.
  const std::uint64_t before = CONFIG_GENERATION.load();
  GatewayConfig config = read();
  if (CONFIG_GENERATION.load() != before) return std::nullopt;
  return config;
}

}  // namespace

std::atomic<bool> GATEWAY_ENABLED{false};
std::atomic<bool> WEBHOOKS_LIVE{false};
std::atomic<bool> LISTENERS_BOUND{false};
std::atomic<std::uint64_t> LAN_BOUND_GENERATION{0};
std::atomic<std::uint64_t> CONFIG_GENERATION{0};

void set_gateway_enabled(bool on) { GATEWAY_ENABLED.store(on); }

bool effective_api_enabled() { return LISTENERS_BOUND.load() && GATEWAY_ENABLED.load(); }

bool publish_gateway_enabled(const ConfigReader& read) {
  if (auto config = read_unchanged(read)) GATEWAY_ENABLED.store(config->enabled);
  return GATEWAY_ENABLED.load();
}

void publish_webhooks_live(const ConfigReader& read) {
  if (auto config = read_unchanged(read)) WEBHOOKS_LIVE.store(config->enabled && config->webhooks_enabled);
}

void publish_webhook_local_allowlist(const ConfigReader& read) {
  set_webhook_local_allowlist(read().webhook_local_allowlist);
}

Allowlist webhook_local_allowlist() {
  auto& slot = allowlist_slot();
  {
    std::shared_lock lock(slot.mutex);
    // Null only before the first store; a stored empty list is a non-null pointer and is returned
    // as it is.
    if (slot.hosts) return slot.hosts;
  }
  return std::make_shared<const std::vector<std::string>>();
}

void set_webhook_local_allowlist(std::vector<std::string> hosts) {
  // Built before the lock is taken, so the allocation does not hold readers up. A reader that
  // already has the former list keeps it alive through its own pointer.
  auto next = std::make_shared<const std::vector<std::string>>(std::move(hosts));
  auto& slot = allowlist_slot();
  std::unique_lock lock(slot.mutex);
  slot.hosts = std::move(next);
}

void record_bind_failure(ApiFailure failure) {
  auto& slot = failure_slot();
  std::lock_guard lock(slot.mutex);
  slot.failure = std::move(failure);
}

void clear_bind_failure() {
  auto& slot = failure_slot();
  std::lock_guard lock(slot.mutex);
  slot.failure.reset();
}

std::optional<ApiFailure> last_bind_failure() {
  auto& slot = failure_slot();
  std::lock_guard lock(slot.mutex);
  return slot.failure;
}

void record_bind_failure_and_nudge(shell::EventEmitter& events, ApiFailure failure) {
  record_bind_failure(std::move(failure));
  broadcast_api_state(events, {.effective_enabled = effective_api_enabled(), .persist_failed = false});
}

ApiFailure map_bind_err(const std::error_code& error) {
  if (error == std::errc::address_in_use) {
    return {.code = ApiFailureCode::PortInUse, .message = error.message(), .retryable = true};
  }
  return {.code = ApiFailureCode::Other, .message = error.message(), .retryable = false};
}

void set_live_import_lifecycle(std::weak_ptr<LiveImportTracker> tracker) {
  auto& slot = tracker_slot();
  std::lock_guard lock(slot.mutex);
  slot.tracker = std::move(tracker);
}

std::uint32_t live_import_count() {
  auto& slot = tracker_slot();
  std::lock_guard lock(slot.mutex);
  // The mutex is still held while the tracker counts and when this temporary share is dropped, so
  // neither the tracker's count nor its destructor may call back into this function or
  // set_live_import_lifecycle.
  auto tracker = slot.tracker.lock();
  return tracker ? tracker->live_import_count() : 0;
}

}  // namespace corvane::gateway
