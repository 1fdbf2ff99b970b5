// The process-wide choice of the system-audio capture backend. This build has one backend, PulseAudio (the
// monitor source of the default sink, also on PipeWire's PulseAudio server); the stored preference value
// "coreaudio", which every saved record names, selects it. Stream creation and the reopening of system capture
// read the choice; the recording preferences select it whenever they are saved, through the hook that
// install_backend_selector() installs at start-up. Any thread may read or set it.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string_view>

namespace corvane::audio::capture {

enum class AudioCaptureBackend { PulseAudio };

// "PulseAudio".
std::string_view capture_backend_name(AudioCaptureBackend backend);

// The backend a stored preference value selects: "coreaudio" gives PulseAudio; any other value none.
std::optional<AudioCaptureBackend> backend_from_stored(std::string_view stored);

class BackendConfig {
 public:
  AudioCaptureBackend get() const;
  // Logs "Switching audio capture backend to: <name>" and stores the value.
  void set(AudioCaptureBackend backend);

 private:
  mutable std::shared_mutex mutex_;
  AudioCaptureBackend current_ = AudioCaptureBackend::PulseAudio;
};

// The process-wide setting, created on first use.
BackendConfig& backend_config();
AudioCaptureBackend current_backend();
void set_current_backend(AudioCaptureBackend backend);

// Connects the recording preferences' backend hook to set_current_backend (once at start-up).
void install_backend_selector();

}  // namespace corvane::audio::capture
