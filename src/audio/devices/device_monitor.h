// The device monitor of a recording: watches the microphone and the output whose sound is recorded, and reports
// what happens to them as `DeviceEvent`s on a channel (a device vanished or came back, the device list or a default
// device changed). The recording's device-event processor takes the receiving end once.
//
// Two modes, chosen at start:
// - catalog observer (feature flag device_observer = "observer", the default, and a process catalogue exists): steps
//   on every new catalogue snapshot and at grace deadlines; a device without a matching alive entry is reported
//   gone after 4 s (6 s when its entry is Bluetooth); one that returns earlier yields only `DeviceReconnected`.
//   Generation 0 (nothing built) yields nothing.
// - legacy poll: lists the device names on the blocking pool every 5 s (2 s at start and while a device is
//   missing), woken early by a PulseAudio subscription (removed under the main-loop lock when the loop ends);
//   a device is gone after 2 consecutive misses (3 when its name looks like Bluetooth). A change of the server's
//   default source or sink is reported as `DefaultInputDeviceChanged` / `DefaultOutputDeviceChanged`.
//
// `ObserverCore` and `MonitorCore` are the two modes' pure decisions (time passed in), for tests; the monitor runs
// them as a task on the shell runtime. `stop_monitoring` waits at most 2 s for the task; a task stuck in a listing
// is then detached ("[DEVICE_MONITOR] monitor task still busy after 2s (a device scan is stuck): detached") and
// ends on its own once the listing returns.
//
// Concurrency: `notify_mic_swapped` and `notify_system_followed` may be called from any thread (a mailbox under a
// short lock; for each device the latest notice wins). The rest is called by the recording manager, one call at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/devices/audio_device.h"
#include "audio/devices/device_catalog.h"
#include "shell/runtime.h"
#include "util/result.h"

namespace corvane::audio::devices {

enum class DeviceMonitorType { Microphone, SystemAudio };
enum class DefaultRole { CommunicationsInput, CommunicationsOutput };
std::string_view debug_name(DeviceMonitorType type);
std::string_view debug_name(DefaultRole role);

struct DeviceEvent {
  enum class Kind {
    DeviceDisconnected,
    DeviceReconnected,
    DeviceListChanged,
    DefaultInputDeviceChanged,
    DefaultOutputDeviceChanged,
    DefaultRoleChanged,
  };
  Kind kind = Kind::DeviceListChanged;
  std::string device_name;  // Disconnected / Reconnected: the device; default changes: the new default
  DeviceMonitorType device_type = DeviceMonitorType::Microphone;
  DefaultRole role = DefaultRole::CommunicationsInput;

  static DeviceEvent disconnected(std::string name, DeviceMonitorType type) {
    return {Kind::DeviceDisconnected, std::move(name), type, {}};
  }
  static DeviceEvent reconnected(std::string name, DeviceMonitorType type) {
    return {Kind::DeviceReconnected, std::move(name), type, {}};
  }
  static DeviceEvent list_changed() { return {}; }
  bool operator==(const DeviceEvent&) const = default;
};

struct MonitoredDevice {
  std::string name;
  std::uint32_t missing_checks = 0;
  DeviceMonitorType type = DeviceMonitorType::Microphone;
  bool looks_bluetooth = false;

  // "airpods", "bluetooth" or "wireless" in the lower-cased name.
  static bool name_looks_bluetooth(std::string_view name);
  static MonitoredDevice make(std::string name, DeviceMonitorType type);
};

// A hot-swap notice: the new microphone name, and the new output name when there is one.
// What the recording changed under the monitor: a swapped-in microphone, and the output system audio records now
// (either may be absent).
struct SwapNotice {
  std::optional<std::string> microphone;
  std::optional<std::string> system;
};

using MonitorInstant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds GRACE{4};
inline constexpr std::chrono::seconds GRACE_BLUETOOTH{6};

class ObserverCore {
 public:
  struct Observed {
    std::string name;
    std::optional<std::string> uid;
    std::optional<MonitorInstant> missing_since;
    DeviceMonitorType type = DeviceMonitorType::Microphone;
    bool bluetooth = false;
    bool reported = false;
  };

  ObserverCore(const std::vector<MonitoredDevice>& devices, const CatalogSnapshot& start);

  void apply_mailbox(const SwapNotice& notice);
  std::vector<DeviceEvent> step(const CatalogSnapshot& snapshot, MonitorInstant now);
  std::optional<MonitorInstant> next_deadline() const;
  const std::vector<Observed>& devices() const { return devices_; }

 private:
  std::vector<Observed> devices_;
  DefaultIds defaults_;
  std::uint64_t generation_ = 0;
};

class MonitorCore {
 public:
  explicit MonitorCore(std::vector<MonitoredDevice> devices) : devices_(std::move(devices)) {}
  void apply_mailbox(const SwapNotice& notice);
  std::vector<DeviceEvent> observe(const std::vector<std::string>& names);
  bool any_missing() const;
  const std::vector<MonitoredDevice>& devices() const { return devices_; }

 private:
  std::vector<MonitoredDevice> devices_;
  std::size_t last_count_ = 0;
};

// What the monitor reads of the system.
class MonitorSource {
 public:
  virtual ~MonitorSource() = default;
  // Blocking: the names of every device, inputs and outputs.
  virtual util::Result<std::vector<std::string>> names() = 0;
  // The process catalogue when the observer mode is to be used, else null.
  virtual std::shared_ptr<Catalog> catalog() = 0;
  // Legacy mode: starts change notifications (`wake` for any device change, `event` for default changes); the
  // returned handle stops them when dropped. Null when none could be started.
  virtual std::shared_ptr<void> watch(std::function<void()> wake, std::function<void(DeviceEvent)> event) {
    (void)wake;
    (void)event;
    return nullptr;
  }
};

// The program's source: the legacy listing, the process catalogue under the feature flag, a PulseAudio
// subscription.
std::shared_ptr<MonitorSource> platform_monitor_source();

struct MonitorTimings {
  std::chrono::milliseconds legacy_fast{2000};
  std::chrono::milliseconds legacy_slow{5000};
  std::chrono::milliseconds stop_limit{2000};
  std::function<MonitorInstant()> now;  // unset: the steady clock
};

class AudioDeviceMonitor {
 public:
  explicit AudioDeviceMonitor(shell::Runtime& runtime, std::shared_ptr<MonitorSource> source = nullptr,
                              MonitorTimings timings = {});
  ~AudioDeviceMonitor();

  // Errors: "No devices to monitor".
  util::Status start_monitoring(std::shared_ptr<const AudioDevice> microphone,
                                std::shared_ptr<const AudioDevice> system);
  void notify_mic_swapped(std::string microphone, std::optional<std::string> system);
  // The system tap followed the default output to `system`: the monitor watches that output from now on.
  void notify_system_followed(std::string system);
  shell::Task<void> stop_monitoring();
  // The receiving end, once (null afterwards).
  std::shared_ptr<shell::Channel<DeviceEvent>> take_events();

  struct Shared;  // the running task's state

 private:
  shell::Runtime& runtime_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<shell::Channel<DeviceEvent>> receiver_;
};

}  // namespace corvane::audio::devices
