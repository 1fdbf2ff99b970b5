/*
 * Checks how an ffmpeg program is found and how samples are encoded through it. The search test
 * adds candidates one at a time, so that each new result shows which place ranks higher. The
 * encoding tests put small shell scripts in ffmpeg's place to force one failure each: a broken
 * pipe, a bad exit status, a damaged output, a hang. Some of those scripts run the real program at
 * a fixed path and then spoil its result, so the tests need ffmpeg installed there.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>

#include <filesystem>
#include <string>
#include <vector>

#include "audio/ffmpeg/encode.h"
#include "audio/ffmpeg/ffmpeg_locator.h"
#include "audio/recording/checkpoint_tools.h"
#include "util/testing/temp_dir.h"

namespace corvane::audio::ffmpeg {
namespace {

namespace fs = std::filesystem;
using util::testing::write_file;

const fs::path kFfmpeg = "/usr/bin/ffmpeg";

// Writes a shell script and returns its path, so that a call can stand where a path is wanted. The
// mode is set after the write and therefore does not depend on the umask; 0644 makes a file that
// exists but cannot be run.
fs::path script(const fs::path& file, const std::string& body, unsigned mode = 0755) {
  write_file(file, "#!/bin/sh\n" + body + "\n");
  ::chmod(file.c_str(), mode);
  return file;
}

TEST(FfmpegLocator, SearchOrderAndRefusedPlaces) {
  util::testing::TempDir tmp("cz-locate");
  const fs::path exe = tmp / "exe", path_dir = tmp / "bin", home = tmp / "home";
  fs::create_directories(exe);
  fs::create_directories(path_dir);
  FfmpegSearch search{exe, path_dir.string(), home.string(), std::nullopt};
  // The home folder has not been created yet, so the search must also cope with places that do not
  // exist.
  EXPECT_FALSE(find_ffmpeg_path_internal(search));

  // lib/corvane-zyle beside the executable's folder comes last; $HOME/.local/bin takes only an executable regular
  // file (a folder named ffmpeg is passed over); PATH only executable files; the executable folder first.
  script(tmp / "lib" / "corvane-zyle" / "ffmpeg", "exit 0");
  fs::create_directories(home / ".local" / "bin" / "ffmpeg");
  // From here candidates are added from the lowest rank to the highest and the earlier ones stay,
  // so each result shows the new place winning over those already filled. The path is compared as
  // built, with its ".." left in.
  EXPECT_EQ(find_ffmpeg_path_internal(search), exe / ".." / "lib" / "corvane-zyle" / "ffmpeg");
  fs::remove(home / ".local" / "bin" / "ffmpeg");
  script(home / ".local" / "bin" / "ffmpeg", "exit 0");
  EXPECT_EQ(find_ffmpeg_path_internal(search), home / ".local" / "bin" / "ffmpeg");
  script(path_dir / "ffmpeg", "exit 0");
  EXPECT_EQ(find_ffmpeg_path_internal(search), path_dir / "ffmpeg");
  script(exe / "ffmpeg-arm64", "exit 0");
  EXPECT_EQ(find_ffmpeg_path_internal(search), exe / "ffmpeg-arm64");
  script(exe / ("ffmpeg-" + default_target_triple()), "exit 0", 0644);
  EXPECT_EQ(find_ffmpeg_path_internal(search), exe / ("ffmpeg-" + default_target_triple()));
  script(exe / "ffmpeg", "exit 0", 0644);  // named candidates are not tested for permission
  EXPECT_EQ(find_ffmpeg_path_internal(search), exe / "ffmpeg");

  // A non-executable listed candidate is skipped; TARGET picks the named one.
  fs::remove(exe / "ffmpeg");
  fs::remove(exe / ("ffmpeg-" + default_target_triple()));
  fs::permissions(exe / "ffmpeg-arm64", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(find_ffmpeg_path_internal(search), path_dir / "ffmpeg");
  // With a target set, ffmpeg-arm64 is looked up by name instead of being found by listing the
  // folder, so the file just passed over for its missing execute bit is taken.
  search.target = "arm64";
  EXPECT_EQ(find_ffmpeg_path_internal(search), exe / "ffmpeg-arm64");

  // Empty and relative PATH entries (the working folder) are never searched.
  const fs::path cwd = fs::current_path();
  const fs::path planted = tmp / "work";
  script(planted / "ffmpeg", "exit 0");
  fs::current_path(planted);
  // This PATH splits into an empty entry, "." and "work". The first two mean the working folder,
  // where a runnable ffmpeg now lies, so a search that followed them would find it.
  FfmpegSearch only_relative{std::nullopt, ":.:work", std::nullopt, std::nullopt};
  EXPECT_FALSE(find_ffmpeg_path_internal(only_relative));
  // The working folder belongs to the whole process and the temporary one goes away with this
  // test, so later tests need the old one back.
  fs::current_path(cwd);
}

TEST(FfmpegEncode, ArgumentsAndErrorsInOrder) {
  const auto args = encode_arguments(16000, 1, "/x/out.mp4");
  ASSERT_EQ(args.size(), 20u);
  EXPECT_EQ(args[4], "16000");
  EXPECT_EQ(args[6], "1");
  // The output path has to stay last: the scripts below find it with a loop that keeps the final
  // argument.
  EXPECT_EQ(args[19], "/x/out.mp4");

  util::testing::TempDir tmp("cz-encode");
  const fs::path out = tmp / "out.mp4";
  // No ffmpeg is given here either, so this also shows that empty audio is refused before the
  // missing program is reported.
  EXPECT_EQ(encode_single_audio("", 16000, 1, out, std::nullopt).error(), "No audio data provided for encoding");
  EXPECT_EQ(encode_single_audio("abcd", 16000, 1, out, std::nullopt).error(),
            "FFmpeg not found. Please install FFmpeg to save recordings.");
  EXPECT_EQ(encode_single_audio("abcd", 16000, 1, out, tmp / "none").error().rfind("Failed to spawn FFmpeg at ", 0),
            0u);

  // 1,048,576 zero bytes are 262,144 float samples of silence, 16.38 s at 16 kHz mono.
  const std::string big(1 << 20, '\0');  // more than a pipe holds
  // The script exits without reading its input, so the write breaks first, and that error is
  // reported rather than exit status 3.
  auto quits = script(tmp / "quits", "exit 3");
  EXPECT_EQ(encode_single_audio(big, 16000, 1, out, quits).error(),
            "Writing audio to FFmpeg failed: Broken pipe (os error 32)");
  // Reading all the input lets the write succeed, which leaves the exit status and the error
  // output to explain the failure.
  auto fails = script(tmp / "fails", "cat >/dev/null; echo bad >&2; exit 3");
  EXPECT_EQ(encode_single_audio(big, 16000, 1, out, fails).error(),
            "FFmpeg process failed with status: exit status: 3: bad");
  // The reason is ffmpeg's last line, not its banner.
  auto full = script(tmp / "full", "cat >/dev/null; printf 'ffmpeg version 5.1.6 Copyright (c) 2000-2024\\n"
                                   "  configuration: --prefix=/usr\\n[aac @ 0x55] Qavg: 1.0\\n"
                                   "av_interleaved_write_frame(): No space left on device\\n\\n' >&2; exit 1");
  EXPECT_EQ(encode_single_audio(big, 16000, 1, out, full).error(),
            "FFmpeg process failed with status: exit status: 1: av_interleaved_write_frame(): No space left on device");
  const std::pair<const char*, const char*> lines[] = {
      {"", ""}, {"\n \n", ""}, {"one", "one"}, {"a\r\n  b  \r\n", "b"}, {"a\n\t\n", "a"}};
  // The last line that is not blank wins, trimmed of spaces, tabs and carriage returns: "a\r\n  b
  // \r\n" gives "b".
  for (const auto& [text, line] : lines) EXPECT_EQ(last_error_line(text), line) << text;
  // The line that says why, wherever it stands: a full disk's ffmpeg that exits 0 ends with its statistics.
  const std::pair<const char*, const char*> reasons[] = {
      {"", ""},
      {"size=  0kB time=00:00:30.01\n[aac @ 0x55] Qavg: 65022.656\n", ""},
      {"Error writing trailer of /d/o.mp4: No space left on device\r\nError closing file /d/o.mp4: No space left on "
       "device\n[aac @ 0x55] Qavg: 65022.656\n",
       "Error closing file /d/o.mp4: No space left on device"},
      {"a.mp4: Invalid data found when processing input\nConversion failed!\n",
       "a.mp4: Invalid data found when processing input"},
      {"  /d/o.mp4: Permission denied  \n", "/d/o.mp4: Permission denied"}};
  // Statistics alone give an empty reason, the later of two disk errors is chosen, and the closing
  // "Conversion failed!" is passed over for the line that names the cause.
  for (const auto& [text, line] : reasons) EXPECT_EQ(failure_line(text), line) << text;
  auto silent = script(tmp / "silent", "cat >/dev/null");
  EXPECT_NE(encode_single_audio(big, 16000, 1, tmp / "absent.mp4", silent).error().find("is missing"),
            std::string::npos);
  // Exit status 0 is not enough: the file must be whole and cover the samples given (a full disk cuts it).
  const std::string real = kFfmpeg.string() + " \"$@\" || exit $?; ";
  // Every script here ends with status 0, so only the checks on the output can catch it. 511 and
  // 512 bytes sit on either side of the size limit: the second passes it and fails on its length
  // instead. The last script reads all its input into a file first, because a head on the pipe
  // itself would quit early and break the write; half of 1,048,576 bytes is 131,072 samples, 8.19
  // s.
  const std::pair<std::string, std::string> outputs[] = {
      {"for a; do last=$a; done; cat >/dev/null; head -c 511 /dev/zero > \"$last\"",
       "is only 511 bytes (expected at least 512)"},
      {"for a; do last=$a; done; cat >/dev/null; head -c 512 /dev/zero > \"$last\"",
       "(512 bytes) has no readable length; the audio was not saved"},
      // Cut at the disk's end, as a full disk leaves it, with ffmpeg's complaint on its last line.
      {"for a; do last=$a; done; " + real +
           "size=$(stat -c %s \"$last\"); truncate -s $((size / 2)) \"$last\"; echo 'No space left on device' >&2",
       "has no readable length; the audio was not saved (FFmpeg: No space left on device)"},
      // The same as ffmpeg prints it: the complaint, then the encoder's statistics last.
      {"for a; do last=$a; done; " + real +
           "size=$(stat -c %s \"$last\"); truncate -s $((size / 2)) \"$last\"; "
           "printf 'Error closing file out: No space left on device\\n[aac @ 0x55] Qavg: 65022.656\\n' >&2",
       "has no readable length; the audio was not saved (FFmpeg: Error closing file out: No space left on device)"},
      // Whole, but of half the samples.
      {"for a; do last=$a; done; cat > \"$last.in\"; head -c 524288 \"$last.in\" | " + real + "exit 0",
       "holds 8.19 s of the 16.38 s given"},
  };
  for (std::size_t i = 0; i < std::size(outputs); ++i) {
    const auto& [body, error] = outputs[i];
    auto r = encode_single_audio(big, 16000, 1, out, script(tmp / ("writes" + std::to_string(i)), body));
    ASSERT_FALSE(r) << body;
    EXPECT_NE(r.error().find(error), std::string::npos) << r.error();
  }

  // The exec makes sleep the spawned process itself, so stopping that one process leaves no child
  // behind. Nothing reads the input, so the limit must also end a write that is blocked on a full
  // pipe.
  auto hangs = script(tmp / "hangs", "exec sleep 30");
  auto stopped = encode_single_audio(big, 16000, 1, out, hangs, {std::chrono::milliseconds(200), nullptr});
  EXPECT_EQ(stopped.error(), "FFmpeg did not finish within 200 ms and was stopped");
  auto canceller = std::make_shared<RunCanceller>();
  // Cancelled before the run begins, which must give the cancel's own error and not wait for the
  // limit.
  canceller->cancel();
  EXPECT_EQ(encode_single_audio(big, 16000, 1, out, hangs, {DEFAULT_RUN_LIMIT, canceller}).error(),
            "the save was abandoned");
}

TEST(FfmpegEncode, RealFfmpegWritesAacOverAnExistingFile) {
  util::testing::TempDir tmp("cz-aac");
  const fs::path out = tmp / "tone.mp4";
  // ffmpeg asks before it overwrites a file unless told not to, so an old file at the output path
  // must not stop the save.
  write_file(out, "old contents");
  std::vector<float> samples(16000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * static_cast<float>(std::sin(i * 0.17));
  auto r = encode_single_audio(sample_bytes(samples), 16000, 1, out, kFfmpeg);
  ASSERT_TRUE(r) << r.error();
  auto secs = recording::mp4_duration_secs(out);
  ASSERT_TRUE(secs);
  // 16,000 samples are 1 s; the margin leaves room for AAC's padding, which comes in frames of
  // 1,024 samples, 64 ms each.
  EXPECT_NEAR(*secs, 1.0, 0.1);
}

}  // namespace
}  // namespace corvane::audio::ffmpeg
