// The start call: what a caller hands the recording session to start a recording (who asked, when the user
// asked, the devices, the meeting name, the detection generation), and the age rule of that intent. A start
// whose intent is older than START_INTENT_MAX_AGE is refused as expired.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "audio/session/origin.h"

namespace corvane::audio::session {

// The device choice: none (the session picks) or the two optional names.
struct DeviceChoice {
  std::optional<std::string> mic_device_name;
  std::optional<std::string> system_device_name;
  bool operator==(const DeviceChoice&) const = default;
};
using StartDevices = std::optional<DeviceChoice>;

// Absent when both names are absent.
StartDevices start_devices(std::optional<std::string> mic, std::optional<std::string> system);

// Refusal texts of the recording session.
inline constexpr std::string_view START_REQUEST_EXPIRED = "Start request expired. Press Start again.";
inline constexpr std::string_view RECORDING_CANNOT_START = "Recording cannot start right now";
// A start whose intent is older than this is refused as expired.
inline constexpr std::chrono::seconds START_INTENT_MAX_AGE{30};

struct StartCall {
  Origin origin = Origin::MainWindow;
  std::optional<std::chrono::steady_clock::time_point> intent;
  StartDevices devices;
  std::optional<std::string> meeting_name;
  std::optional<std::uint64_t> detection_generation;
  // Who asked through the gateway (the API client's name); the desktop's own starts leave it empty.
  std::optional<std::string> requester;

  // A start from the interface. The intent instant is now minus the age of `intent_at_ms` (wall-clock ms since
  // the epoch); the age is 0 when the intent lies in the future or the clock reads before the epoch, and the
  // intent is `steady_now` itself when the subtraction cannot be represented.
  static StartCall from_webview(const std::optional<std::string>& origin, std::optional<std::uint64_t> intent_at_ms,
                                StartDevices devices, std::optional<std::string> meeting_name,
                                std::optional<std::uint64_t> detection_generation,
                                std::chrono::system_clock::time_point wall_now,
                                std::chrono::steady_clock::time_point steady_now);
};

// The age of a wall-clock intent, never negative.
std::chrono::milliseconds intent_age(std::uint64_t intent_at_ms, std::chrono::system_clock::time_point wall_now);

// True when the call carries an intent older than START_INTENT_MAX_AGE at `now`.
bool start_intent_expired(const StartCall& call, std::chrono::steady_clock::time_point now);

}  // namespace corvane::audio::session
