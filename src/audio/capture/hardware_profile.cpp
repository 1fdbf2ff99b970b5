/*
 * Works out how many cores and how much memory the process may use and derives a performance tier
 * from them. Core counts come from the affinity mask and memory from an environment variable, each
 * with a fallback, so detection yields a complete profile even when both are unavailable.
 */
#include "audio/capture/hardware_profile.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <thread>

namespace corvane::audio::capture {

std::string_view performance_tier_name(PerformanceTier tier) {
  switch (tier) {
    case PerformanceTier::Low: return "Low";
    case PerformanceTier::Medium: return "Medium";
    case PerformanceTier::High: return "High";
    case PerformanceTier::Ultra: return "Ultra";
  }
  return "High";
}

std::string_view gpu_type_name(GpuType gpu) {
  switch (gpu) {
    case GpuType::None: return "None";
    case GpuType::Metal: return "Metal";
    case GpuType::Cuda: return "Cuda";
    case GpuType::Vulkan: return "Vulkan";
    case GpuType::OpenCL: return "OpenCL";
  }
  return "None";
}

std::optional<std::vector<unsigned>> affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Process id 0 means the calling thread, whose mask can be narrower than that of other threads.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  std::vector<unsigned> cpus;
  for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

std::optional<unsigned> affinity_core_count() {
  const auto cpus = affinity_cpus();
  // An empty mask counts as unknown, so callers use their fallback rather than 0 cores.
  if (!cpus || cpus->empty()) return std::nullopt;
  return static_cast<unsigned>(cpus->size());
}

unsigned usable_core_count() {
  if (auto cores = affinity_core_count()) return *cores;
  // hardware_concurrency may return 0 when it cannot tell, hence the lower bound of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

// The whole text must be a number that fits in eight bits: "+16" gives 16, while "256" is out of
// range, "12GB" leaves characters over and "++5" fails the digit check, so all three give none.
std::optional<std::uint8_t> parse_memory_gb(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint8_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

HardwareProfile HardwareProfile::detect_hardware(const CoreCounter& cores) {
  HardwareProfile profile;
  if (auto counted = cores ? cores() : std::nullopt; counted && *counted > 0) {
    // Capped before the narrowing cast, since 300 cores would otherwise wrap to 44.
    profile.cpu_cores = static_cast<std::uint8_t>(std::min(*counted, 255u));
  }
  const char* memory = std::getenv("MEMORY_GB");
  profile.memory_gb = memory ? parse_memory_gb(memory).value_or(DEFAULT_MEMORY_GB) : DEFAULT_MEMORY_GB;
  // Both limits must be met: 32 GB with 4 cores stays High, and so does any core count with the
  // default 8 GB.
  profile.performance_tier =
      profile.memory_gb >= 16 && profile.cpu_cores >= 8 ? PerformanceTier::Ultra : PerformanceTier::High;
  return profile;
}

const HardwareProfile& hardware_profile() {
  static const HardwareProfile profile = HardwareProfile::detect_hardware();
  return profile;
}

}  // namespace corvane::audio::capture
