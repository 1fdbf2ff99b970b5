#include "gateway/lifecycle/runtime.h"

#include "util/log.h"

namespace corvane::gateway {
namespace {
constexpr std::string_view kLogTarget = "corvane::gateway";
}  // namespace

std::atomic<std::uint64_t> NEXT_GENERATION{1};

void AppRuntimeSink::emit_api_state(const ApiStateSnapshot& snapshot) { broadcast_api_state(*shell_, snapshot); }

void AppRuntimeSink::unlisten(ListenerId id) { (void)shell_->listeners().unlisten(id); }

std::expected<std::uint64_t, AlreadyRunning> GatewayRuntime::start() {
  if (running_) return std::unexpected(AlreadyRunning{});
  generation_ = NEXT_GENERATION.fetch_add(1);
  running_ = true;
  return generation_;
}

void GatewayRuntime::disable(bool persist_failed) {
  running_ = false;
  drop_listeners();
  if (sink_) sink_->emit_api_state({.effective_enabled = false, .persist_failed = persist_failed});
}

void GatewayRuntime::drop_listeners() {
  auto ids = std::exchange(listeners_, {});
  for (ListenerId id : ids) {
    if (sink_) sink_->unlisten(id);
  }
}

void GatewayRuntime::add_listeners(const std::vector<ListenerId>& ids) {
  listeners_.insert(listeners_.end(), ids.begin(), ids.end());
}

namespace detail {
std::mutex& runtime_slot_mutex() {
  static std::mutex mutex;
  return mutex;
}
RuntimeSlot& runtime_slot() {
  static RuntimeSlot slot;
  return slot;
}
}  // namespace detail

std::optional<std::uint64_t> live_runtime_generation() {
  return with_gateway_runtime([](RuntimeSlot& slot) -> std::optional<std::uint64_t> {
    if (!slot) return std::nullopt;
    return slot->generation();
  });
}

bool set_gateway_runtime(GatewayRuntime runtime) {
  std::optional<GatewayRuntime> dropped;  // destroyed after the lock is released
  std::optional<std::uint64_t> refused_over;
  {
    std::lock_guard lock(detail::runtime_slot_mutex());
    auto& slot = detail::runtime_slot();
    if (!slot || runtime.generation() > slot->generation()) {
      dropped = std::exchange(slot, std::move(runtime));
    } else {
      refused_over = slot->generation();
      dropped.emplace(std::move(runtime));
    }
  }
  if (refused_over) {
    CZ_WARN("gateway: refusing to publish a superseded runtime (generation {} over the live {})",
            dropped->generation(), *refused_over);
    // Its event bridge would go on feeding its own webhook sender beside the live one's: every delivery twice.
    dropped->drop_listeners();
    return false;
  }
  return true;
}

}  // namespace corvane::gateway
