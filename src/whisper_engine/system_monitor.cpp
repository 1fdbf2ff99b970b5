/*
 * Turns kernel counters into percentages and decides from them whether a batch may run and with
 * how many workers. ProcReader keeps the previous processor counters next to the finished figures,
 * because a load is the difference between two readings. The constraint check and the worker
 * planning both start from get_current_resources, so a missing memory total reaches their callers
 * as an error. Readings refresh nothing: until refresh_system_info is called, the answers stay
 * those of the constructor's snapshot.
 */
#include "whisper_engine/system_monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "util/log.h"

namespace corvane::whisper_engine::system_monitor {
namespace {

constexpr std::string_view kLogTarget = "corvane::whisper_engine::system_monitor";
constexpr std::uint64_t MIB = 1048576;

struct CpuTimes {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;
};

class ProcReader final : public SystemInfoReader {
 public:
  explicit ProcReader(std::string proc) : proc_(std::move(proc)) {}

  void refresh_all() override {
    read_memory();
    refresh_cpu();
  }

  // Load is the busy share of the time passed since last_. With stored counters of 1000 total and
  // 800 idle and new ones of 1200 and 900, 200 ticks passed, 100 of them idle, which gives 50 %.
  void refresh_cpu() override {
    std::vector<CpuTimes> now = read_cpu_times();
    std::vector<float> usage(now.size(), 0.0f);
    for (std::size_t i = 0; i < now.size(); ++i) {
      // A processor seen for the first time is measured since boot.
      const CpuTimes before = i < last_.size() ? last_[i] : CpuTimes{};
      // The subtraction is unsigned, so a counter that went backwards counts as no progress
      // instead of wrapping to a huge value. A total of 0 leaves the load at 0 and avoids the
      // division.
      const std::uint64_t total = now[i].total >= before.total ? now[i].total - before.total : 0;
      const std::uint64_t idle = now[i].idle >= before.idle ? now[i].idle - before.idle : 0;
      if (total > 0) usage[i] = static_cast<float>(static_cast<double>(total - std::min(idle, total)) / total * 100.0);
    }
    last_ = std::move(now);
    figures_.cpu_usage_percent = std::move(usage);
  }

  SystemFigures figures() const override { return figures_; }

 private:
  void read_memory() {
    std::ifstream in(proc_ + "/meminfo");
    std::string key;
    std::uint64_t value = 0;
    std::string unit;
    std::optional<std::uint64_t> total, available;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      // The colon stays part of the key because extraction stops at white space. Lines without a
      // number after the key are skipped. The values are in kB, hence the factor 1024 below.
      if (!(fields >> key >> value)) continue;
      if (key == "MemTotal:") total = value * 1024;
      if (key == "MemAvailable:") available = value * 1024;
    }
    // Both values are required. Zeroing the figures drops the older snapshot, and the zero total
    // is what get_current_resources turns into an error.
    if (!total || !available) {
      CZ_WARN("The memory figures of {}/meminfo could not be read", proc_);
      figures_.total_memory_bytes = 0;
      figures_.used_memory_bytes = 0;
      return;
    }
    figures_.total_memory_bytes = *total;
    figures_.used_memory_bytes = *total - std::min(*available, *total);
  }

  // The "cpuN" lines in order; the aggregate "cpu" line is skipped. Idle time counts idle and iowait.
  std::vector<CpuTimes> read_cpu_times() const {
    std::vector<CpuTimes> out;
    std::ifstream in(proc_ + "/stat");
    std::string line;
    while (std::getline(in, line)) {
      // The length test has to come first, since line[3] is read after it. In the aggregate line
      // that position holds a space, so the digit test rejects it.
      if (line.size() < 4 || !line.starts_with("cpu") || !std::isdigit(static_cast<unsigned char>(line[3]))) {
        continue;
      }
      std::istringstream fields(line);
      std::string name;
      fields >> name;
      CpuTimes t;
      std::uint64_t v = 0;
      // The guest columns after steal are left out because Linux already counts them in user and
      // nice. A line with fewer columns ends the loop early and keeps the sum so far.
      for (int i = 0; i < 8 && (fields >> v); ++i) {  // user nice system idle iowait irq softirq steal
        t.total += v;
        if (i == 3 || i == 4) t.idle += v;
      }
      out.push_back(t);
    }
    return out;
  }

  std::string proc_;
  SystemFigures figures_;
  std::vector<CpuTimes> last_;
};

}  // namespace

Timing Timing::real() {
  // The sleep lambda takes its duration by value and captures nothing, so the suspended coroutine
  // does not refer to an argument or closure that may be gone.
  return Timing{[] { return std::chrono::steady_clock::now(); },
                [](std::chrono::steady_clock::duration d) -> shell::Task<void> { co_await shell::sleep_for(d); }};
}

std::unique_ptr<SystemInfoReader> make_proc_reader(std::string proc) {
  return std::make_unique<ProcReader>(std::move(proc));
}

util::Json to_json(const SystemResources& r) {
  util::Json j = util::Json::object();
  j["available_memory_mb"] = r.available_memory_mb;
  j["cpu_cores"] = r.cpu_cores;
  j["cpu_temperature_celsius"] = r.cpu_temperature_celsius ? util::Json(*r.cpu_temperature_celsius) : util::Json();
  j["cpu_usage_percent"] = r.cpu_usage_percent;
  j["memory_used_percent"] = r.memory_used_percent;
  j["total_memory_mb"] = r.total_memory_mb;
  return j;
}

util::Json to_json(const ResourceStatus& s) {
  util::Json j = util::Json::object();
  j["can_proceed"] = s.can_proceed;
  j["cpu_ok"] = s.cpu_ok;
  j["memory_ok"] = s.memory_ok;
  j["temperature_ok"] = s.temperature_ok;
  j["warnings"] = s.warnings;
  return j;
}

std::optional<std::string> ResourceStatus::get_primary_constraint() const {
  if (!memory_ok) return "Memory usage too high";
  if (!temperature_ok) return "CPU temperature too high";
  if (!cpu_ok) return "CPU usage too high";
  return std::nullopt;
}

SystemMonitor::SystemMonitor(std::unique_ptr<SystemInfoReader> reader, Timing timing)
    : reader_(reader ? std::move(reader) : make_proc_reader()), timing_(std::move(timing)) {
  CZ_INFO("Initializing system monitor");
  reader_->refresh_all();
}

shell::Task<void> SystemMonitor::refresh_system_info() {
  auto guard = co_await lock_.write();
  reader_->refresh_all();
  // refresh_all has just renewed the stored counters, so the refresh after this pause measures the
  // load of roughly these 200 ms and not of the whole time since the previous request.
  co_await timing_.sleep(std::chrono::milliseconds(200));
  reader_->refresh_cpu();
}

shell::Task<util::Result<SystemResources>> SystemMonitor::get_current_resources() {
  auto guard = co_await lock_.read();
  const SystemFigures f = reader_->figures();
  // Without a total every percentage would be meaningless (and a NaN passes every limit).
  if (f.total_memory_bytes == 0) co_return util::fail("The system's memory figures are unavailable");
  SystemResources r;
  r.memory_used_percent = static_cast<float>(f.used_memory_bytes) / static_cast<float>(f.total_memory_bytes) * 100.0f;
  float sum = 0.0f;
  for (float u : f.cpu_usage_percent) sum += u;
  r.cpu_usage_percent = f.cpu_usage_percent.empty() ? 0.0f : sum / static_cast<float>(f.cpu_usage_percent.size());
  r.available_memory_mb = (f.total_memory_bytes - std::min(f.used_memory_bytes, f.total_memory_bytes)) / MIB;
  r.total_memory_mb = f.total_memory_bytes / MIB;
  r.cpu_cores = f.cpu_usage_percent.size();
  CZ_DEBUG("Current resources: Memory: {:.1f}%, CPU: {:.1f}%, Temp: None°C", r.memory_used_percent,
           r.cpu_usage_percent);
  co_return r;
}

shell::Task<util::Result<ResourceStatus>> SystemMonitor::check_resource_constraints() {
  auto reading = co_await get_current_resources();
  if (!reading) co_return util::fail(reading.error());
  ResourceStatus s;
  // A value equal to the limit still passes. The three checks are independent, so one call can
  // collect several warnings.
  if (reading->memory_used_percent > max_memory_percent) {
    s.can_proceed = s.memory_ok = false;
    s.warnings.push_back(
        fmt::format("Memory usage too high: {:.1f}% > {:.1f}%", reading->memory_used_percent, max_memory_percent));
    CZ_WARN("Memory constraint violated: {:.1f}%", reading->memory_used_percent);
  }
  if (reading->cpu_usage_percent > max_cpu_percent) {
    s.can_proceed = s.cpu_ok = false;
    s.warnings.push_back(
        fmt::format("CPU usage too high: {:.1f}% > {:.1f}%", reading->cpu_usage_percent, max_cpu_percent));
    CZ_WARN("CPU constraint violated: {:.1f}%", reading->cpu_usage_percent);
  }
  if (reading->cpu_temperature_celsius && *reading->cpu_temperature_celsius > max_temperature_celsius) {
    s.can_proceed = s.temperature_ok = false;
    s.warnings.push_back(fmt::format("CPU temperature too high: {:.1f}°C > {:.1f}°C",
                                     *reading->cpu_temperature_celsius, max_temperature_celsius));
    CZ_WARN("Temperature constraint violated: {:.1f}°C", *reading->cpu_temperature_celsius);
  }
  co_return s;
}

shell::Task<util::Result<std::size_t>> SystemMonitor::calculate_safe_worker_count() {
  auto reading = co_await get_current_resources();
  if (!reading) co_return util::fail(reading.error());
  // Only the permitted share of the available memory is planned. With 8192 MB available, 0.7 ×
  // 8192 / 512 = 11.2, cut to 11; on 8 cores the minimum is 8 and the clamp gives 4.
  const float planned = (max_memory_percent / 100.0f) * static_cast<float>(reading->available_memory_mb) /
                        static_cast<float>(memory_per_worker_mb);
  const auto memory_based = static_cast<std::size_t>(planned);
  std::size_t count = std::min<std::size_t>(reading->cpu_cores, memory_based);
  // The lower bound yields one worker even when the plan comes to 0, as with 600 MB available
  // (0.82) or with no processor listed.
  count = std::clamp<std::size_t>(count, 1, 4);
  CZ_INFO("Calculated safe worker count: {} (memory: {}, cpu: {}, capped at 4)", count, memory_based,
          reading->cpu_cores);
  co_return count;
}

}  // namespace corvane::whisper_engine::system_monitor
