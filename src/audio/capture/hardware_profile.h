// The host hardware profile that the local speech engine reads to size its work: usable cores, memory, the GPU
// acceleration of this build and a performance tier. Computed once per process on first use of
// hardware_profile() and never recomputed; detect_hardware itself may be called any number of times (tests).
//
// On this build no GPU backend is linked: has_gpu_acceleration is false and gpu_type None. Cores are those the
// process may run on (its CPU affinity), at most 255, 4 when unknown. Memory comes from MEMORY_GB, a decimal
// 0..255 with an optional leading "+", else 8.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace corvane::audio::capture {

enum class PerformanceTier { Low, Medium, High, Ultra };
enum class GpuType { None, Metal, Cuda, Vulkan, OpenCL };

// The variant names ("High", "None", ...).
std::string_view performance_tier_name(PerformanceTier tier);
std::string_view gpu_type_name(GpuType gpu);

inline constexpr std::uint8_t DEFAULT_CPU_CORES = 4;
inline constexpr std::uint8_t DEFAULT_MEMORY_GB = 8;

// Counts the cores the process may run on; none when that cannot be determined.
using CoreCounter = std::function<std::optional<unsigned>()>;
std::optional<unsigned> affinity_core_count();
// The CPU numbers of the process's affinity mask, ascending; none when it cannot be read.
std::optional<std::vector<unsigned>> affinity_cpus();

// The default size of a compute pool: the cores the process may run on, else the machine's hardware threads,
// at least 1. A process pinned to two cores gets 2 here however many the machine has.
unsigned usable_core_count();

struct HardwareProfile {
  std::uint8_t cpu_cores = DEFAULT_CPU_CORES;
  bool has_gpu_acceleration = false;
  GpuType gpu_type = GpuType::None;
  std::uint8_t memory_gb = DEFAULT_MEMORY_GB;
  PerformanceTier performance_tier = PerformanceTier::High;  // Ultra with >= 16 GB and >= 8 cores

  // Reads MEMORY_GB from the environment now.
  static HardwareProfile detect_hardware(const CoreCounter& cores = affinity_core_count);
};

// MEMORY_GB's value as the profile reads it: 0..255 with an optional leading "+"; none otherwise.
std::optional<std::uint8_t> parse_memory_gb(std::string_view text);

// The process-wide profile, detected on first use (thread-safe).
const HardwareProfile& hardware_profile();

}  // namespace corvane::audio::capture
