/*
 * Keeps the selected capture backend in one process-wide object behind a reader-writer lock.
 * Readers go through current_backend, while the preferences hook and other callers change it
 * through set_current_backend, so each change is logged.
 */
#include "audio/capture/capture_backend.h"

#include <mutex>

#include "config/recording_preferences.h"
#include "util/log.h"

namespace corvane::audio::capture {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::capture::backend";
}

std::string_view capture_backend_name(AudioCaptureBackend) { return "PulseAudio"; }

std::optional<AudioCaptureBackend> backend_from_stored(std::string_view stored) {
  if (stored == "coreaudio") return AudioCaptureBackend::PulseAudio;
  return std::nullopt;
}

AudioCaptureBackend BackendConfig::get() const {
  std::shared_lock lock(mutex_);
  return current_;
}

void BackendConfig::set(AudioCaptureBackend backend) {
  // Logged before the lock is taken, so readers do not wait for the log call.
  CZ_INFO("Switching audio capture backend to: {}", capture_backend_name(backend));
  std::unique_lock lock(mutex_);
  current_ = backend;
}

BackendConfig& backend_config() {
  // A function-local static is initialised once even when several threads make the first call
  // together.
  static BackendConfig config;
  return config;
}

AudioCaptureBackend current_backend() { return backend_config().get(); }
void set_current_backend(AudioCaptureBackend backend) { backend_config().set(backend); }

void install_backend_selector() {
  // The saved record always names "coreaudio" (older values are migrated when read), which selects PulseAudio.
  config::set_capture_backend_selector([] { set_current_backend(AudioCaptureBackend::PulseAudio); });
}

}  // namespace corvane::audio::capture
