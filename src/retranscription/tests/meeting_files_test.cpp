/*
 * Tests the files a retranscription leaves in the meeting folder: metadata.json, transcripts.json
 * and transcripts.txt. The tests prepare the folder, call a writer and read the result back from
 * disk, so they check the text and key order as well as the values. What metadata.json held before
 * decides the outcome: a missing file is created, an object is updated, an array is reformatted
 * and an unparsable file is left alone. The last test covers where the text file's title comes
 * from.
 */
#include "retranscription/meeting_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/recording/transcript_files.h"
#include "retranscription/tests/retranscription_test_support.h"
#include "util/json.h"
#include "util/testing/log_capture.h"
#include "util/time_format.h"

namespace corvane::retranscription {
namespace {

namespace fs = std::filesystem;
using database::db_testing::count_starting;
using testing::new_segment;
using util::testing::read_file;
using util::testing::write_file;

class MeetingFilesTest : public testing::RetranscriptionDbTest {
 protected:
  // A parse error is recorded as a test failure and an empty document returned, so the caller
  // never dereferences a missing value. ASSERT_TRUE cannot be used here because it needs a
  // function returning void.
  util::OrderedJson metadata() {
    auto parsed = util::parse_strict(read_file(folder_ / "metadata.json"));
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed ? *parsed : util::OrderedJson();
  }
  // Keys come out in document order, so comparing them also checks the order in which they were
  // written.
  static std::vector<std::string> keys(const util::OrderedJson& doc) {
    std::vector<std::string> out;
    for (const auto& [key, value] : doc.items()) out.push_back(key);
    return out;
  }
};

TEST_F(MeetingFilesTest, AFolderWithoutMetadataGetsTheElevenKeys) {
  ASSERT_TRUE(write_retranscription_metadata(files()));
  const auto doc = metadata();
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"audio_file", "completed_at", "created_at", "duration_seconds",
                                                 "meeting_id", "retranscribed_at", "retranscribed_with_provider",
                                                 "source", "status", "transcript_file", "version"}));
  EXPECT_EQ(doc["version"], "1.0");
  EXPECT_EQ(doc["source"], "retranscription");
  EXPECT_EQ(doc["status"], "completed");
  EXPECT_EQ(doc["audio_file"], "audio.mp4");
  EXPECT_EQ(doc["meeting_id"], "m1");
  EXPECT_EQ(doc["transcript_file"], "transcripts.json");
  EXPECT_EQ(doc["duration_seconds"], 42.5);
  // Both fields must carry the same time, since a folder without metadata has no earlier creation
  // time to keep.
  EXPECT_EQ(doc["created_at"], doc["retranscribed_at"]);
  EXPECT_TRUE(util::parse_rfc3339(doc["completed_at"].get<std::string>()));
  EXPECT_TRUE(read_file(folder_ / "metadata.json").starts_with("{\n  \"audio_file\": \"audio.mp4\",\n"));

  // The file has to go first, or the second call would update the existing object instead of
  // creating a new one.
  fs::remove(folder_ / "metadata.json");
  auto endless = files();
  endless.duration_seconds = std::numeric_limits<double>::infinity();
  ASSERT_TRUE(write_retranscription_metadata(endless));
  // JSON has no number for infinity, so the duration is written as null and the write still
  // succeeds.
  EXPECT_TRUE(metadata()["duration_seconds"].is_null());
}

TEST_F(MeetingFilesTest, AnExistingObjectKeepsItsKeysAndComesBackSorted) {
  write_file(folder_ / "metadata.json",
             R"({"meeting_name":"Weekly","created_at":"2025-01-01T09:00:00Z","duration_seconds":61.0,)"
             R"("transcript_gaps":[{"start":1}],"status":"recording","devices":{"mic":"A","aec":true},"version":"1.1"})");
  ASSERT_TRUE(write_retranscription_metadata(files()));
  const auto doc = metadata();
  // Of the old keys, transcript_gaps alone is gone. Status is overwritten, and transcript_file and
  // the two retranscription fields are added, while keys such as audio_file and source appear only
  // in a newly created file.
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"created_at", "devices", "duration_seconds", "meeting_name",
                                                 "retranscribed_at", "retranscribed_with_provider", "status",
                                                 "transcript_file", "version"}));
  EXPECT_EQ(doc["created_at"], "2025-01-01T09:00:00Z");
  // The old duration wins over the 42.5 that files() carries.
  EXPECT_EQ(doc["duration_seconds"], 61.0);
  EXPECT_EQ(doc["version"], "1.1");
  EXPECT_EQ(doc["status"], "completed");
  EXPECT_EQ(doc["retranscribed_with_provider"], "openai-compatible");
  // Sorting reaches nested objects too: mic came before aec in the input.
  EXPECT_EQ(keys(doc["devices"]), (std::vector<std::string>{"aec", "mic"}));
}

TEST_F(MeetingFilesTest, AnArrayIsRewrittenPrettyAndAnUnparsableFileIsLeft) {
  write_file(folder_ / "metadata.json", R"([1,{"b":2,"a":"x"}])");
  ASSERT_TRUE(write_retranscription_metadata(files()));
  // An array has no keys to update, so its values stay and only layout and key order change.
  EXPECT_EQ(read_file(folder_ / "metadata.json"), "[\n  1,\n  {\n    \"a\": \"x\",\n    \"b\": 2\n  }\n]");

  // The second text is well formed apart from its repeated key, which the strict parser refuses as
  // well.
  for (const char* broken : {"{\"status\": ", R"({"a":1,"a":2})"}) {
    write_file(folder_ / "metadata.json", broken);
    util::testing::LogCapture logs;
    EXPECT_FALSE(write_retranscription_metadata(files()));
    write_retranscription_artifacts(files(), {"Weekly", "2025-01-01T09:00:00Z"}, {new_segment("n", 1.0, 2.0, "hi")});
    EXPECT_EQ(read_file(folder_ / "metadata.json"), broken);
    // The capture spans both calls, so a count of 1 shows that the direct call returns its failure
    // without logging this warning.
    EXPECT_EQ(count_starting(logs, util::LogLevel::Warn, "Failed to update metadata.json: "), 1);
    EXPECT_TRUE(fs::exists(folder_ / "transcripts.json")) << "the other files are still written";
    EXPECT_TRUE(read_file(folder_ / "transcripts.txt").starts_with("Transcript: Weekly\n"));
  }
}

TEST_F(MeetingFilesTest, TheHeaderComesFromTheRowThenTheMetadataThenTheFolder) {
  struct Case {
    std::optional<std::string> metadata;
    std::string title;
  };
  // Spaces around a real name are kept, but a name made of spaces alone, or one that is not a
  // string, gives way to the folder name.
  const Case cases[] = {
      {R"({"meeting_name":"  Named  ","created_at":"2025-02-03T04:05:06Z"})", "  Named  "},
      {R"({"meeting_name":"   "})", "Weekly_2026-01-01_10-00"},
      {R"({"meeting_name":7})", "Weekly_2026-01-01_10-00"},
      {"not json", "Weekly_2026-01-01_10-00"},
      {std::nullopt, "Weekly_2026-01-01_10-00"},
  };
  for (const auto& c : cases) {
    fs::remove(folder_ / "metadata.json");
    if (c.metadata) write_file(folder_ / "metadata.json", *c.metadata);
    auto header = fallback_retranscription_txt_header(folder_);
    EXPECT_EQ(header.title, c.title) << c.metadata.value_or("(none)");
    if (c.title == "  Named  ") {
      EXPECT_EQ(header.created_at, "2025-02-03T04:05:06Z");
    } else {
      // Without a usable created_at the header still needs a valid time, whose value the test
      // cannot know beforehand.
      EXPECT_TRUE(util::parse_rfc3339(header.created_at)) << header.created_at;
    }
  }
  // Appending an empty part leaves a path without a last name, and the last case has left no
  // metadata.json, so neither source can give a title.
  EXPECT_EQ(fallback_retranscription_txt_header(folder_ / "").title, "Untitled Meeting");

  // With a meetings row, its title heads the text file; without one, the fallback does.
  fs::remove(folder_ / "metadata.json");
  testing::ProgressLog progress;
  // A start of 65 s is one minute and five seconds, hence the [01:05] expected below.
  const std::vector<database::TranscriptSegment> rows{new_segment("n", 65.0, 66.0, "late line")};
  write_retranscription_files(pool_, files(), rows, progress.emitter());
  EXPECT_EQ(progress.reports(), (std::vector<testing::Report>{{"saving", 80, "Writing transcript files..."}}));
  EXPECT_TRUE(read_file(folder_ / "transcripts.txt").starts_with("Transcript: Weekly\nDate: 2025-01-0"));
  EXPECT_NE(read_file(folder_ / "transcripts.txt").find("[01:05] late line"), std::string::npos);
  EXPECT_EQ(metadata()["source"], "retranscription");

  exec("DELETE FROM meetings WHERE id = 'm1'");
  write_file(folder_ / "metadata.json", R"({"meeting_name":"From metadata"})");
  // An empty emitter is accepted: the files are written without progress reports.
  write_retranscription_files(pool_, files(), rows, {});
  EXPECT_TRUE(read_file(folder_ / "transcripts.txt").starts_with("Transcript: From metadata\n"));
}

}  // namespace
}  // namespace corvane::retranscription
