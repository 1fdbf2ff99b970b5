/*
 * Checks the settings SegmentorConfig::defaults() yields, with min_pi read from an environment
 * variable, and the counting of physical cores from a CPU topology directory, here a temporary one
 * with made-up entries.
 */
#include "diarize_core/segmentor_config.h"

#include <gtest/gtest.h>

#include "diarize_core/physical_cores.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::diarize_core {
namespace {

TEST(SegmentorConfig, MinPiFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    double expected;
  };
  // Surrounding whitespace is ignored, but the rest must parse completely: "0.1x" and the
  // overflowing "1e999" fall back to the default, without a log line. The literal "\xff" "0.1" is
  // split because the hex escape would otherwise take in the 0 as well.
  const std::vector<Case> cases = {
      {" 0.001 ", 0.001},       {"\t2.5e-3\n", 2.5e-3}, {"-1", -1.0},  // taken as it is, no range check
      {"abc", DEFAULT_MIN_PI}, {"", DEFAULT_MIN_PI},    {"0.1x", DEFAULT_MIN_PI},
      {"\xff" "0.1", DEFAULT_MIN_PI}, {"1e999", DEFAULT_MIN_PI}, {std::nullopt, DEFAULT_MIN_PI},
  };
  util::testing::LogCapture logs;
  for (const Case& c : cases) {
    util::testing::ScopedEnv env;
    if (c.value) {
      env.set(MIN_PI_ENV, *c.value);
    } else {
      env.unset(MIN_PI_ENV);
    }
    EXPECT_EQ(SegmentorConfig::defaults().min_pi, c.expected) << (c.value ? *c.value : "unset");
  }
  EXPECT_TRUE(logs.lines().empty());
}

TEST(SegmentorConfig, OtherDefaults) {
  const SegmentorConfig config = SegmentorConfig::defaults();
  EXPECT_FALSE(config.num_speakers || config.backbone_model || config.fc_weights);
  EXPECT_EQ(config.stride_secs, 1.0);
  EXPECT_EQ(config.fill_gap_secs, 0.0);
  EXPECT_EQ(config.median_kernel_frames, 0u);
  // Zero workers does not mean none: SegmentorDiarizer then picks the number of sessions from the
  // core count.
  EXPECT_EQ(config.seg_workers, 0u);
  EXPECT_EQ(config.embed_workers, 0u);
  EXPECT_EQ(config.ahc_threshold, 0.65f);
  EXPECT_EQ(config.fa, 0.07f);
  EXPECT_EQ(config.fb, 0.8f);
  EXPECT_EQ(config.activity_threshold, 0.5f);
}

TEST(PhysicalCores, DistinctPackageCorePairsOfTheGivenCpus) {
  util::testing::TempDir root("cz-cpus");
  auto cpu = [&](unsigned n, const std::string& package, const std::string& core) {
    const auto topology = root.path() / ("cpu" + std::to_string(n)) / "topology";
    std::filesystem::create_directories(topology);
    util::testing::write_file(topology / "physical_package_id", package + "\n");
    util::testing::write_file(topology / "core_id", core + "\n");
  };
  cpu(0, "0", "0");
  cpu(1, "0", "0");  // the hyper-thread sibling of cpu0
  cpu(2, "0", "1");
  cpu(3, "1", "0");  // same core id, other package
  cpu(4, "1", "garbage");
  const std::vector<unsigned> all = {0, 1, 2, 3, 4, 5};
  // The distinct pairs are (0,0), (0,1) and (1,0). CPU 4 has no numeric core id and CPU 5 no
  // directory, so neither counts and neither makes the call fail.
  EXPECT_EQ(count_core_pairs(root.path(), all), 3u);
  EXPECT_EQ(count_core_pairs(root.path(), std::vector<unsigned>{0, 1}), 1u);
  EXPECT_EQ(count_core_pairs(root.path(), std::vector<unsigned>{4, 5}), 0u);
  EXPECT_GE(physical_core_count(), 1u);
}

}  // namespace
}  // namespace corvane::diarize_core
