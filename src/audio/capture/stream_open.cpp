/*
 * Holds the two process-wide open slots as function-local statics, so each starts free (false) on
 * first use and its callers share one flag, plus the late-drop log line.
 */
#include "audio/capture/stream_open.h"

namespace corvane::audio::capture {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::capture::stream_open";
}  // namespace

std::atomic<bool>& mic_open_slot() {
  static std::atomic<bool> slot{false};
  return slot;
}

std::atomic<bool>& system_open_slot() {
  static std::atomic<bool> slot{false};
  return slot;
}

namespace detail {
void log_late_drop() { CZ_INFO("[TRACK] a timed-out stream open finished late; its stream is dropped"); }
}  // namespace detail

}  // namespace corvane::audio::capture
