// What kind of device a capture device is (`Wired`, `Bluetooth`, `Unknown`), and which devices a recording uses
// when the user named none.
//
// `detect_input_device_kind` asks, in order: the audio host's transport of the first device with exactly that name
// (USB and built-in are wired, Bluetooth and Bluetooth LE are Bluetooth), three tiers of name patterns and the
// virtual-device names, then the latency of one buffer (above 50 ms Bluetooth, below 20 ms wired). `Unknown` is
// the conservative answer when nothing decides; callers treat it like Bluetooth. It never fails: a host that
// cannot answer moves the decision on to the next step. Without a host the transport step is skipped.
//
// `get_safe_recording_devices` takes the host's default input as the microphone and its default output as the
// system-audio source, classifies and logs both; an absent default is an absent device with a warning.
//
// Thread-safe; both block for the host's round trips.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "audio/capture/audio_host.h"
#include "audio/devices/audio_device.h"

namespace corvane::audio::devices {

enum class InputDeviceKind { Wired, Bluetooth, Unknown };
std::string_view debug_name(InputDeviceKind kind);  // "Wired", "Bluetooth", "Unknown"

struct KindBuffers {
  std::uint32_t min_ms = 0;
  std::uint32_t max_ms = 0;
  bool operator==(const KindBuffers&) const = default;
};
// Wired 20/50 ms, Bluetooth 80/200 ms, Unknown 80/180 ms (printed by the pipeline at start-up).
KindBuffers buffer_durations(InputDeviceKind kind);

InputDeviceKind detect_input_device_kind(capture::AudioHost* host, std::string_view name, std::uint32_t buffer_size,
                                         std::uint32_t sample_rate);

struct SafeDevices {
  std::optional<AudioDevice> microphone;    // direction Input
  std::optional<AudioDevice> system_audio;  // direction Output
};

SafeDevices get_safe_recording_devices(capture::AudioHost& host);

}  // namespace corvane::audio::devices
