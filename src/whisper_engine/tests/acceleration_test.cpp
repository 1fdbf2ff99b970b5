/*
 * Pins the decisions about hardware use: decoding settings per tier, thread count, flash
 * attention, and the texts and event properties that report the outcome. The profiles and reports
 * are built in memory rather than probed, so the expected values do not depend on the machine that
 * runs the tests.
 */
#include "whisper_engine/acceleration.h"

#include <gtest/gtest.h>

namespace corvane::whisper_engine {
namespace {

// Derives has_gpu_acceleration from the GPU type so that the two fields cannot contradict each
// other.
HardwareProfile host(PerformanceTier tier, GpuType gpu, std::uint8_t cores = 12) {
  HardwareProfile p;
  p.performance_tier = tier;
  p.gpu_type = gpu;
  p.has_gpu_acceleration = gpu != GpuType::None;
  p.cpu_cores = cores;
  return p;
}

TEST(Acceleration, TierConfigurationTable) {
  struct Row {
    PerformanceTier tier;
    std::uint8_t cores;
    int threads;
    int beam;
    float temperature;
    bool greedy;
  };
  // The medium row has 3 cores and expects 3 threads, so a small host limits the count. The other
  // rows have 12 cores and expect fewer threads, which shows the cap of the tier itself.
  const Row rows[] = {{PerformanceTier::Low, 12, 2, 1, 0.0f, true},
                      {PerformanceTier::Medium, 3, 3, 2, 0.3f, false},
                      {PerformanceTier::High, 12, 6, 3, 0.2f, false},
                      {PerformanceTier::Ultra, 12, 8, 5, 0.1f, false}};
  for (const auto& r : rows) {
    const auto c = tier_config(host(r.tier, GpuType::Metal, r.cores));
    EXPECT_EQ(c.thread_cap, r.threads);
    EXPECT_EQ(c.beam_size, r.beam);
    EXPECT_EQ(c.temperature, r.temperature);
    EXPECT_EQ(c.greedy, r.greedy);
    EXPECT_EQ(c.gpu_wanted, r.tier != PerformanceTier::Low);
  }
  EXPECT_FALSE(tier_config(host(PerformanceTier::Ultra, GpuType::None)).gpu_wanted);
}

TEST(Acceleration, WhisperThreadsAreWhisperCppsDefaultOverTheUsableCores) {
  // Four is the ceiling even at 255 cores, the largest value the field holds, and 0 cores still
  // gives one thread.
  const std::pair<std::uint8_t, int> cases[] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {8, 4}, {255, 4}, {0, 1}};
  for (auto [cores, threads] : cases) {
    EXPECT_EQ(whisper_thread_count(host(PerformanceTier::High, GpuType::None, cores)), threads) << int(cores);
  }
}

TEST(Acceleration, FlashAttentionOnlyWithoutDtwOnFastGpuHosts) {
  EXPECT_TRUE(flash_attention_for(host(PerformanceTier::High, GpuType::Metal), false));
  // Differs from the line above just in the DTW flag, which alone turns the feature off. The later
  // refusals keep that flag false and vary the tier or the GPU.
  EXPECT_FALSE(flash_attention_for(host(PerformanceTier::High, GpuType::Metal), true));
  EXPECT_TRUE(flash_attention_for(host(PerformanceTier::Ultra, GpuType::Cuda), false));
  EXPECT_FALSE(flash_attention_for(host(PerformanceTier::Medium, GpuType::Cuda), false));
  EXPECT_FALSE(flash_attention_for(host(PerformanceTier::High, GpuType::Vulkan), false));
  EXPECT_FALSE(flash_attention_for(host(PerformanceTier::High, GpuType::None), false));
}

TEST(Acceleration, TextsAndUsageEvent) {
  EXPECT_EQ(acceleration_text(GpuType::Cuda, true, false), "CUDA GPU acceleration");
  EXPECT_EQ(acceleration_text(GpuType::None, true, false), "GPU acceleration");
  EXPECT_EQ(acceleration_text(GpuType::None, false, false), "CPU processing only");
  EXPECT_EQ(acceleration_text(GpuType::Metal, false, true), "CPU processing after GPU initialization fallback");

  AccelerationReport fallback{GpuType::Cuda, "discrete", PerformanceTier::Ultra, false, "out of device memory", "tiny"};
  // After a fallback the backend is cpu although the report names CUDA, while gpu_class and
  // perf_tier still describe the hardware. For error_code just the presence is checked, not the
  // value.
  const auto props = acceleration_event_properties(fallback);
  EXPECT_EQ(props.at("feature_area"), "whisper_acceleration");
  EXPECT_EQ(props.at("backend"), "cpu");
  EXPECT_EQ(props.at("status"), "cpu_fallback");
  EXPECT_EQ(props.at("perf_tier"), "ultra");
  EXPECT_EQ(props.at("gpu_class"), "discrete");
  EXPECT_EQ(props.at("model"), "tiny");
  EXPECT_TRUE(props.contains("error_code"));
  AccelerationReport gpu{GpuType::Metal, "integrated", PerformanceTier::High, true, std::nullopt, "custom"};
  EXPECT_EQ(acceleration_event_properties(gpu).at("backend"), "metal");
  EXPECT_EQ(acceleration_event_properties(gpu).at("status"), "gpu");
  EXPECT_FALSE(acceleration_event_properties(gpu).contains("error_code"));
  EXPECT_EQ(gpu_class_label(GpuType::OpenCL), "unknown");
}

}  // namespace
}  // namespace corvane::whisper_engine
