/*
 * Maps tracks and errors to fixed texts; both error lookups go through one table, so a debug name
 * and its user text come from the same row.
 */
#include "audio/session/audio_error.h"

#include <array>

namespace corvane::audio::session {

std::string_view track_text(Track track) { return track == Track::Mic ? "mic" : "system"; }

namespace {
struct ErrorTexts {
  std::string_view name;
  std::string_view text;
};
// Rows follow the numeric values of AudioError, so a new error needs its row at the same position;
// a shifted row would still compile but give the wrong texts.
constexpr std::array<ErrorTexts, 11> TEXTS = {{
    {"DeviceDisconnected", "Audio device was disconnected"},
    {"StreamFailed", "Audio stream encountered an error"},
    {"ProcessingFailed", "Audio processing failed"},
    {"TranscriptionFailed", "Speech transcription failed"},
    {"ChannelClosed", "Audio channel was closed unexpectedly"},
    {"InitializationFailed", "Failed to initialize audio system"},
    {"ConfigurationError", "Audio configuration error"},
    {"PermissionDenied", "Microphone permission denied"},
    {"BufferOverflow", "Audio buffer overflow"},
    {"SampleRateUnsupported", "Audio sample rate not supported"},
    {"StreamOpenTimedOut", "The audio device did not start in time"},
}};
const ErrorTexts& texts(AudioError error) {
  auto index = static_cast<std::size_t>(error);
  // A value outside the table reads as StreamFailed: AUDIO_ERROR_NONE is 255, not below 11, and so
  // gives row 1.
  return TEXTS[index < TEXTS.size() ? index : 1];
}
}  // namespace

std::string_view debug_name(AudioError error) { return texts(error).name; }
std::string_view user_text(AudioError error) { return texts(error).text; }

}  // namespace corvane::audio::session
