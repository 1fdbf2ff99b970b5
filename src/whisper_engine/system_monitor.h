// The machine's memory and processor figures for the parallel batch processor: one snapshot, refreshed only on
// request, and three questions answered from it: what the figures are (get_current_resources), whether a batch
// may run now (check_resource_constraints: memory at most 70 %, mean processor load at most 80 %), and how many
// Whisper workers the machine can carry (calculate_safe_worker_count: 1 to 4, planned with 512 MB a worker).
//
// The figures come from a SystemInfoReader; the Linux one reads /proc/meminfo (used = MemTotal − MemAvailable)
// and the "cpuN" lines of /proc/stat, a processor's usage being measured between its last two refreshes (the
// first refresh measures since boot). No temperature is read. Tests inject their own reader and sleep.
//
// Concurrency: readings share the snapshot's lock; refresh_system_info holds it exclusively for both of its
// refreshes and the 200 ms between them. The limits never change and are read without a lock. The monitor owns
// no thread. Errors are message texts (a reader that found no memory figures).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/runtime.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::whisper_engine::system_monitor {

// The injected passage of time: the clock and the sleep of the monitor, the processor's monitoring loop and its
// workers' waits. The defaults are the steady clock and the runtime's timer.
struct Timing {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<shell::Task<void>(std::chrono::steady_clock::duration)> sleep;
  static Timing real();
};

struct SystemFigures {
  std::uint64_t total_memory_bytes = 0;
  std::uint64_t used_memory_bytes = 0;
  std::vector<float> cpu_usage_percent;  // one per logical processor
};

class SystemInfoReader {
 public:
  virtual ~SystemInfoReader() = default;
  // Memory and processors.
  virtual void refresh_all() = 0;
  // Processors only.
  virtual void refresh_cpu() = 0;
  // The figures of the last refreshes.
  virtual SystemFigures figures() const = 0;
};

// The Linux reader; `proc` is the folder holding "meminfo" and "stat".
std::unique_ptr<SystemInfoReader> make_proc_reader(std::string proc = "/proc");

struct SystemResources {
  float memory_used_percent = 0;
  float cpu_usage_percent = 0;
  std::optional<float> cpu_temperature_celsius;
  std::uint64_t available_memory_mb = 0;
  std::uint64_t total_memory_mb = 0;
  std::uint64_t cpu_cores = 0;
};
// Keys in alphabetical order.
util::Json to_json(const SystemResources& r);

struct ResourceStatus {
  bool can_proceed = true;
  bool memory_ok = true;
  bool cpu_ok = true;
  bool temperature_ok = true;
  std::vector<std::string> warnings;  // memory, processor, temperature
  // The first failed check: memory, then temperature, then processor.
  std::optional<std::string> get_primary_constraint() const;
};
util::Json to_json(const ResourceStatus& s);

class SystemMonitor {
 public:
  // Takes the first snapshot. Defaults: the Linux reader and real time.
  explicit SystemMonitor(std::unique_ptr<SystemInfoReader> reader = nullptr, Timing timing = Timing::real());

  shell::Task<void> refresh_system_info();
  shell::Task<util::Result<SystemResources>> get_current_resources();
  shell::Task<util::Result<ResourceStatus>> check_resource_constraints();
  shell::Task<util::Result<std::size_t>> calculate_safe_worker_count();

  static constexpr std::uint64_t memory_per_worker_mb = 512;
  static constexpr float max_memory_percent = 70.0f;
  static constexpr float max_cpu_percent = 80.0f;
  static constexpr float max_temperature_celsius = 85.0f;

 private:
  std::unique_ptr<SystemInfoReader> reader_;
  Timing timing_;
  shell::AsyncRwLock lock_;
};

}  // namespace corvane::whisper_engine::system_monitor
