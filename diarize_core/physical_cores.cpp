/*
 * Counts cores by collecting identifying number pairs from sysfs in a set, and falls back to the
 * plain CPU count when that yields nothing.
 */
#include "diarize_core/physical_cores.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "audio/capture/hardware_profile.h"

namespace corvane::diarize_core {
namespace {

// Empty when the file cannot be opened or does not begin with a number.
std::optional<long> read_number(const std::filesystem::path& file) {
  std::ifstream in(file);
  long value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

}  // namespace

unsigned count_core_pairs(const std::filesystem::path& cpu_root, std::span<const unsigned> cpus) {
  // The package is part of the key because core ids may repeat between packages: (0, 0) and (1, 0)
  // are two cores. Four CPUs reading (0, 0), (0, 1), (0, 0), (0, 1) give 2.
  std::set<std::pair<long, long>> cores;
  for (unsigned cpu : cpus) {
    const auto topology = cpu_root / ("cpu" + std::to_string(cpu)) / "topology";
    const auto package = read_number(topology / "physical_package_id");
    const auto core = read_number(topology / "core_id");
    if (package && core) cores.emplace(*package, *core);
  }
  return static_cast<unsigned>(cores.size());
}

unsigned physical_core_count() {
  const auto cpus = audio::capture::affinity_cpus();
  if (cpus) {
    if (const unsigned pairs = count_core_pairs("/sys/devices/system/cpu", *cpus); pairs > 0) return pairs;
  }
  // A missing count becomes 1, and max lifts a count of 0 to 1 as well.
  return std::max(audio::capture::affinity_core_count().value_or(1u), 1u);
}

}  // namespace corvane::diarize_core
