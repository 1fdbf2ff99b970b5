// The vocabulary of recording failures: which track (microphone or system audio) and why (`AudioError`). The
// debug name of an error is the `reason` of track statuses and what log lines show; the user text is what the
// interface shows in "recording-runtime-error" and in notice reasons.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::audio::session {

enum class Track : std::uint8_t { Mic = 0, System = 1 };
// "mic" or "system" (JSON and logs).
std::string_view track_text(Track track);

enum class AudioError : std::uint8_t {
  DeviceDisconnected = 0,
  StreamFailed = 1,
  ProcessingFailed = 2,
  TranscriptionFailed = 3,
  ChannelClosed = 4,
  InitializationFailed = 5,
  ConfigurationError = 6,
  PermissionDenied = 7,
  BufferOverflow = 8,
  SampleRateUnsupported = 9,
  StreamOpenTimedOut = 10,
};
inline constexpr std::uint8_t AUDIO_ERROR_NONE = 0xFF;  // the "none" value of an optional error stored in a byte

std::string_view debug_name(AudioError error);
std::string_view user_text(AudioError error);

}  // namespace corvane::audio::session
