/*
 * Classifies an audio device as wired, Bluetooth or unknown, and picks the host's default devices
 * for a recording. The classifier tries its sources of evidence in a fixed order and stops at the
 * first that decides; a source that cannot decide yields an empty optional or falls through to the
 * next. The selection sends both default devices through the same classifier, but there the answer
 * shapes only the log lines, not which devices are returned.
 */
#include "audio/devices/input_device_kind.h"

#include <array>
#include <string>

#include "audio/devices/device_discovery.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::audio::devices {

namespace {

constexpr std::string_view kLogTarget = "corvane::audio::devices::kind";

// Patterns are searched as substrings of a lower-cased name, so a new entry must be lower case or
// it can never match. A hit in any of the three tiers gives Bluetooth; the tier decides only when
// it is tried and how the hit is logged.
constexpr std::array<std::string_view, 3> TIER1 = {"airpods", "airpods pro", "airpods max"};
constexpr std::array<std::string_view, 9> TIER2 = {"bluetooth", "wh-1000xm",          "quietcomfort",
                                                   "freebuds",  "galaxy buds",        "surface headphones",
                                                   "beats",     "jabra",              "plantronics"};
// The spaces keep "bt" from matching in the middle of a word such as "subtle": "BT Headset" hits
// the first pattern and "Car BT" the second.
constexpr std::array<std::string_view, 3> TIER3 = {"bt ", " bt", "wireless"};
// Searched after the Bluetooth tiers, so a name in both lists counts as Bluetooth: "Monitor of
// Jabra" stops at "jabra" before "monitor" is tried.
constexpr std::array<std::string_view, 5> VIRTUAL = {"blackhole", "vb-audio", "virtual", "loopback", "monitor"};

// Returns the first hit in array order, not the one that stands earliest in the name. The view
// points into a string literal, so it outlives the call.
template <std::size_t N>
std::optional<std::string_view> first_match(const std::string& lower, const std::array<std::string_view, N>& patterns) {
  for (auto p : patterns) {
    if (lower.find(p) != std::string::npos) return p;
  }
  return std::nullopt;
}

// An empty result means that the name patterns should decide. It covers a failed listing, a name
// the host does not list and a transport that settles nothing.
std::optional<InputDeviceKind> from_transport(capture::AudioHost& host, std::string_view name) {
  auto listed = host.devices();
  if (!listed) return std::nullopt;
  for (const auto& d : *listed) {
    // The comparison is exact and case-sensitive, unlike the pattern search; entries without a
    // name are skipped before the name is read.
    if (!d.name || *d.name != name) continue;
    const std::string token = util::hash_and_remember(name);
    switch (d.transport) {
      case capture::Transport::Usb:
        CZ_DEBUG("✅ PulseAudio: USB detected for '{}'", token);
        return InputDeviceKind::Wired;
      case capture::Transport::Bluetooth:
        CZ_DEBUG("✅ PulseAudio: Bluetooth detected for '{}'", token);
        return InputDeviceKind::Bluetooth;
      case capture::Transport::BluetoothLe:
        CZ_DEBUG("✅ PulseAudio: Bluetooth LE detected for '{}'", token);
        return InputDeviceKind::Bluetooth;
      case capture::Transport::BuiltIn:
        CZ_DEBUG("✅ PulseAudio: Built-in detected for '{}'", token);
        return InputDeviceKind::Wired;
      default:
        CZ_DEBUG("PulseAudio: Unknown transport type for '{}': {}", token, capture::debug_name(d.transport));
        // Ends the search at the first device with this name, so a later one that shares it is not
        // consulted.
        return std::nullopt;
    }
  }
  return std::nullopt;
}

// A default device whose name cannot be read counts as absent, because the name is what later
// classification works on.
std::optional<AudioDevice> default_device(capture::AudioHost& host, DeviceType direction) {
  auto device = direction == DeviceType::Input ? host.default_input() : host.default_output();
  if (!device) return std::nullopt;
  auto name = device_name(*device);
  if (!name) return std::nullopt;
  return AudioDevice{*name, direction, device->id};
}

}  // namespace

std::string_view debug_name(InputDeviceKind kind) {
  switch (kind) {
    case InputDeviceKind::Wired: return "Wired";
    case InputDeviceKind::Bluetooth: return "Bluetooth";
    case InputDeviceKind::Unknown: return "Unknown";
  }
  return "Unknown";
}

KindBuffers buffer_durations(InputDeviceKind kind) {
  switch (kind) {
    case InputDeviceKind::Wired: return {20, 50};
    case InputDeviceKind::Bluetooth: return {80, 200};
    case InputDeviceKind::Unknown: return {80, 180};
  }
  // Reached only by a value outside the enumerators; it gets the same durations as Unknown.
  return {80, 180};
}

// The transport outranks the name: a "Jabra" headset that the host reports as USB is Wired, while
// the same name without a host is Bluetooth.
InputDeviceKind detect_input_device_kind(capture::AudioHost* host, std::string_view name, std::uint32_t buffer_size,
                                         std::uint32_t sample_rate) {
  const std::string token = util::hash_and_remember(name);
  CZ_DEBUG("🔍 Detecting device type for: '{}'", token);
  if (host) {
    if (auto kind = from_transport(*host, name)) return *kind;
  }
  const std::string lower = util::ascii_lower(name);
  if (auto p = first_match(lower, TIER1)) {
    CZ_DEBUG("🎧 Tier 1 Bluetooth pattern matched: '{}' (pattern: '{}')", token, *p);
    return InputDeviceKind::Bluetooth;
  }
  if (auto p = first_match(lower, TIER2)) {
    CZ_DEBUG("🎧 Tier 2 Bluetooth pattern matched: '{}' (pattern: '{}')", token, *p);
    return InputDeviceKind::Bluetooth;
  }
  if (auto p = first_match(lower, TIER3)) {
    CZ_WARN("⚠️ Tier 3 Bluetooth pattern matched: '{}' (pattern: '{}') - lower confidence", token, *p);
    return InputDeviceKind::Bluetooth;
  }
  if (auto p = first_match(lower, VIRTUAL)) {
    CZ_DEBUG("🔌 Virtual audio device detected: '{}' (pattern: '{}') - treating as Wired", token, *p);
    return InputDeviceKind::Wired;
  }
  // A zero means that the caller has no figure. Without this guard a zero buffer would give 0 ms
  // and pass for wired, and a zero rate would divide by zero.
  if (buffer_size != 0 && sample_rate != 0) {
    const double latency = static_cast<double>(buffer_size) / static_cast<double>(sample_rate) * 1000.0;
    // For example, 4096 frames at 48000 Hz last 85.33 ms and give Bluetooth, 512 frames last 10.67
    // ms and give Wired, and 1440 frames last 30 ms and decide nothing. Exactly 20 or 50 ms is
    // also undecided.
    if (latency > 50.0) {
      CZ_WARN("⚠️ High buffer latency detected: {:.2f}ms (buffer_size={}, sample_rate={})", latency, buffer_size,
              sample_rate);
      CZ_WARN("   Treating as Bluetooth device (buffer size heuristic)");
      return InputDeviceKind::Bluetooth;
    }
    if (latency < 20.0) {
      CZ_DEBUG("✓ Low buffer latency: {:.2f}ms - likely wired device", latency);
      return InputDeviceKind::Wired;
    }
    CZ_DEBUG("⚠️ Ambiguous buffer latency: {:.2f}ms - cannot determine device type from buffer size", latency);
  }
  CZ_WARN("⚠️ Could not determine device type for '{}', using conservative (Bluetooth-like) settings", token);
  return InputDeviceKind::Unknown;
}

SafeDevices get_safe_recording_devices(capture::AudioHost& host) {
  CZ_INFO("[Linux] Selecting recording devices with Bluetooth detection...");
  SafeDevices out;
  out.microphone = default_device(host, DeviceType::Input);
  out.system_audio = default_device(host, DeviceType::Output);

  if (!out.microphone) {
    CZ_WARN("No default microphone found");
  } else {
    const std::string token = util::hash_and_remember(out.microphone->name);
    // 512 frames at 48000 Hz are 10.67 ms, below the 20 ms limit, so a device that neither
    // transport nor name settles comes out as Wired here and never as Unknown.
    auto kind = detect_input_device_kind(&host, out.microphone->name, 512, 48000);
    if (kind == InputDeviceKind::Bluetooth) {
      CZ_INFO("Bluetooth microphone detected: '{}' — using directly", token);
      CZ_INFO("   AudioCapture resampler handles variable sample rates automatically");
      CZ_INFO("   Hot-swap will re-create stream if device changes mid-recording");
    } else {
      CZ_INFO("Using wired/built-in microphone: '{}' (device type: {})", token, debug_name(kind));
    }
  }
  if (!out.system_audio) {
    CZ_WARN("No default speaker found - system audio will not be recorded");
  } else {
    const std::string token = util::hash_and_remember(out.system_audio->name);
    auto kind = detect_input_device_kind(&host, out.system_audio->name, 512, 48000);
    if (kind == InputDeviceKind::Bluetooth) {
      CZ_WARN("Bluetooth speaker detected: '{}'", token);
      CZ_INFO("   Linux: the PulseAudio monitor captures digital stream BEFORE Bluetooth encoding");
      CZ_INFO("   Keeping Bluetooth speaker - captures from active output (pristine quality)");
    } else {
      CZ_INFO("Using wired/built-in speaker: '{}' (device type: {})", token, debug_name(kind));
    }
  }

  // Both devices missing must be tested first: the next two branches each read the other device
  // without checking that it exists.
  if (!out.microphone && !out.system_audio) {
    CZ_WARN("No recording devices available - cannot start recording");
  } else if (!out.microphone) {
    CZ_WARN("[Linux] Recording device selection complete:");
    CZ_WARN("   System Audio: '{}' (microphone unavailable)", util::hash_and_remember(out.system_audio->name));
  } else if (!out.system_audio) {
    CZ_INFO("[Linux] Recording device selection complete:");
    CZ_INFO("   Microphone: '{}' (system audio unavailable)", util::hash_and_remember(out.microphone->name));
  } else {
    CZ_INFO("[Linux] Recording device selection complete:");
    CZ_INFO("   Microphone: '{}'", util::hash_and_remember(out.microphone->name));
    CZ_INFO("   System Audio: '{}' (via the PulseAudio monitor)", util::hash_and_remember(out.system_audio->name));
  }
  return out;
}

}  // namespace corvane::audio::devices
