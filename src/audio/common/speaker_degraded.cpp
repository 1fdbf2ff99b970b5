/*
 * Holds the flag and reason pairs of the two sides and the functions that raise, name and reset
 * them.
 */
#include "audio/common/speaker_degraded.h"

namespace corvane::audio::common {

std::atomic<bool> MIC_DEGRADED{false};
std::atomic<bool> SPK_DEGRADED{false};
// 0 is also a real reason code, the starved reference, so a reason means something only while its
// flag is raised.
std::atomic<std::uint8_t> MIC_DEGRADED_REASON{0};
std::atomic<std::uint8_t> SPK_DEGRADED_REASON{0};

std::optional<std::string_view> degraded_reason_name(std::uint8_t reason) {
  switch (reason) {
    case DEGRADED_REASON_AEC_REFERENCE_STARVED:
      return "aec_reference_starved";
    case DEGRADED_REASON_CHANNEL_MODE_UNAVAILABLE:
      return "channel_mode_unavailable";
    default:
      return std::nullopt;
  }
}

bool raise_degraded(std::atomic<bool>& flag, std::atomic<std::uint8_t>& reason_slot, std::uint8_t reason) {
  if (flag.load(std::memory_order_acquire)) return false;
  reason_slot.store(reason, std::memory_order_release);
  flag.store(true, std::memory_order_release);
  return true;
}

void reset_speaker_degraded() {
  // The flags fall before the reasons: the other order would show a raised flag beside reason 0.
  MIC_DEGRADED.store(false, std::memory_order_release);
  SPK_DEGRADED.store(false, std::memory_order_release);
  MIC_DEGRADED_REASON.store(0, std::memory_order_release);
  SPK_DEGRADED_REASON.store(0, std::memory_order_release);
}

}  // namespace corvane::audio::common
