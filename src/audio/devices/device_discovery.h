// Finding devices on the audio host by the names the user sees, and the short microphone openings around a
// recording's start: `get_device_and_config` resolves an `AudioDevice` to the host's device and its default
// configuration (the first of several devices with the same name wins), `verify_microphone_access` checks that
// the default input really delivers buffers (their content does not matter, zeros pass), and
// `trigger_audio_permission` opens the default input for 100 ms (on Linux nothing asks the user; opening it tells
// whether the sound server hands out the microphone).
//
// Errors are message texts; every device name in them is in its redacted "dev#…" form. Nothing is retried. The
// two openings block (up to attempts × interval, and 100 ms): run them on a blocking worker, never on the runtime.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "audio/capture/audio_host.h"
#include "audio/devices/audio_device.h"
#include "util/result.h"

namespace corvane::audio::devices {

inline constexpr const char* MIC_PERMISSION_MESSAGE =
    "Microphone permission not granted. Please allow microphone access in the system's sound settings, then try "
    "again.";

// The device's name; "Failed to read device description: {error}" when the host cannot read it.
util::Result<std::string> device_name(const capture::HostDevice& device);

struct DeviceAndConfig {
  capture::HostDevice device;
  capture::StreamConfig config;
};

// The first device of the requested direction whose name equals `device.name` byte for byte, with its default
// configuration for that direction. Errors: the enumeration's own, "Device not found: {dev#…}",
// "Failed to get default input config: {error}", "Failed to get output config: {error}".
util::Result<DeviceAndConfig> get_device_and_config(capture::AudioHost& host, const AudioDevice& device);

using Sleeper = std::function<void(std::chrono::milliseconds)>;  // unset: std::this_thread::sleep_for

struct MicCheckOptions {
  unsigned attempts = 50;
  std::chrono::milliseconds interval{100};
  Sleeper sleep;
};

// Opens the default input as 32-bit float and waits until a buffer arrives. Errors: "No microphone device found",
// "Failed to get microphone config: {error}", "Cannot access microphone: {error}", "Cannot start microphone:
// {error}", MIC_PERMISSION_MESSAGE when no buffer came.
util::Status verify_microphone_access(capture::AudioHost& host, const MicCheckOptions& options = {});

// Opens the default input for 100 ms. Errors: "No default input device found" and the host's own texts.
util::Status trigger_audio_permission(capture::AudioHost& host, const Sleeper& sleep = {});

}  // namespace corvane::audio::devices
