/*
 * Turns a hardware profile into engine settings and a load report into display text and event
 * properties. The functions keep no state: tier_config, whisper_thread_count and
 * flash_attention_for read the profile, while acceleration_event_properties converts a report for
 * util::acceleration_properties and log_acceleration_event prints that result.
 */
#include "whisper_engine/acceleration.h"

#include <algorithm>

#include "util/log.h"
#include "util/usage_properties.h"
#include "util/utf8.h"

namespace corvane::whisper_engine {

namespace {

constexpr std::string_view kLogTarget = "corvane::whisper_engine::acceleration";

std::string_view backend_name(GpuType gpu) {
  switch (gpu) {
    case GpuType::Metal: return "metal";
    case GpuType::Cuda: return "cuda";
    case GpuType::Vulkan: return "vulkan";
    case GpuType::OpenCL: return "opencl";
    case GpuType::None: break;
  }
  return "unknown";
}

}  // namespace

// The braces fill TierConfig by position: thread cap, beam size, temperature, greedy, GPU wanted.
// Reordering its fields would change meanings here. High with 4 cores and a GPU gives {4, 3, 0.2,
// false, true}; Low ignores both cores and GPU.
TierConfig tier_config(const HardwareProfile& profile) {
  const int cores = profile.cpu_cores;
  const bool gpu = profile.has_gpu_acceleration;
  switch (profile.performance_tier) {
    case PerformanceTier::Low: return {2, 1, 0.0f, true, false};
    case PerformanceTier::Medium: return {std::min(cores, 4), 2, 0.3f, false, gpu};
    case PerformanceTier::High: return {std::min(cores, 6), 3, 0.2f, false, gpu};
    case PerformanceTier::Ultra: break;
  }
  return {std::min(cores, 8), 5, 0.1f, false, gpu};
}

int whisper_thread_count(const HardwareProfile& profile) {
  // The lower bound keeps a profile that reports 0 cores at one thread; 16 cores give 4.
  return std::clamp(static_cast<int>(profile.cpu_cores), 1, 4);
}

bool flash_attention_for(const HardwareProfile& profile, bool dtw) {
  const bool upper = profile.performance_tier == PerformanceTier::High ||
                     profile.performance_tier == PerformanceTier::Ultra;
  const bool gpu = profile.gpu_type == GpuType::Metal || profile.gpu_type == GpuType::Cuda;
  return !dtw && upper && gpu;
}

std::string acceleration_text(GpuType gpu, bool gpu_used, bool gpu_failed) {
  // A GPU that ran the model wins over gpu_failed, which is consulted just for the CPU texts.
  if (gpu_used) {
    switch (gpu) {
      case GpuType::None: return "GPU acceleration";
      case GpuType::Metal: return "Metal GPU acceleration";
      case GpuType::Cuda: return "CUDA GPU acceleration";
      case GpuType::Vulkan: return "Vulkan GPU acceleration";
      case GpuType::OpenCL: return "OpenCL GPU acceleration";
    }
  }
  return gpu_failed ? "CPU processing after GPU initialization fallback" : "CPU processing only";
}

std::string_view gpu_class_label(GpuType gpu) {
  switch (gpu) {
    case GpuType::None: return "none";
    case GpuType::Metal: return "integrated";
    case GpuType::Cuda: return "discrete";
    case GpuType::Vulkan:
    case GpuType::OpenCL: break;
  }
  return "unknown";
}

std::map<std::string, std::string> acceleration_event_properties(const AccelerationReport& report) {
  return util::acceleration_properties(
      {.gpu_type = std::string(backend_name(report.gpu_type)),
       .gpu_class = report.gpu_class,
       .perf_tier = util::ascii_lower(audio::capture::performance_tier_name(report.performance_tier)),
       .gpu_used = report.gpu_used,
       .gpu_error = report.gpu_error,
       .model = report.model});
}

void log_acceleration_event(const AccelerationReport& report) {
  std::string text;
  // The map iterates in key order, so the line lists properties alphabetically, joined as
  // "key=value, key=value".
  for (const auto& [key, value] : acceleration_event_properties(report)) {
    if (!text.empty()) text += ", ";
    text += key + "=" + value;
  }
  CZ_DEBUG("Usage event {}: {}", ACCELERATION_EVENT, text);
}

}  // namespace corvane::whisper_engine
