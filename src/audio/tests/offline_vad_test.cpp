/*
 * Runs the batch speech detector over silent sample buffers with a scripted detector in place of a
 * model, so the script alone decides where speech lies. The tests pin when the input is split into
 * blocks, what progress is reported, how cancelling and detector errors end a run, and what
 * segments come out. VadRun supplies the progress sink and the pause and cancel flags. The last
 * test covers the thresholds read from the settings file, whose path is shared by the process.
 */
#include "audio/pipeline/offline_vad.h"

#include <gtest/gtest.h>

#include "audio/tests/scripted_vad_runner.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::audio::pipeline {
namespace {

struct Report {
  std::string stage;
  std::uint32_t percent;
  std::string message;
};

// The sink holds a pointer to this object and to its flags, so a VadRun must stay in place and
// outlive the call it is passed to.
struct VadRun {
  std::vector<Report> reports;
  std::atomic<bool> pause{false}, cancel{false};
  VadProgressSink sink() {
    // The stage and message arrive as views, so they are copied into strings to be readable after
    // the run.
    return {.report = [this](std::string_view s, std::uint32_t p,
                             std::string_view m) { reports.push_back({std::string(s), p, std::string(m)}); },
            .pause = &pause,
            .cancel = &cancel,
            .progress_base = 25};
  }
};

// Speech starts at chunk 1,073,741,824, far past the 2,084 or so chunks of the longest input here,
// so nothing is detected.
auto silent_runner() { return testing::scripted_factory(testing::speech_between(1u << 30, 1u << 30)); }

TEST(OfflineVad, SinglePassUpToSixtySecondsThenTenSecondBlocks) {
  // At 16,000 samples per second 960,000 is exactly 60 s and still one pass, which reports
  // nothing. One sample more gives six full blocks of 160,000 and a seventh holding that sample.
  for (auto [n, blocks] : {std::pair<std::size_t, std::size_t>{960000, 0}, {960001, 7}}) {
    VadRun run;
    auto out = get_speech_chunks_with_progress_params(std::vector<float>(n), 2000, 250, run.sink(), 0.3f, 0.2f,
                                                      silent_runner());
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(run.reports.size(), blocks) << n;
  }
  // Empty input is a success with no segments, not an error.
  VadRun empty;
  EXPECT_TRUE(get_speech_chunks_with_progress_params({}, 2000, 250, empty.sink(), 0.3f, 0.2f, silent_runner())
                  ->empty());
}

TEST(OfflineVad, ProgressAdvancesInStepsOfFive) {
  VadRun run;
  util::testing::LogCapture logs;
  auto out = get_speech_chunks_with_progress_params(std::vector<float>(1000000), 2000, 250, run.sink(), 0.3f, 0.2f,
                                                    silent_runner());
  ASSERT_TRUE(out.has_value());
  std::vector<std::uint32_t> percents;
  for (const auto& r : run.reports) {
    EXPECT_EQ(r.stage, "vad");
    percents.push_back(r.percent);
  }
  // The sink's base of 25 is the start, and the whole run moves it by less than 5 here: 16% adds
  // 16 / 20, which is 0 in whole numbers, and 96% adds 96 / 20, which is 4, giving 29.
  EXPECT_EQ(percents, (std::vector<std::uint32_t>{25, 26, 27, 28, 29, 29, 29}));
  EXPECT_EQ(run.reports[0].message, "Detecting speech segments... 16%");
  EXPECT_EQ(run.reports[6].message, "Detecting speech segments... 96%");
  EXPECT_EQ(logs.count_containing("VAD: Processing large file (1000000 samples = 62.5s)..."), 1u);
  EXPECT_EQ(logs.count_containing("VAD processing complete: 0 segments found from 1000000 samples (62.5s)"), 1u);
}

TEST(OfflineVad, CancelDuringTheThirdBlockEndsTheRunAfterIt) {
  VadRun run;
  // Chunk 700 lies in the third 160,000-sample block.
  auto factory = testing::scripted_factory([&](std::size_t i, std::span<const float>) {
    // Chunks are 480 samples, so chunk 700 starts at 336,000, between 320,000 and 480,000. The
    // flag set there does not cut the block short: its report still arrives, which makes three.
    if (i == 700) run.cancel = true;
    return util::Result<std::vector<VadTransition>>(std::vector<VadTransition>{});
  });
  auto out = get_speech_chunks_with_progress_params(std::vector<float>(1000000), 2000, 250, run.sink(), 0.3f, 0.2f,
                                                    factory);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "VAD processing cancelled");
  EXPECT_EQ(run.reports.size(), 3u);
}

TEST(OfflineVad, SegmentsOfBothPassesAndDetectorErrors) {
  VadRun run;
  auto out = get_speech_chunks_with_progress_params(std::vector<float>(480 * 100), 2000, 250, run.sink(), 0.3f,
                                                    0.2f, testing::scripted_factory(testing::speech_between(10, 20)));
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 1u);
  // Speech from chunk 10 up to chunk 20 gives ten chunks, 4,800 samples, with no padding added.
  EXPECT_EQ((*out)[0].samples.size(), 10 * 480u);
  // The input has 100 chunks and the speech would end at 1000, so the segment is still open when
  // the audio runs out. It is closed there and kept, with a fixed confidence of 0.8.
  auto forced = get_speech_chunks_with_progress_params(std::vector<float>(480 * 100), 2000, 250, run.sink(), 0.3f,
                                                       0.2f, testing::scripted_factory(testing::speech_between(90, 1000)));
  ASSERT_EQ(forced->size(), 1u);
  EXPECT_FLOAT_EQ((*forced)[0].confidence, 0.8f);
  // An error from the detector ends the run and comes back with a prefix in front of its own
  // message.
  auto failing = get_speech_chunks_with_progress_params(std::vector<float>(480 * 100), 2000, 250, run.sink(), 0.3f,
                                                        0.2f, testing::scripted_factory(testing::speech_between(1, 2, {5})));
  EXPECT_EQ(failing.error(), "VAD processing failed: scripted failure");
}

// Each key falls back on its own: a file with just the speech threshold keeps 0.2 for silence. A
// value of the wrong type still counts as read from the file, while text that is not JSON is
// logged like a missing file.
TEST(BatchVadThresholds, FromTheSettingsFileKeyByKeyElseDefaults) {
  util::testing::TempDir tmp("cz-vad");
  struct Case {
    const char* what;
    std::optional<std::string> content;  // nothing: no file
    bool record_path;
    std::pair<float, float> expected;
    const char* line;
  } cases[] = {
      {"speech only", R"({"speech_threshold": 0.45})", true, {0.45f, 0.2f}, "from vad_config.json: positive=0.45, negative=0.20"},
      {"both", R"({"speech_threshold": 0.5, "silence_threshold": 0.35})", true, {0.5f, 0.35f}, "from vad_config.json"},
      {"not a number", R"({"speech_threshold": "high"})", true, {0.3f, 0.2f}, "from vad_config.json"},
      {"not JSON", "speech_threshold=0.45", true, {0.3f, 0.2f}, "(vad_config.json absent)"},
      {"no file", std::nullopt, true, {0.3f, 0.2f}, "(vad_config.json absent)"},
      {"no path", R"({"speech_threshold": 0.45})", false, {0.3f, 0.2f}, "(vad_config.json absent)"},
  };
  for (const auto& c : cases) {
    // File and path are both cleared for each case, or the cases without one would read what the
    // case before them left.
    std::filesystem::remove(tmp.path() / "vad_config.json");
    if (c.content) util::testing::write_file(tmp.path() / "vad_config.json", *c.content);
    clear_vad_config_path();
    if (c.record_path) set_vad_config_path(tmp.path());
    util::testing::LogCapture logs;
    EXPECT_EQ(batch_vad_thresholds(), c.expected) << c.what;
    EXPECT_EQ(logs.count_containing(c.line), 1u) << c.what;
  }
  // The setter takes the folder and the getter answers with the file name appended.
  set_vad_config_path(tmp.path());
  EXPECT_EQ(get_vad_config_path(), tmp.path() / "vad_config.json");
  clear_vad_config_path();
}

}  // namespace
}  // namespace corvane::audio::pipeline
