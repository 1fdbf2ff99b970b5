/*
 * Follows live segments from an in-memory sink to the transcript files of a meeting folder and
 * back. Each upsert on a sink with a folder changes the shared segment list and rewrites
 * transcripts.json and transcripts.txt; other tests read, merge and project the stored form, or
 * reach it through a command that checks the folder first. File text is compared exactly, so
 * spacing and wording are part of what is pinned here. The crash test runs its own executable as a
 * second process, hands it a folder through an environment variable and checks the file left after
 * a kill.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "audio/recording/transcript_commands.h"
#include "audio/recording/transcript_files.h"
#include "audio/recording/transcript_sink.h"
#include "audio/tests/meeting_folder_fixture.h"
#include "util/json.h"
#include "util/process.h"
#include "util/testing/temp_dir.h"

namespace corvane::audio::recording {
namespace {

namespace fs = std::filesystem;
using util::testing::read_file;

// Both id and sequence_id come from seq, so a second call with the same number stands for a newer
// text of the same segment. The end is kept one second after the start to agree with the fixed
// duration.
TranscriptSegment live(std::uint64_t seq, std::string text, double start = 1.0) {
  TranscriptSegment s;
  s.id = "seg_" + std::to_string(seq);
  s.text = std::move(text);
  s.audio_start_time = start;
  s.audio_end_time = start + 1.0;
  s.duration = 1.0;
  s.display_time = "10:00:00";
  s.wall_clock_rfc3339 = "2025-03-14T09:26:53+00:00";
  s.confidence = 0.9f;
  s.sequence_id = seq;
  return s;
}

TEST(TranscriptSinkFiles, UpsertReplacesInPlaceAndRewritesBothFiles) {
  util::testing::TempDir tmp("cz-sink");
  // The third argument is printed as it stands on the Date line, which is why a text that is no
  // date can be expected unchanged in the .txt file.
  TranscriptSink sink{tmp.path(), "Weekly sync", "not a time", std::make_shared<SegmentList>()};
  sink.upsert(live(1, "hello"));
  sink.upsert(live(2, "world", 59.9));
  // Reusing sequence 1 must change entry 0 rather than append: the list stays at two and "world"
  // keeps its place after it.
  sink.upsert(live(1, "hello again"));
  auto list = get_transcript_segments(*sink.segments);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].text, "hello again");

  auto doc = util::Json::parse(read_file(tmp / "transcripts.json"));
  EXPECT_EQ(doc["version"], "1.0");
  EXPECT_EQ(doc["total_segments"], 2);
  EXPECT_EQ(doc["segments"][0]["text"], "hello again");
  EXPECT_EQ(doc["segments"][0]["timestamp"], "2025-03-14T09:26:53+00:00");
  // live() sets a confidence of 0.9, so its absence here shows that the stored form leaves the
  // field out.
  EXPECT_FALSE(doc["segments"][0].contains("confidence"));
  EXPECT_EQ(read_file(tmp / "transcripts.txt"),
            "Transcript: Weekly sync\nDate: not a time\n\n[00:01] hello again\n[00:59] world\n");
  EXPECT_EQ(util::testing::mode_of(tmp / "transcripts.json"), 0600u);
  // The envelope assembled from per-segment blocks is exactly the pretty form of the whole document.
  const std::string text = read_file(tmp / "transcripts.json");
  auto reparsed = util::parse_strict(text);
  ASSERT_TRUE(reparsed);
  EXPECT_EQ(util::to_pretty(*reparsed), text);
  // The empty list has no segment blocks to join, yet its envelope must also match the pretty form
  // byte for byte.
  ASSERT_TRUE(transcripts_json::write(tmp.path(), {}));
  EXPECT_EQ(util::to_pretty(*util::parse_strict(read_file(tmp / "transcripts.json"))), read_file(tmp / "transcripts.json"));

  // A sink without a folder only keeps the list.
  TranscriptSink no_folder;
  no_folder.upsert(live(7, "kept"));
  EXPECT_EQ(get_transcript_segments(*no_folder.segments).size(), 1u);
}

TEST(TranscriptSinkFiles, TimeMarks) {
  struct Case {
    double start;
    std::string mark;
  } cases[] = {{59.9, "[00:59]"}, {3599.9, "[59:59]"}, {3600, "[01:00:00]"}, {360000, "[100:00:00]"},
               {-2, "[00:00]"},   {425, "[07:05]"},    {3723, "[01:02:03]"}};
  // Fractions are cut off, not rounded: 59.9 stays [00:59]. The hour part appears from 3600 on, so
  // 3723 = 3600 + 2*60 + 3 gives [01:02:03], and 360000 / 3600 lets the hours grow to three
  // digits. A negative start counts as zero.
  for (const auto& c : cases) EXPECT_EQ(time_mark(whole_seconds(c.start)), c.mark) << c.start;
  EXPECT_EQ(whole_seconds(std::nullopt), 0u);
  // Converting NaN to an integer is undefined in C++, so it has to be caught before any cast; it
  // ends up as 0, like a missing time.
  EXPECT_EQ(whole_seconds(std::numeric_limits<double>::quiet_NaN()), 0u);
}

TEST(TranscriptSinkFiles, FinalWritesAndPoisonedList) {
  util::testing::TempDir tmp("cz-final");
  TranscriptSink sink{tmp.path(), std::nullopt, std::nullopt, std::make_shared<SegmentList>()};
  // With no segments the JSON file is still written, with a total of 0, while the text file is not
  // created.
  ASSERT_TRUE(write_final_transcripts(sink));
  auto doc = util::Json::parse(read_file(tmp / "transcripts.json"));
  EXPECT_EQ(doc["total_segments"], 0);
  EXPECT_TRUE(doc["segments"].empty());
  EXPECT_FALSE(fs::exists(tmp / "transcripts.txt"));

  shell::Runtime runtime(2, 2);
  sink.upsert(live(3, "late"));
  // The promise carries the coroutine's result to the test body. Waiting on its future also puts
  // the file read below after the write.
  std::promise<util::Status> done;
  runtime.spawn_task([&]() -> shell::Task<void> {
    auto result = co_await write_final_transcripts_off_runtime(runtime, sink, tmp.path());
    done.set_value(result);
  });
  EXPECT_TRUE(done.get_future().get());
  EXPECT_NE(read_file(tmp / "transcripts.txt").find("Transcript: Untitled Meeting\n"), std::string::npos);

  // The exception leaves the block while the guard is still held, which marks the list as
  // poisoned; later attempts to lock it fail.
  try {
    auto guard = sink.segments->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // The failure shows differently by caller: upsert drops the segment without a word, the getter
  // answers an empty list although segment 3 was stored, and only the final write returns an
  // error.
  sink.upsert(live(4, "dropped"));
  EXPECT_TRUE(get_transcript_segments(*sink.segments).empty());
  auto failed = write_final_transcripts(sink);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to save transcripts: Failed to lock transcript segments");
}

// Leaves confidence unset and uses "n/a" as the timestamp, both of which the projection checks
// below rely on.
StoredSegment stored(std::optional<std::uint64_t> seq, std::string text = "t") {
  StoredSegment s;
  s.id = "s";
  s.text = std::move(text);
  s.timestamp = "n/a";
  s.sequence_id = seq;
  return s;
}

TEST(TranscriptFileOperations, UnionProjectionAndReading) {
  // Only the first list decides what counts as present: 2 is dropped, but both 3s are kept because
  // they are not compared with each other. The entry without a number is dropped too, so the
  // dereference in the loop below is valid.
  auto merged = transcripts_json::union_missing_by_sequence_id({stored(1), stored(2)},
                                                               {stored(2), stored(3), stored(std::nullopt), stored(3)});
  std::vector<std::uint64_t> seqs;
  for (const auto& s : merged) seqs.push_back(*s.sequence_id);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2, 3, 3}));

  // A segment without a sequence number cannot be projected and is skipped. The other takes its
  // display time from the stored timestamp and gets a confidence of 1.
  auto projected = project_disk_segments({stored(std::nullopt), stored(5)});
  ASSERT_EQ(projected.size(), 1u);
  EXPECT_EQ(projected[0].display_time, "n/a");
  EXPECT_EQ(projected[0].confidence, 1.0f);

  util::testing::TempDir tmp("cz-read");
  // A folder without transcripts.json reads as an empty list, not as an error.
  auto empty = transcripts_json::read(tmp.path());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // This document lacks total_segments and is refused. The next one adds it and is accepted,
  // although its segment has an unknown key and no timestamp, which is then filled with the epoch.
  util::testing::write_file(tmp / "transcripts.json",
                            R"({"version":"1.0","last_updated":"x","segments":[{"id":"a","text":"b"}]})");
  EXPECT_FALSE(transcripts_json::read(tmp.path()));
  util::testing::write_file(tmp / "transcripts.json",
                            R"({"version":"1.0","last_updated":"x","total_segments":1,"segments":[{"id":"a","text":"b","extra":1}]})");
  auto one = transcripts_json::read(tmp.path());
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)[0].timestamp, "1970-01-01T00:00:00Z");
  // A key named twice in a segment is refused rather than read as its last value.
  util::testing::write_file(tmp / "transcripts.json",
                            R"({"version":"1.0","last_updated":"x","total_segments":1,"segments":[{"id":"a","id":"c","text":"b"}]})");
  EXPECT_EQ(transcripts_json::read(tmp.path()).error(), "duplicate field `id`");

  // An empty list is a success that leaves no file behind.
  ASSERT_TRUE(write_transcripts_txt(tmp.path(), "Imported", "yesterday", {}));
  EXPECT_FALSE(fs::exists(tmp / "transcripts.txt"));
}

class SavedTranscriptsCommand : public testing::MeetingFolderTest {};

TEST_F(SavedTranscriptsCommand, ReadsOnlyMeetingFolders) {
  const fs::path inside = root_ / "Sync_2025-03-14_09-26";
  const fs::path former = base_ / "old-root" / "Old_2025-01-01_10-00";
  // Holds a perfectly readable transcript file, so its refusal can only come from the folder
  // check.
  const fs::path stranger = base_ / "elsewhere";
  for (const auto& f : {inside, former, stranger}) {
    fs::create_directories(f);
    ASSERT_TRUE(transcripts_json::write(f, {stored(1, "hi")}));
  }
  // The meeting row is what makes a folder outside the current root readable.
  add_meeting("m-old", former.string());

  auto got = read_saved_transcripts(pool_, root_, inside.string());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->size(), 1u);
  EXPECT_TRUE(read_saved_transcripts(pool_, root_, former.string()));
  for (const auto& path : {stranger.string(), (root_ / "missing").string(), std::string("relative")}) {
    auto refused = read_saved_transcripts(pool_, root_, path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error(), "Failed to read transcripts.json from " + path + ": not a meeting folder");
  }
}

// Run as a separate process by the crash test: upserts forever, reporting each returned upsert on stdout.
TEST(CrashChild, Upserts) {
  // The loop below has no end of its own, so without this check an ordinary run of the whole suite
  // would hang here.
  const char* folder = std::getenv("CZ_CRASH_UPSERT_DIR");
  if (folder == nullptr) GTEST_SKIP() << "only run by the crash test";
  TranscriptSink sink{fs::path(folder), "Crash", std::nullopt, std::make_shared<SegmentList>()};
  for (std::uint64_t seq = 1;; ++seq) {
    sink.upsert(live(seq, "segment " + std::to_string(seq), static_cast<double>(seq)));
    const std::string line = std::to_string(seq) + "\n";
    // Written straight to the descriptor after upsert has returned: nothing waits in a stdio
    // buffer for the kill to destroy, and a number read by the parent stands for a finished
    // upsert.
    if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) return;
  }
}

TEST(TranscriptCrash, KilledWriterLeavesEveryReportedUpsert) {
  util::testing::TempDir tmp("cz-crash");
  tmp.env().set("CZ_CRASH_UPSERT_DIR", tmp.path().string());
  // The child inherits the variable set just above. It is removed right after the spawn, so the
  // child test still skips itself when run in this process.
  auto child = util::ChildGuard::spawn({"/proc/self/exe", "--gtest_filter=CrashChild.Upserts"},
                                       {.pipe_stdout = true, .inherit_stderr = false});
  tmp.env().unset("CZ_CRASH_UPSERT_DIR");
  ASSERT_TRUE(child) << child.error();
  std::string out;
  std::uint64_t reported = 0;
  char buffer[256];
  // Each poll waits at most 100 ms, so a silent child is given up after about 200 seconds.
  for (int round = 0; round < 2000 && reported < 40; ++round) {
    pollfd p{child->stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(child->stdout_fd(), buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    // Whole lines of digits are reports; the test framework's own lines share the stream.
    for (auto end = out.find('\n'); end != std::string::npos; end = out.find('\n')) {
      // An unfinished line stays in `out` until the rest arrives; if a read ends after the 3 of
      // "39", that 3 is not taken for a report.
      const std::string line = out.substr(0, end);
      out.erase(0, end + 1);
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) reported = std::stoull(line);
    }
  }
  child->kill();
  ASSERT_GE(reported, 40u);
  auto segments = transcripts_json::read(tmp.path());
  ASSERT_TRUE(segments) << segments.error();
  // The child keeps going between the last read and the kill, so the file may hold more segments
  // than were reported, but not fewer.
  ASSERT_GE(segments->size(), reported);
  for (std::uint64_t i = 0; i < reported; ++i) EXPECT_EQ((*segments)[i].sequence_id, i + 1);
}

}  // namespace
}  // namespace corvane::audio::recording
