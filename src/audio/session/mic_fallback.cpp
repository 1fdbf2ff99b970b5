#include "audio/session/mic_fallback.h"

#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::audio::session {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::mic_fallback";

void emit_event(shell::EventEmitter* emitter, std::string_view event, util::OrderedJson payload) {
  if (!emitter) return;
  auto emitted = emitter->emit(event, payload);
  if (!emitted) CZ_WARN("[MIC_FALLBACK] {} not emitted: {}", event, emitted.error());
}

void emit_switched(shell::EventEmitter* emitter, const std::string& device) {
  util::OrderedJson payload = util::OrderedJson::object();
  payload["device_name"] = device;
  emit_event(emitter, MIC_DEVICE_SWITCHED_EVENT, std::move(payload));
}

void emit_failed(shell::EventEmitter* emitter, const std::string& error, const std::string& device) {
  util::OrderedJson payload = util::OrderedJson::object();
  payload["error"] = error;
  payload["device_name"] = device;
  emit_event(emitter, MIC_SWAP_FAILED_EVENT, std::move(payload));
}

bool recording_ended(const std::string& error, const RecordingState& state) {
  return error == RECORDING_CHANGED_DURING_SWAP || !state.is_recording();
}

// The swap with its one retry: none when the microphone now records from `target`, else the last error.
shell::Task<std::optional<std::string>> hot_swap(const MicSwapServices& services, const std::string& target, const RecordingState& state) {
  CZ_INFO("[HOT_SWAP] Starting mic hot-swap to '{}'", util::redact_device(target));
  auto first = co_await services.do_mic_swap(target);
  if (first) {
    CZ_INFO("[HOT_SWAP] Mic switched to '{}'", util::redact_device(target));
    emit_switched(services.emitter, target);
    co_return std::nullopt;
  }
  if (recording_ended(first.error(), state)) {
    CZ_WARN("[HOT_SWAP] Mic swap dropped: {} - its recording ended", first.error());
    co_return first.error();
  }
  CZ_WARN("[HOT_SWAP] First attempt failed: {} — retrying in 500ms", first.error());
  co_await sleep_with(services.sleep, SWAP_RETRY_DELAY);
  auto second = co_await services.do_mic_swap(target);
  if (second) {
    CZ_INFO("[HOT_SWAP] Mic switched to '{}' on retry", util::redact_device(target));
    emit_switched(services.emitter, target);
    co_return std::nullopt;
  }
  if (recording_ended(second.error(), state)) {
    CZ_WARN("[HOT_SWAP] Mic swap retry dropped: {} - its recording ended", second.error());
    co_return second.error();
  }
  CZ_ERROR("[HOT_SWAP] Mic swap failed after retry: {}", second.error());
  emit_failed(services.emitter, second.error(), target);
  co_return second.error();
}

// The new default input, or none after the failure's Error line and event.
shell::Task<std::optional<std::string>> settled_default(const MicSwapServices& services, const std::string& vanished) {
  co_await sleep_with(services.sleep, FALLBACK_SETTLE);
  auto name = co_await services.default_input_name();
  if (!name) {
    CZ_ERROR("[MIC_FALLBACK] Failed to query default input device: {}", name.error());
    emit_failed(services.emitter, "Failed to query default input: " + name.error(), vanished);
    co_return std::nullopt;
  }
  if (*name != vanished) co_return *name;
  CZ_WARN("[MIC_FALLBACK] Default input still reports disconnected device '{}' — retrying after 300ms",
          util::redact_device(vanished));
  co_await sleep_with(services.sleep, FALLBACK_REQUERY);
  name = co_await services.default_input_name();
  if (!name) {
    CZ_ERROR("[MIC_FALLBACK] Failed to re-query default input device: {}", name.error());
    emit_failed(services.emitter, "Failed to re-query default input: " + name.error(), vanished);
    co_return std::nullopt;
  }
  if (*name == vanished) {
    CZ_ERROR("[MIC_FALLBACK] Default input still '{}' after retry — aborting fallback", util::redact_device(vanished));
    emit_failed(services.emitter, "System default input still reports disconnected device after retry", vanished);
    co_return std::nullopt;
  }
  co_return *name;
}

}  // namespace

std::atomic<bool> MIC_SWAP_IN_PROGRESS{false};

shell::Task<void> sleep_with(const TaskSleeper& sleeper, std::chrono::milliseconds duration) {
  if (sleeper) {
    co_await sleeper(duration);
  } else {
    co_await shell::sleep_for(duration);
  }
}

shell::Task<FallbackResult> trigger_mic_fallback_to_default(MicSwapServices services, std::string vanished,
                                                            std::shared_ptr<RecordingState> state) {
  const auto hashed = util::redact_device(vanished);
  if (!services.capture_live || !services.capture_live() || !state) {
    CZ_INFO("[MIC_FALLBACK] Not recording — skipping fallback for '{}'", hashed);
    co_return FallbackResult::Skipped;
  }
  if (auto mic = state->get_microphone_device(); mic && mic->name != vanished) {
    CZ_INFO("[MIC_FALLBACK] Mic already moved off '{}' — skipping fallback", hashed);
    co_return FallbackResult::AlreadyMoved;
  }
  if (MIC_SWAP_IN_PROGRESS.exchange(true)) {
    CZ_INFO("[MIC_FALLBACK] Swap already in progress — skipping fallback for '{}'", hashed);
    co_return FallbackResult::Skipped;
  }
  // From here on this call owns the swap flag.
  struct ClearFlag {
    ~ClearFlag() { MIC_SWAP_IN_PROGRESS.store(false); }
  } clear_flag;
  CZ_INFO("[MIC_FALLBACK] Starting fallback from disconnected device '{}'", hashed);
  auto target = co_await settled_default(services, vanished);
  if (!target) co_return FallbackResult::Failed;
  CZ_INFO("[MIC_FALLBACK] Falling back '{}' → '{}'", hashed, util::redact_device(*target));

  auto system = state->get_system_device();
  if (!system) {
    CZ_DEBUG("[MIC_FALLBACK] No system device recorded — skipping pre-swap wake");
  } else if (services.wake_audio_connection) {
    auto woke = co_await services.wake_audio_connection(system->name);
    if (woke) {
      CZ_INFO("[MIC_FALLBACK] Pre-swap audio wake completed");
    } else {
      CZ_WARN("[MIC_FALLBACK] Pre-swap audio wake failed: {} — proceeding anyway", woke.error());
    }
  }

  auto failure = co_await hot_swap(services, *target, *state);
  if (!failure) {
    CZ_INFO("[MIC_FALLBACK] Fallback complete: now recording via '{}'", util::redact_device(*target));
    co_return FallbackResult::Switched;
  }
  CZ_ERROR("[MIC_FALLBACK] Fallback swap failed: {}", *failure);
  co_return FallbackResult::Failed;
}

}  // namespace corvane::audio::session
