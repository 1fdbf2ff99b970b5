// The launch rebuild at a quit: the exit cancels it, and every ffmpeg run it has under way ends then, the per-channel
// joins of checkpoints included, so its thread is joined rather than let go past the exit's limit. Run in a child
// process of its own, whose ffmpeg is looked up first on the PATH the case sets.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "audio/ffmpeg/encode.h"
#include "audio/ffmpeg/ffmpeg_locator.h"
#include "finalize/reconcile.h"
#include "finalize/tests/finalize_test_support.h"
#include "util/process.h"
#include "util/testing/temp_dir.h"

namespace corvane::finalize {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChildVariable = "CZ_REBUILD_AT_EXIT_CHILD";
// The exit's limit for the rebuild's stop (REBUILD_STOP_LIMIT of the exit sequence).
constexpr std::chrono::milliseconds kExitLimit{5000};

class LaunchRebuildAtExitChild : public testing::FinalizeFixture {};

// The child's whole case: an interrupted meeting whose microphone checkpoints were never joined, an ffmpeg whose
// joins never end (a sleeping disk), the launch's rebuild started, and the exit's stop once the join runs.
TEST_F(LaunchRebuildAtExitChild, StopsAJoinThatWouldNeverEnd) {
  if (std::getenv(kChildVariable) == nullptr) GTEST_SKIP() << "only run by LaunchRebuildAtExit";
  util::testing::TempDir bin("cz-rebuild-exit-bin");
  const auto real = audio::ffmpeg::find_ffmpeg_path_internal(audio::ffmpeg::FfmpegSearch::from_process());
  ASSERT_TRUE(real) << "no ffmpeg";
  const fs::path joining = bin.path() / "joining";
  std::ofstream(bin.path() / "ffmpeg") << "#!/bin/sh\n"
                                          "for a in \"$@\"; do\n"
                                          "  if [ \"$a\" = concat ]; then : > '"
                                       << joining.string()
                                       << "'; exec sleep 120; fi\n"
                                          "done\n"
                                          "exec '"
                                       << real->string() << "' \"$@\"\n";
  fs::permissions(bin.path() / "ffmpeg", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (bin.path().string() + ":" + (path ? path : "")).c_str(), 1);

  make_folder("m1", R"({"meeting_id": "m1", "status": "recording", "meeting_name": "Plan"})", testing::seq_range(1, 2));
  std::vector<float> tone(16000 * 2);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.2f * std::sin(6.2831853f * 300.0f * i / 16000.0f);
  fs::create_directories(root_ / "m1" / ".checkpoints_mic");
  for (const char* name : {"audio_chunk_000.mp4", "audio_chunk_001.mp4"}) {
    auto encoded = audio::ffmpeg::encode_single_audio(audio::ffmpeg::sample_bytes(tone), 16000, 1,
                                                      root_ / "m1" / ".checkpoints_mic" / name);
    ASSERT_TRUE(encoded) << encoded.error();
  }
  add_row("m1", "t", "m1", "interrupted");

  reconcile_recording_rows_at_launch(pool_, root_);
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(joining) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(joining)) << "the rebuild never joined the checkpoints";

  const auto stop_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(stop_launch_rebuilds(kExitLimit));
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 1s);
}

TEST(LaunchRebuildAtExit, AJoinOfCheckpointsEndsAtTheExitsCancellationAndTheProcessEndsCleanly) {
  const auto started = std::chrono::steady_clock::now();
  auto child = util::ChildGuard::spawn(
      {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=LaunchRebuildAtExitChild.*"},
      {.pipe_stdout = true, .pipe_stderr = true, .environment = {{kChildVariable, "1"}}});
  ASSERT_TRUE(child) << child.error();
  auto ended = std::move(*child).wait_with_output_for(60s);
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_TRUE(*ended) << "the child did not end";
  const auto& output = **ended;
  EXPECT_TRUE(output.status.exited() && output.status.code() == 0)
      << output.status.text() << "\n" << output.stdout_data << output.stderr_data.substr(0, 4000);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 40s);
}

}  // namespace
}  // namespace corvane::finalize
