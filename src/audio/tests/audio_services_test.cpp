/*
 * Covers the small services around audio capture: describing the output device, grading the
 * hardware, choosing a backend and reusing sample buffers. Device and core readings are injected
 * as functions, so most answers do not depend on the machine; the affinity test is the exception
 * and changes the real thread mask. The output reader and the current backend are state shared
 * beyond a single test, so a test that sets them affects what runs later in the process.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include "audio/capture/buffer_pool.h"
#include "audio/capture/capture_backend.h"
#include "audio/capture/hardware_profile.h"
#include "audio/capture/output_device.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::audio::capture {
namespace {

TEST(OutputDevice, NameRules) {
  struct Case {
    std::string name;
    bool bluetooth;
    std::string type;
  };
  // The Bluetooth flag and the type are judged separately and without regard to case. A known
  // wireless model can have type Unknown, and plain earbuds are Headphones without being
  // Bluetooth.
  const std::vector<Case> cases = {
      {"Sony WH-1000XM4", true, "Unknown"},
      {"sony wh-1000xm4", true, "Unknown"},
      {"Studio DISPLAY Audio", false, "Speaker"},
      {"Built-in Speakers", false, "Speaker"},
      {"BEATS Studio HEADPHONES", true, "Headphones"},
      {"AirPods Pro", true, "Headphones"},
      {"Generic Earbuds", false, "Headphones"},
      {"Bose Speaker", true, "Speaker"},
      {"HDA Intel PCH Analog Stereo", false, "Unknown"},
  };
  for (const auto& c : cases) {
    auto info = describe_output({c.name, 48000});
    EXPECT_EQ(info.is_bluetooth, c.bluetooth) << c.name;
    EXPECT_EQ(info.device_type, c.type) << c.name;
    EXPECT_EQ(info.device_name, c.name);
  }
  auto unnamed = describe_output({std::nullopt, std::nullopt});
  EXPECT_EQ(util::to_compact(to_json(unnamed)),
            R"({"device_name":"Unknown","is_bluetooth":false,"sample_rate":null,"device_type":"Unknown"})");
}

TEST(OutputDevice, ReaderDecidesTheAnswer) {
  util::testing::LogCapture logs;
  set_default_output_reader([] { return std::optional<DefaultOutput>(); });
  auto none = get_active_audio_output();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No default output device found");

  set_default_output_reader([] { return std::optional<DefaultOutput>(DefaultOutput{"Jane's Headphones", 44100}); });
  auto info = get_active_audio_output();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->sample_rate, 44100u);
  EXPECT_EQ(info->device_type, "Headphones");
  // A device name can contain its owner's name, so the log may show the rate but not the name.
  EXPECT_EQ(logs.count_containing("Jane"), 0u);
  EXPECT_EQ(logs.count_containing("Rate: Some(44100) Hz"), 1u);
  // An empty function takes the reader away again, so the fake device does not leak into later
  // tests. Without a reader the query fails.
  set_default_output_reader({});
  EXPECT_FALSE(get_active_audio_output());
}

TEST(HardwareProfile, MemoryAndCoresGiveTheTier) {
  util::testing::ScopedEnv env;
  struct Case {
    std::optional<std::string> memory;
    std::optional<unsigned> cores;
    std::uint8_t memory_gb;
    std::uint8_t cpu_cores;
    PerformanceTier tier;
  };
  // Memory that does not parse or does not fit falls back to 8 GB: 300 is over the 255 that a
  // uint8_t holds, and a leading space or minus sign is refused while a plus sign is accepted.
  // 1000 cores are capped at 255, and an unknown count becomes 4. 16 GB with 8 cores is Ultra, but
  // one core fewer is High.
  const std::vector<Case> cases = {
      {"32", 10u, 32, 10, PerformanceTier::Ultra},
      {"300", 10u, 8, 10, PerformanceTier::High},
      {"+16", 8u, 16, 8, PerformanceTier::Ultra},
      {"16", 7u, 16, 7, PerformanceTier::High},
      {std::nullopt, 1000u, 8, 255, PerformanceTier::High},
      {"64", std::nullopt, 64, 4, PerformanceTier::High},
      {"-4", 8u, 8, 8, PerformanceTier::High},
      {" 32", 8u, 8, 8, PerformanceTier::High},
      {"", 8u, 8, 8, PerformanceTier::High},
  };
  for (const auto& c : cases) {
    if (c.memory) {
      env.set("MEMORY_GB", *c.memory);
    } else {
      env.unset("MEMORY_GB");
    }
    auto profile = HardwareProfile::detect_hardware([&] { return c.cores; });
    EXPECT_EQ(profile.memory_gb, c.memory_gb) << c.memory.value_or("unset");
    EXPECT_EQ(profile.cpu_cores, c.cpu_cores);
    EXPECT_EQ(profile.performance_tier, c.tier) << c.memory.value_or("unset");
    EXPECT_FALSE(profile.has_gpu_acceleration);
    EXPECT_EQ(gpu_type_name(profile.gpu_type), "None");
  }
  EXPECT_GE(hardware_profile().cpu_cores, 1u);
  EXPECT_EQ(&hardware_profile(), &hardware_profile());
}

// A thread pinned to one core sees one usable core whatever the machine has (sched_getaffinity reads the
// calling thread's mask), and the machine's count again once the mask is restored.
TEST(HardwareProfile, UsableCoresFollowTheAffinity) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(usable_core_count(), static_cast<unsigned>(CPU_COUNT(&before)));
  // Core 0 may be outside the allowed mask, so the test pins to the first core that is in it.
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(usable_core_count(), 1u);
  EXPECT_EQ(affinity_core_count(), std::optional<unsigned>(1));
  // The checks since the pinning are EXPECTs, which do not return, so a wrong count still reaches
  // this restore.
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
}

TEST(CaptureBackend, StoredValueSelectsPulseAudio) {
  util::testing::LogCapture logs;
  EXPECT_EQ(backend_from_stored("coreaudio"), AudioCaptureBackend::PulseAudio);
  EXPECT_FALSE(backend_from_stored("screencapturekit"));
  set_current_backend(AudioCaptureBackend::PulseAudio);
  EXPECT_EQ(current_backend(), AudioCaptureBackend::PulseAudio);
  EXPECT_EQ(logs.count_containing("Switching audio capture backend to: PulseAudio"), 1u);
}

TEST(AudioBufferPool, ReusesUpToItsRoomAndClears) {
  auto pool = AudioBufferPool::create(2, 16000);
  auto a = pool->acquire();
  EXPECT_EQ(a.size(), 16000u);
  a[5] = 1.0f;
  pool->release(std::move(a));
  pool->release(std::vector<float>(3));
  pool->release(std::vector<float>(3));  // no room left
  EXPECT_EQ(pool->waiting(), 2u);
  // The buffer comes back full length and zeroed, whether the pool hands out the dirty one or a
  // 3-sample one.
  auto b = pool->acquire();
  EXPECT_EQ(b.size(), 16000u);
  EXPECT_EQ(b[5], 0.0f);
  pool->clear();
  EXPECT_EQ(pool->waiting(), 0u);
}

}  // namespace
}  // namespace corvane::audio::capture
