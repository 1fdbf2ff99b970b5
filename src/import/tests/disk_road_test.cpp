// The import's disk road against the in-memory road on a real file: the same units, with the same times and
// samples, with coarse windows (units read from the 16 kHz file) and without (segments keep their samples).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "audio/pipeline/offline_vad.h"
#include "import/batch_stages.h"
#include "import/tests/import_test_support.h"
#include "import/tests/media_fixture.h"
#include "util/testing/temp_dir.h"

namespace corvane::import {
namespace {

namespace fs = std::filesystem;

class DiskRoadTest : public testing::BatchRunTest {
 protected:
  util::testing::TempDir dir_{"cz-import-disk-road"};

  util::Result<PlannedUnits> plan(const fs::path& file, bool coarse, bool on_disk) {
    run_.coarse_windowing = coarse;
    run_.disk = on_disk ? std::optional(DiskRoad{dir_.path() / "jobs-spill"}) : std::nullopt;
    return testing::run(runtime_, run_audio_stages(run_, file));
  }
};

TEST_F(DiskRoadTest, UnitsMatchTheInMemoryRoad) {
  audio::pipeline::clear_vad_config_path();
  const fs::path sentences = dir_.path() / "sentences.wav";
  ASSERT_TRUE(testing::write_three_sentences(dir_.path(), sentences)) << "espeak-ng and sox make the fixture";
  // Over a minute of loud stereo at 44.1 kHz, so the detector reads blocks and the audio is scaled down.
  const fs::path file = dir_.path() / "meeting.mp3";
  testing::write_file(file, {"-stream_loop", "4", "-i", sentences.string()},
                      {"-af", "volume=4", "-ar", "44100", "-ac", "2", "-c:a", "libmp3lame"});
  for (const bool coarse : {true, false}) {
    SCOPED_TRACE(coarse ? "coarse windows" : "detector segments");
    auto memory = plan(file, coarse, false);
    ASSERT_TRUE(memory) << memory.error();
    auto disk = plan(file, coarse, true);
    ASSERT_TRUE(disk) << disk.error();
    EXPECT_GT(memory->units.size(), 3u);
    EXPECT_EQ(disk->speech_segments, memory->speech_segments);
    EXPECT_EQ(disk->duration_seconds, memory->duration_seconds);
    EXPECT_EQ(disk->samples_file != nullptr && !disk->ranges.empty(), coarse) << "only windows are read later";
    ASSERT_EQ(disk->units.size(), memory->units.size());
    for (std::size_t i = 0; i < disk->units.size(); ++i) {
      EXPECT_EQ(disk->units[i].start, memory->units[i].start) << i;
      EXPECT_EQ(disk->units[i].end, memory->units[i].end) << i;
      EXPECT_EQ(disk->units[i].score, memory->units[i].score) << i;
      if (coarse) EXPECT_TRUE(disk->units[i].samples.empty()) << i;
      auto samples = unit_samples(*disk, i);
      ASSERT_TRUE(samples) << samples.error();
      const auto& expected = memory->units[i].samples;
      ASSERT_EQ(samples->size(), expected.size()) << i;
      EXPECT_EQ(std::memcmp(samples->data(), expected.data(), expected.size() * sizeof(float)), 0) << i;
    }
  }
  EXPECT_TRUE(fs::is_empty(dir_.path() / "jobs-spill")) << "the scratch files have no names";
}

}  // namespace
}  // namespace corvane::import
