/*
 * Matches device names against the audio host's list and briefly opens the default microphone to
 * see whether it works. The lookup returns the host's device with its default configuration; the
 * two openings start from the host's default input and do not go through the lookup. Both open a
 * 32-bit float stream and wait through `pause_for`. A stream lives no longer than the call that
 * opened it, and a failing step ends the call with that step's error text.
 */
#include "audio/devices/device_discovery.h"

#include <atomic>
#include <memory>
#include <thread>

#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::audio::devices {

namespace {

constexpr std::string_view kLogTarget = "corvane::audio::devices::discovery";

// A set `Sleeper` replaces the real wait completely, so a caller can run the openings without time
// passing.
void pause_for(const Sleeper& sleep, std::chrono::milliseconds d) {
  if (sleep) {
    sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// A 32-bit float stream of the device's default channel count and rate, at the host's default buffer size.
capture::StreamConfig float_config(const capture::StreamConfig& config) {
  return {config.channels, config.sample_rate, capture::SampleFormat::F32, std::nullopt};
}

}  // namespace

util::Result<std::string> device_name(const capture::HostDevice& device) {
  if (!device.name) return util::fail("Failed to read device description: the device has no readable name");
  return *device.name;
}

util::Result<DeviceAndConfig> get_device_and_config(capture::AudioHost& host, const AudioDevice& device) {
  const DeviceType direction = device.device_type;
  auto listed = host.devices();
  if (!listed) return util::fail(listed.error());
  // Points into `*listed`, so that list has to stay alive until the device is copied into the
  // result at the end.
  const capture::HostDevice* found = nullptr;
  for (const auto& d : *listed) {
    if (!d.supports(direction)) continue;
    auto name = device_name(d);
    // A device whose name cannot be read is passed over here; it does not fail the lookup.
    if (name && *name == device.name) {
      found = &d;
      break;
    }
  }
  if (!found) {
    std::vector<std::string> names;
    // This second enumeration serves just the warning: it can differ from the first list, and if
    // it fails the warning reports 0 devices. Unreadable names go in as empty strings, so they
    // still count.
    if (auto again = host.devices()) {
      for (const auto& d : *again) {
        if (d.supports(direction)) names.push_back(d.name.value_or(""));
      }
    }
    CZ_WARN("[get_device_and_config] {} device '{}' not found; {} {} devices: {}",
            direction == DeviceType::Input ? "Input" : "Output", util::hash_and_remember(device.name), names.size(),
            direction == DeviceType::Input ? "input" : "output", util::redact_device(names));
    return util::fail("Device not found: " + util::hash_and_remember(device.name));
  }
  auto config = host.default_config(*found, direction);
  if (!config) {
    return util::fail((direction == DeviceType::Input ? "Failed to get default input config: "
                                                      : "Failed to get output config: ") +
                      config.error());
  }
  return DeviceAndConfig{*found, *config};
}

util::Status verify_microphone_access(capture::AudioHost& host, const MicCheckOptions& options) {
  auto device = host.default_input();
  if (!device) return util::fail("No microphone device found");
  auto config = host.default_config(*device, DeviceType::Input);
  if (!config) return util::fail("Failed to get microphone config: " + config.error());
  // The callback holds its own reference, so the flag stays valid for as long as the stream can
  // call it. The release store pairs with the acquire load in the loop.
  auto received = std::make_shared<std::atomic<bool>>(false);
  auto stream = host.build_input_stream(
      *device, float_config(*config),
      [received](const capture::InputBuffer&) { received->store(true, std::memory_order_release); },
      [](const capture::StreamError& e) { CZ_WARN("Mic permission test stream error: {}", e.display()); });
  if (!stream) return util::fail("Cannot access microphone: " + stream.error());
  if (auto played = (*stream)->play(); !played) return util::fail("Cannot start microphone: " + played.error());
  for (unsigned attempt = 0; attempt < options.attempts; ++attempt) {
    // Tested before each wait, so a microphone that has already delivered costs no sleep. With 0
    // attempts the loop is skipped and the permission message is returned.
    if (received->load(std::memory_order_acquire)) {
      stream->reset();
      CZ_INFO("Microphone access verified successfully");
      return util::ok();
    }
    pause_for(options.sleep, options.interval);
  }
  stream->reset();
  return util::fail(MIC_PERMISSION_MESSAGE);
}

util::Status trigger_audio_permission(capture::AudioHost& host, const Sleeper& sleep) {
  auto device = host.default_input();
  if (!device) return util::fail("No default input device found");
  auto config = host.default_config(*device, DeviceType::Input);
  if (!config) return util::fail(config.error());
  auto stream = host.build_input_stream(
      *device, float_config(*config), [](const capture::InputBuffer&) {},
      [](const capture::StreamError& e) { CZ_ERROR("Error in audio stream: {}", e.display()); });
  if (!stream) return util::fail(stream.error());
  if (auto played = (*stream)->play(); !played) return util::fail(played.error());
  // Success here means that the stream opened and started, not that sound arrived. `stream` stays
  // open across this pause and closes on return.
  pause_for(sleep, std::chrono::milliseconds(100));
  return util::ok();
}

}  // namespace corvane::audio::devices
