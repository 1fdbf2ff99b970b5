// The audio level meter of the interface: while it runs it emits the event "audio-levels" every 100 ms with one
// entry per watched device name, in the given order. Levels come from a `LevelSource`; while no source gives a
// measurement for a device, its entry carries zero levels and is_active false, never an invented wave.
//
// At most one loop emits at a time: each start ends the loop before it (a generation number decides which loop
// is current), pauses 100 ms as the running loop's tick would, and starts the new one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/runtime.h"
#include "shell/shell.h"
#include "util/json.h"

namespace corvane::audio::capture {

inline constexpr std::string_view AUDIO_LEVELS_EVENT = "audio-levels";
inline constexpr std::chrono::milliseconds LEVEL_TICK{100};

struct LevelReading {
  float rms_level = 0;
  float peak_level = 0;
};

// Measured levels by device name; none while a device has no measurement.
using LevelSource = std::function<std::optional<LevelReading>(const std::string& device_name)>;

// Told which devices to measure when a start takes over and when the meter stops (unset: nothing is told).
struct LevelWatch {
  std::function<void(const std::vector<std::string>& device_names)> watch;
  std::function<void()> unwatch;
};

struct LevelMeterClock {
  std::function<shell::Task<void>(std::chrono::milliseconds)> sleep;  // unset: a runtime timer
  std::function<std::chrono::system_clock::time_point()> wall_now;    // unset: the system clock
};

// {"timestamp": ms since the epoch, "levels": [{device_name, device_type "input", rms_level, peak_level,
// is_active}]}; a device is active when its rms level is above 0.1.
util::OrderedJson audio_levels_payload(std::chrono::system_clock::time_point now,
                                       const std::vector<std::string>& device_names, const LevelSource& source);

class LevelMeter : public std::enable_shared_from_this<LevelMeter> {
 public:
  // Held by a shared_ptr: a running loop keeps its meter alive.
  explicit LevelMeter(LevelSource source = {}, LevelMeterClock clock = {}, LevelWatch watch = {});

  // Ends a running loop, waits one tick and starts a loop emitting to `shell` on its runtime.
  shell::Task<void> start(shell::Shell& shell, std::vector<std::string> device_names);
  // Clears the flag; a running loop ends at its next tick without emitting again.
  void stop();
  bool is_monitoring() const { return monitoring_.load(std::memory_order_acquire); }

 private:
  shell::Task<void> run(shell::Shell& shell, std::vector<std::string> device_names, std::uint64_t generation);
  shell::Task<void> sleep(std::chrono::milliseconds duration);
  bool current(std::uint64_t generation) const;

  LevelSource source_;
  LevelMeterClock clock_;
  LevelWatch watch_;
  std::atomic<bool> monitoring_{false};
  std::atomic<std::uint64_t> generation_{0};
};

// The process's level meter: levels measured on the sound server's inputs (input_levels.h).
std::shared_ptr<LevelMeter> process_level_meter();

}  // namespace corvane::audio::capture
