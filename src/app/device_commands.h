// The interface's commands around audio devices and settings: the device list (from the device catalogue, or the
// legacy listing when there is none or it has no snapshot within 2 s), the microphone check, the level meter,
// the process-wide transcription language preference and the opening of the desktop's sound settings
// (shell/sound_settings.h; an error naming the programs looked for when none is installed).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/capture/level_meter.h"
#include "audio/devices/device_catalog.h"
#include "config/language_preference.h"
#include "shell/dispatcher.h"
#include "util/result.h"

namespace corvane::app {

inline constexpr std::chrono::seconds CATALOG_SNAPSHOT_WAIT{2};

// The process-wide language preference lives in the configuration, where the speech engines read it.
using config::DEFAULT_LANGUAGE;
using config::get_language_preference_internal;

struct DeviceCommandDeps {
  // The process catalogue, null when none exists; unset: audio::devices::process_catalog.
  std::function<std::shared_ptr<audio::devices::DeviceCatalog>()> catalog;
  // Blocking; unset: audio::devices::list_audio_devices_blocking / trigger_audio_permission.
  std::function<util::Result<std::vector<audio::devices::AudioDevice>>()> legacy_listing;
  std::function<util::Status()> trigger_permission;
  std::shared_ptr<audio::capture::LevelMeter> level_meter;  // null: audio::capture::process_level_meter()
  // Resets the loaded speech engine's prompt context and detected language; false when no engine is loaded.
  // Unset: no engine exists in this build.
  std::function<shell::Task<bool>()> reset_engine_prompt;
  // The snapshot wait's clock; unset: the steady clock and runtime timers.
  std::function<std::chrono::steady_clock::time_point()> steady_now;
  std::function<shell::Task<void>(std::chrono::milliseconds)> sleep;
};

// get_audio_devices, trigger_microphone_permission, start/stop/is_audio_level_monitoring,
// get/set_language_preference, open_system_settings.
std::vector<shell::CommandEntry> device_commands(DeviceCommandDeps deps = {});

}  // namespace corvane::app
