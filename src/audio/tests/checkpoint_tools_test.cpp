/*
 * Builds small MP4 files byte by byte and checks the tools that measure, name, publish and delete
 * recording checkpoints. The byte helpers nest: integers go into box payloads, and boxes go into
 * larger boxes or whole files. Two duration readers run over the same files, a strict one for
 * files the program finished and a lenient one for files found after a cut. The other tests work
 * on real files in a temporary folder and check what is left on disk as well as the returned
 * values.
 */
#include "audio/recording/checkpoint_tools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>

#include "util/process.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::audio::recording {
namespace {

namespace fs = std::filesystem;
using util::testing::read_file;
using util::testing::TempDir;
using util::testing::write_file;

// Big-endian, as MP4 stores its integers: the loop fills the string from the last byte backwards,
// so 0x200 becomes 00 00 02 00. Bits above the lowest 32 are dropped.
std::string be32(std::uint64_t v) {
  std::string s(4, '\0');
  for (int i = 3; i >= 0; --i, v >>= 8) s[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
  return s;
}
// High word first: 1 << 33 becomes the words 2 and 0.
std::string be64(std::uint64_t v) { return be32(v >> 32) + be32(v & 0xffffffffu); }

// The size field counts its own four bytes and the four of the type, so an empty box has size 8
// and one with the payload "old" has 11. The type must be exactly four characters, or the payload
// would start at the wrong place.
std::string box(std::string_view type, const std::string& payload) {
  return be32(payload.size() + 8) + std::string(type) + payload;
}

// The duration is in ticks of the timescale, so 480000 at 16000 is 30 s. In this version both
// timestamps and the duration take 32 bits, which puts the timescale 12 bytes into the payload.
std::string mvhd_v0(std::uint32_t timescale, std::uint32_t duration) {
  std::string p(4, '\0');                      // version 0, flags
  p += be32(0) + be32(0) + be32(timescale) + be32(duration) + std::string(80, '\0');
  return box("mvhd", p);
}

// The version byte 1 widens the two timestamps and the duration to 64 bits while the timescale
// stays at 32, so the timescale moves to byte 20 and the duration to byte 24.
std::string mvhd_v1(std::uint32_t timescale, std::uint64_t duration) {
  std::string p = std::string(1, '\1') + std::string(3, '\0');
  p += be64(0) + be64(0) + be32(timescale) + be64(duration) + std::string(80, '\0');
  return box("mvhd", p);
}

std::string ftyp() { return box("ftyp", "isom" + be32(0x200) + "isomiso2mp41"); }

class CheckpointTools : public ::testing::Test {
 protected:
  fs::path put(const std::string& name, const std::string& bytes) {
    fs::path p = tmp_ / name;
    write_file(p, bytes);
    return p;
  }
  // The test framework builds a new fixture object for each test, so each starts with its own
  // empty folder.
  TempDir tmp_{"cz-ckpt"};
};

// A fragmented file as a muxer writing "empty_moov" leaves it: a movie header of 0 s, one track of timescale 16000
// whose default sample lasts 1024 ticks, then two fragments (100 default samples; a decode time of 102400 and three
// samples of their own durations), each with its media data.
std::string fragmented() {
  const std::string tkhd = box("tkhd", std::string(4, '\0') + be32(0) + be32(0) + be32(1) + std::string(68, '\0'));
  // The media timescale of 16000 is the one fragment durations are counted in; the movie header's
  // 1000 does not apply to them.
  const std::string mdhd = box("mdhd", std::string(4, '\0') + be32(0) + be32(0) + be32(16000) + be32(0) + be32(0));
  const std::string trex = box("trex", std::string(4, '\0') + be32(1) + be32(1) + be32(1024) + be32(0) + be32(0));
  const std::string moov = box("moov", mvhd_v0(1000, 0) + box("trak", tkhd + box("mdia", mdhd)) + box("mvex", trex));
  // The 0x08 flag says that a default sample duration follows the track id. The run gives a count
  // and no durations of its own, so it lasts 100 * 1024 = 102400 ticks, or 6.4 s.
  const std::string first = box("moof", box("mfhd", be32(0) + be32(1)) +
                                            box("traf", box("tfhd", be32(0x08) + be32(1) + be32(1024)) +
                                                            box("trun", be32(0) + be32(100))));
  // Starts at tick 102400, where the first fragment ends. The 0x100 flag says each sample carries
  // its duration: 1024 + 1024 + 512 = 2560 more ticks, so the end is 104960 / 16000 = 6.56 s.
  const std::string second =
      box("moof", box("traf", box("tfhd", be32(0) + be32(1)) + box("tfdt", std::string(1, '\1') + std::string(3, '\0') +
                                                                              be64(102400)) +
                                  box("trun", be32(0x100) + be32(3) + be32(1024) + be32(1024) + be32(512))));
  return ftyp() + moov + first + box("mdat", std::string(300, 'x')) + second + box("mdat", std::string(30, 'x'));
}

TEST_F(CheckpointTools, DurationsOfCraftedFiles) {
  // A 64-bit mdat before the moov: its size is read from the large-size field and the box skipped unread.
  std::string big_mdat = be32(1) + "mdat" + be64(16 + 4096) + std::string(4096, 'x');
  // An empty optional means the reader must return no duration for that file.
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<double> secs;   // mp4_duration_secs: as the program writes it
    std::optional<double> plays;  // mp4_playable_secs: a found file
  };
  const std::string thirty = ftyp() + box("moov", mvhd_v0(16000, 480000));
  // "v1" needs more than 32 bits for its duration: 2^33 / 1000 = 8589934.592 s. "moov-past-end"
  // claims 400 bytes but has 116. "size-4" is smaller than the eight-byte box header. "short-v1"
  // has 25 payload bytes, so it ends one byte into the duration. The two optionals differ where a
  // complete recording is followed by leftovers: the strict reader refuses the file, while the
  // lenient one still gives the length of what can be played.
  const std::vector<Case> cases = {
      {"v0", thirty, 30.0, 30.0},
      {"v1", ftyp() + box("moov", mvhd_v1(1000, std::uint64_t{1} << 33)), 8589934.592, 8589934.592},
      {"after-mdat", ftyp() + big_mdat + box("moov", box("trak", "") + mvhd_v0(1000, 2500)), 2.5, 2.5},
      {"moov-past-end", ftyp() + (be32(400) + "moov" + mvhd_v0(1000, 2500)), std::nullopt, std::nullopt},
      {"size-4", be32(4) + "ftyp" + box("moov", mvhd_v0(1000, 2500)), std::nullopt, std::nullopt},
      {"timescale-0", box("moov", mvhd_v0(0, 10)), std::nullopt, std::nullopt},
      {"version-2", box("moov", box("mvhd", std::string(1, '\2') + std::string(40, '\0'))), std::nullopt, std::nullopt},
      {"short-v1", box("moov", box("mvhd", std::string(1, '\1') + std::string(24, '\0'))), std::nullopt, std::nullopt},
      {"no-mvhd", box("moov", box("trak", "")), std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
      // Cut by a full disk: the header still names the whole length, but the media data runs past the end, or a
      // few bytes of the next box were written. A found file with the media data whole plays them.
      {"cut-mdat", thirty + be32(4096) + "mdat" + std::string(100, 'x'), std::nullopt, std::nullopt},
      {"cut-header", thirty + std::string(2, '\0'), std::nullopt, 30.0},
      {"zeros-after", thirty + std::string(16, '\0'), std::nullopt, 30.0},
      {"page-of-zeros-after", thirty + box("mdat", "xyz") + std::string(4096, '\0'), std::nullopt, 30.0},
      {"mdat-to-end", thirty + be32(0) + "mdat" + "xyz", 30.0, 30.0},
      // Fragments count at their samples' length (6.56 s); a fragment cut by the disk is lost to the found file.
      {"fragmented", fragmented(), 6.56, 6.56},
      {"fragmented-cut", fragmented() + box("moof", "") + be32(4096) + "mdat" + "xyz", std::nullopt, 6.56},
  };
  for (const auto& c : cases) {
    const fs::path file = put(c.name + ".mp4", c.bytes);
    for (const auto& [reader, expected] : {std::pair{&mp4_duration_secs, c.secs}, std::pair{&mp4_playable_secs, c.plays}}) {
      auto secs = reader(file);
      // A mismatch must end the test here, because the next step dereferences the result whenever
      // a value is expected. The function pointer comparison marks which reader failed.
      ASSERT_EQ(secs.has_value(), expected.has_value()) << c.name << (reader == &mp4_duration_secs ? "" : " (plays)");
      if (expected) {
        EXPECT_DOUBLE_EQ(*secs, *expected) << c.name;
      }
    }
  }
  EXPECT_FALSE(mp4_duration_secs(tmp_ / "missing.mp4"));
  EXPECT_FALSE(mp4_playable_secs(tmp_ / "missing.mp4"));
}

TEST_F(CheckpointTools, FfmpegFilesWithTheMovieHeaderFirstAndLast) {
  // In turn: the movie header moved to the front, left at the end, and a fragmented file whose
  // first header holds no samples.
  for (std::string flags : {"+faststart", "", "frag_keyframe+empty_moov"}) {
    fs::path out = tmp_ / (flags.empty() ? "last.mp4" : flags + ".mp4");
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=16000:duration=30", "-c:a", "aac"};
    if (!flags.empty()) argv.insert(argv.end(), {"-movflags", flags});
    argv.push_back(out.string());
    auto child = util::ChildGuard::spawn(argv, {.pipe_stdout = true, .pipe_stderr = true});
    ASSERT_TRUE(child);
    auto done = std::move(*child).wait_with_output();
    ASSERT_TRUE(done && done->status.code() == 0) << (done ? done->stderr_data : done.error());
    auto secs = mp4_duration_secs(out);
    ASSERT_TRUE(secs);
    // AAC is coded in frames of 1024 samples, 64 ms at 16 kHz, and 480000 samples make 468.75
    // frames, so the length need not be exactly 30 s.
    EXPECT_NEAR(*secs, 30.0, 0.1);
  }
}

TEST(CheckpointNames, Recognition) {
  // The digits need no fixed width and may follow a single plus sign, and the number must fit in
  // 32 unsigned bits: 4294967295 is the last one accepted.
  for (auto yes : {"audio_chunk_007.mp4", "audio_chunk_1000.mp4", "audio_chunk_+5.mp4", "audio_chunk_4294967295.mp4"}) {
    EXPECT_TRUE(is_checkpoint_chunk(yes)) << yes;
  }
  // No digits, a minus sign, trailing letters and a second plus are refused, and both prefix and
  // extension must match in case.
  for (auto no : {"audio_chunk_.mp4", "audio_chunk_-1.mp4", "audio_chunk_4294967296.mp4", "audio_chunk_12a.mp4",
                  "Audio_chunk_001.mp4", "audio_chunk_001.MP4", "audio_chunk_+.mp4", "audio_chunk_++1.mp4",
                  "concat_list.txt"}) {
    EXPECT_FALSE(is_checkpoint_chunk(no)) << no;
  }
}

TEST_F(CheckpointTools, FolderCountsAndSeconds) {
  fs::path folder = tmp_ / ".checkpoints";
  const std::string thirty = ftyp() + box("moov", mvhd_v0(16000, 480000));
  write_file(folder / "audio_chunk_000.mp4", thirty);
  write_file(folder / "audio_chunk_001.mp4", thirty);
  write_file(folder / "concat_list.txt", "file 'audio_chunk_000.mp4'\n");
  // The concat list lies in the same folder but is not a chunk, so it adds to neither the count
  // nor the seconds.
  EXPECT_EQ(checkpoint_chunk_count(folder), 2u);
  EXPECT_EQ(checkpoint_dir_secs(folder), 60.0);
  write_file(folder / "audio_chunk_002.mp4", "");
  EXPECT_EQ(checkpoint_chunk_count(folder), 3u);
  // The empty third chunk is counted by its name but has no length, and one unreadable chunk makes
  // the whole sum unknown instead of leaving it at 60.
  EXPECT_FALSE(checkpoint_dir_secs(folder));
  EXPECT_EQ(checkpoint_chunk_count(tmp_ / "nowhere"), 0u);
  EXPECT_FALSE(checkpoint_dir_secs(tmp_ / "nowhere"));
  fs::create_directories(tmp_ / "empty");
  // An existing folder without chunks is a known 0 s, unlike a missing folder, which gives no
  // value.
  EXPECT_EQ(checkpoint_dir_secs(tmp_ / "empty"), 0.0);
}

TEST_F(CheckpointTools, PublishReplacesReadableAndMovesUnreadableAside) {
  util::testing::LogCapture logs;
  const std::string good = ftyp() + box("moov", mvhd_v0(1000, 5000));
  // The old target is readable too but carries an extra box, so the comparison with the new bytes
  // proves that it was replaced.
  fs::path target = put("audio.mp4", good + box("free", "old"));
  ASSERT_TRUE(publish_merged_audio(put("audio.mp4.partial", good), target));
  EXPECT_EQ(read_file(target), good);
  EXPECT_FALSE(fs::exists(tmp_ / "audio.mp4.partial"));
  EXPECT_EQ(logs.count_containing("moved an unreadable"), 0u);

  // An empty file has no movie header, so this time the old target must be kept under another name
  // instead of being overwritten.
  write_file(target, "");
  ASSERT_TRUE(publish_merged_audio(put("audio.mp4.partial", good), target));
  EXPECT_EQ(read_file(target), good);
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(tmp_.path())) {
    auto name = e.path().filename().string();
    if (name.starts_with("audio.mp4.unreadable-")) aside.push_back(name);
  }
  ASSERT_EQ(aside.size(), 1u);
  // The stamp comes from the current time, so the test can compare just the length of the name and
  // its final Z.
  EXPECT_EQ(aside[0].size(), std::string("audio.mp4.unreadable-20250314T091502.123Z").size());
  EXPECT_TRUE(aside[0].ends_with("Z"));
  EXPECT_EQ(fs::file_size(tmp_ / aside[0]), 0u);
  EXPECT_EQ(logs.count_containing("[RECOVER_AUDIO] moved an unreadable"), 1u);

  // An unreadable partial is refused and stays in place.
  fs::path bad = put("bad.partial", "nope");
  auto refused = publish_merged_audio(bad, target);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the merged file " + bad.string() + " has no readable MP4 header");
  EXPECT_TRUE(fs::exists(bad));
  EXPECT_EQ(read_file(target), good);
}

TEST(MovedAsideName, UtcStampWithMilliseconds) {
  auto t = util::from_unix_millis(1741943702123);  // 2025-03-14T09:15:02.123Z
  // Here the time is passed in, so the whole name can be checked, milliseconds included.
  EXPECT_EQ(moved_aside_name("audio.mp4", t), "audio.mp4.unreadable-20250314T091502.123Z");
}

TEST_F(CheckpointTools, RemoveDeletesOnlyFilesInsideTheMeetingFolder) {
  fs::path meeting = tmp_ / "Weekly_2025-03-14_09-26";
  fs::path folder = meeting / ".checkpoints";
  write_file(folder / "audio_chunk_000.mp4", "a");
  write_file(folder / "audio_chunk_001.mp4", "b");
  fs::path outside = tmp_ / "precious.txt";
  write_file(outside, "keep me");
  fs::create_symlink(outside, folder / "link.mp4");
  // The root is passed in canonical form, so that the real paths of the files can be compared with
  // it even if the temporary folder is reached through a link.
  auto counts = remove_checkpoint_dir(fs::canonical(meeting), folder);
  ASSERT_TRUE(counts);
  // Two chunks are deleted. The two left over are the link, whose real place is outside the root,
  // and the folder itself, which cannot be removed while the link is in it.
  EXPECT_EQ(*counts, (CleanupCounts{2, 2}));
  EXPECT_EQ(read_file(outside), "keep me");
  EXPECT_TRUE(fs::is_symlink(folder / "link.mp4"));

  // A nested folder is left; a file whose real place is outside the root is not deleted.
  fs::path other = tmp_ / "other" / ".checkpoints";
  write_file(other / "audio_chunk_000.mp4", "c");
  fs::create_directories(other / "nested");
  auto outside_root = remove_checkpoint_dir(fs::canonical(meeting), other);
  ASSERT_TRUE(outside_root);
  // Nothing is deleted, and three things are left: the chunk, the nested folder and the checkpoint
  // folder around them.
  EXPECT_EQ(*outside_root, (CleanupCounts{0, 3}));
  EXPECT_TRUE(fs::exists(other / "audio_chunk_000.mp4"));

  fs::remove(folder / "link.mp4");
  auto empty = remove_checkpoint_dir(fs::canonical(meeting), folder);
  ASSERT_TRUE(empty);
  // With the link gone the folder is empty and is removed. Its own removal is not counted as a
  // deleted file, so both counts are zero.
  EXPECT_EQ(*empty, (CleanupCounts{0, 0}));
  EXPECT_FALSE(fs::exists(folder));
  // A folder that does not exist is a failure, not a cleanup with zero counts.
  EXPECT_FALSE(remove_checkpoint_dir(meeting, tmp_ / "missing"));
}

}  // namespace
}  // namespace corvane::audio::recording
