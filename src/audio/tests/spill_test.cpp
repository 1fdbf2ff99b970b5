/*
 * Moves decoded audio from memory to a file and back, and checks the bits, the file modes and the
 * state after a failed restore. Restoring with arc() uses up the file, even when its size is
 * wrong, and dropping a spilled object removes it too. The last test sweeps leftover files through
 * a headless shell whose data folder is the fixture's.
 */
#include "audio/pipeline/spill.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "shell/headless/headless_shell.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::audio::pipeline {
namespace {

namespace fs = std::filesystem;
using util::testing::mode_of;
using util::testing::read_file;
using util::testing::TempDir;
using util::testing::write_file;

DecodedAudio sample_audio(std::size_t n) {
  DecodedAudio audio;
  audio.info = {44100, 2};
  for (std::size_t i = 0; i < n; ++i) audio.samples.push_back(std::sin(static_cast<float>(i)) * 0.7f);
  // Negative zero equals zero in a float comparison, and a denormal is easily flushed to zero, so
  // these two make the byte comparison in the round trip strict.
  if (n > 2) {
    audio.samples[0] = -0.0f;
    audio.samples[1] = std::numeric_limits<float>::denorm_min();
  }
  return audio;
}

class SpillTest : public ::testing::Test {
 protected:
  // A fixed, permissive mask makes sure that the modes 0700 and 0600 are not owed to the caller's
  // environment. The mask belongs to the whole process, hence the restore in TearDown.
  void SetUp() override { old_mask_ = ::umask(022); }
  void TearDown() override { ::umask(old_mask_); }
  fs::path dir() const { return tmp_ / "app" / "jobs-spill"; }
  TempDir tmp_{"cz-spill"};
  mode_t old_mask_ = 0;
};

TEST_F(SpillTest, RoundTripIsBitIdenticalAndPrivate) {
  const DecodedAudio original = sample_audio(1000);
  DecodedSpill spill{DecodedAudio(original)};
  ASSERT_TRUE(spill.spill(dir()));
  ASSERT_TRUE(spill.spill_path());
  const fs::path file = *spill.spill_path();
  EXPECT_FALSE(spill.in_memory());
  EXPECT_TRUE(file.filename().string().starts_with("decoded-"));
  EXPECT_EQ(fs::file_size(file), 4000u);
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  ASSERT_TRUE(spill.spill(dir()));  // already on disk: nothing written
  EXPECT_EQ(spill.spill_path(), file);

  auto back = spill.arc();
  ASSERT_TRUE(back) << back.error();
  EXPECT_FALSE(fs::exists(file));
  ASSERT_EQ((*back)->samples.size(), original.samples.size());
  EXPECT_EQ(std::memcmp((*back)->samples.data(), original.samples.data(), 4000), 0);
  EXPECT_EQ((*back)->info, original.info);
  auto again = spill.arc();
  ASSERT_TRUE(again);
  // A second call hands out the same shared buffer, not another copy.
  EXPECT_EQ(again->get(), back->get());
}

TEST_F(SpillTest, TruncatedFileFailsAndLeavesTheObjectEmpty) {
  DecodedSpill spill{sample_audio(10)};
  ASSERT_TRUE(spill.spill(dir()));
  const fs::path file = *spill.spill_path();
  // Ten floats take 40 bytes, so one byte is missing. After the failure both the memory and the
  // file are gone, and neither arc() nor spill() has anything left to work with.
  fs::resize_file(file, 39);
  auto restored = spill.arc();
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), "Spill file size mismatch: expected 40 bytes, got 39");
  EXPECT_FALSE(fs::exists(file));
  auto next = spill.arc();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), "DecodedSpill in spilled state but spill path missing");
  EXPECT_EQ(spill.spill(dir()).error(), "Nothing to spill");
}

TEST_F(SpillTest, EmptyBufferAndDrop) {
  util::testing::LogCapture logs;
  fs::path file;
  {
    DecodedSpill spill{DecodedAudio{}};
    ASSERT_TRUE(spill.spill(dir()));
    file = *spill.spill_path();
    EXPECT_EQ(fs::file_size(file), 0u);
    auto back = spill.arc();
    ASSERT_TRUE(back);
    EXPECT_TRUE((*back)->samples.empty());
    // A restored object can be spilled again; this second file is left for the destructor to
    // remove.
    ASSERT_TRUE(spill.spill(dir()));
    file = *spill.spill_path();
  }
  EXPECT_FALSE(fs::exists(file));  // dropped while spilled
  {
    DecodedSpill spill{sample_audio(4)};
    ASSERT_TRUE(spill.spill(dir()));
    // With the file already gone, the destructor has nothing to remove and must not log that as a
    // failure.
    fs::remove(*spill.spill_path());
  }
  EXPECT_EQ(logs.count_containing("Failed to remove spill file"), 0u);
}

TEST_F(SpillTest, SweepRemovesFilesOfAnyNameAndKeepsFolders) {
  util::testing::LogCapture logs;
  shell::ShellHooks hooks;
  const fs::path app = tmp_ / "app";
  hooks.app_data_dir = [app]() -> util::Result<fs::path> { return app; };
  auto built = shell::HeadlessShell::build(std::move(hooks));
  ASSERT_TRUE(built) << built.error();
  sweep_orphaned_spills(**built);  // no folder yet: silent
  EXPECT_EQ(logs.count_containing("spill"), 0u);

  write_file(dir() / "decoded-1.bin", "x");
  write_file(dir() / "decoded-2.bin.tmp", "y");
  write_file(dir() / "stray", "z");
  fs::create_directories(dir() / "keep");
  EXPECT_EQ(spill_dir(**built), dir());
  sweep_orphaned_spills(**built);
  EXPECT_TRUE(fs::is_directory(dir() / "keep"));
  // The one entry left is the folder "keep"; the three files went whatever their names.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
  EXPECT_EQ(logs.count_containing("Swept 3 orphaned spill file(s) from"), 1u);
}

}  // namespace
}  // namespace corvane::audio::pipeline
