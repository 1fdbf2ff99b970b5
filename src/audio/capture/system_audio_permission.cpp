/*
 * Answers whether the default output's monitor can be recorded by asking the sound server itself,
 * and offers a trial capture and a way into the sound settings. The reading opens its own
 * connection on every call and keeps nothing between calls. The trial runs on an AudioHost: the
 * overload without arguments picks one and hands it to the overload that opens and plays the tap.
 * Failures of the trial and of the settings opener are both logged and returned.
 */
#include "audio/capture/system_audio_permission.h"

#include <chrono>

#include "audio/capture/pulse_host.h"
#include "audio/devices/pulse_connection.h"
#include "shell/sound_settings.h"
#include "util/log.h"

namespace corvane::audio::capture {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::capture::permission";
}  // namespace

std::string_view permission_name(SystemAudioPermission permission) {
  switch (permission) {
    case SystemAudioPermission::Granted: return "granted";
    case SystemAudioPermission::Denied: return "denied";
    case SystemAudioPermission::Unknown: return "unknown";
  }
  return "unknown";
}

PermissionReading read_system_audio_permission() {
  auto started = std::chrono::steady_clock::now();
  // Unknown is the starting answer, so a failed connection, a failed inventory, a missing default
  // sink and a sink without a monitor name all end the same way.
  PermissionReading reading{SystemAudioPermission::Unknown, "none"};
  if (auto connection = devices::pulse::Connection::connect("Corvane Zyle permission check")) {
    auto inventory = devices::pulse::read_inventory(**connection);
    if (inventory) {
      const auto* sink = inventory->find(inventory->default_sink, devices::DeviceType::Output);
      if (sink && !sink->monitor_source.empty()) reading = {SystemAudioPermission::Granted, "pa"};
    }
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  CZ_INFO("[PERMISSION] system_audio preflight raw={} state={} ms={}", reading.raw, permission_name(reading.state),
          ms.count());
  return reading;
}

SystemAudioPermission system_audio_permission() { return read_system_audio_permission().state; }

util::Status trigger_system_audio_permission(AudioHost& host) {
  CZ_INFO("Triggering the system-audio capture check...");
  TapCallbacks discard;
  discard.data = [](const InputBuffer&) {};
  auto tap = host.open_system_tap(std::move(discard));
  // An open error and a play error are folded into one status, so both take the same warning and
  // return path.
  util::Status started = tap ? (*tap)->play() : util::Status(util::fail(tap.error()));
  if (!started) {
    CZ_WARN("Failed to create system audio stream: {}", started.error());
    return started;
  }
  CZ_INFO("System-audio capture works - the monitor stream started");
  return util::ok();
}

util::Status trigger_system_audio_permission() {
  // A host connected below is held by the local until the trial has returned, so it outlives the
  // tap opened on it.
  if (auto host = process_host()) return trigger_system_audio_permission(*host);
  auto host = PulseHost::connect();
  if (!host) {
    CZ_WARN("Failed to create system audio stream: {}", host.error());
    return util::fail(host.error());
  }
  return trigger_system_audio_permission(**host);
}

util::Status request_screen_recording_permission(const SettingsOpener& opener) {
  CZ_INFO("Opening the sound settings for system-audio capture...");
  auto opened = opener ? opener() : shell::open_sound_settings();
  if (!opened) {
    CZ_ERROR("Failed to open the sound settings: {}", opened.error());
    return util::fail("Failed to open the sound settings: " + opened.error());
  }
  CZ_INFO("Opened the sound settings ({}) - choose the output to record there", *opened);
  return util::ok();
}

}  // namespace corvane::audio::capture
