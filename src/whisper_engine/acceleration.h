// How the host's hardware profile shapes the Whisper engine: the tier configuration (thread cap, beam size,
// temperature, greedy or beam search, whether the GPU is wanted) that loading and transcription share, the text
// that describes how a loaded model runs, and the usage event that reports it.
//
// The usage event "whisper_acceleration_resolved" goes to an AccelerationSink: the application installs product
// analytics' sender; without one (tests, tools) the engine writes it as a debug log line. Plain values and pure
// functions; any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "audio/capture/hardware_profile.h"

namespace corvane::whisper_engine {

using audio::capture::GpuType;
using audio::capture::HardwareProfile;
using audio::capture::PerformanceTier;

struct TierConfig {
  int thread_cap = 2;
  int beam_size = 1;
  float temperature = 0.0f;
  bool greedy = true;
  bool gpu_wanted = false;
};

// Low: 2 threads, greedy, 0.0, no GPU; Medium: min(cores,4), beam 2, 0.3; High: min(cores,6), beam 3, 0.2;
// Ultra: min(cores,8), beam 5, 0.1; the three upper tiers want the GPU when the profile has acceleration.
TierConfig tier_config(const HardwareProfile& profile);

// The threads of one Whisper run: whisper.cpp's own default, min(4, cores), taken over the cores the process
// may run on (the profile's, from its CPU affinity) rather than the machine's hardware threads.
int whisper_thread_count(const HardwareProfile& profile);

// Flash attention only without DTW, on the upper two tiers, with a Metal or CUDA GPU.
bool flash_attention_for(const HardwareProfile& profile, bool dtw);

// "Metal GPU acceleration" ... when the GPU ran the model; "CPU processing only"; "CPU processing after GPU
// initialization fallback".
std::string acceleration_text(GpuType gpu, bool gpu_used, bool gpu_failed);
// "none", "integrated" (Metal), "discrete" (CUDA), "unknown".
std::string_view gpu_class_label(GpuType gpu);

// What one model load reports to product analytics.
struct AccelerationReport {
  GpuType gpu_type = GpuType::None;
  std::string gpu_class;
  PerformanceTier performance_tier = PerformanceTier::High;
  bool gpu_used = false;
  std::optional<std::string> gpu_error;
  std::string model;  // the catalogue name, "custom" for custom models
};

inline constexpr std::string_view ACCELERATION_EVENT = "whisper_acceleration_resolved";

// The event's properties: "feature_area" "whisper_acceleration", "backend" ("cpu", or the GPU's name when it ran
// the model), "gpu_class", "status" ("gpu", "cpu_fallback", "cpu_only"), "perf_tier" ("low" ... "ultra"),
// "model", and "error_code" (the failure's class, never its text) when the GPU failed.
std::map<std::string, std::string> acceleration_event_properties(const AccelerationReport& report);

using AccelerationSink = std::function<void(const AccelerationReport&)>;

// Writes the event and its properties as one debug log line.
void log_acceleration_event(const AccelerationReport& report);

}  // namespace corvane::whisper_engine
