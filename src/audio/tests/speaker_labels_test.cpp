/*
 * Saves, reads and resolves the speaker labels of single meetings through the fixture's pool and
 * recordings root, then checks the metadata.json text left in the meeting's folder. Reading
 * answers what is stored or an error, resolving fills gaps with fixed labels and adds the global
 * switch, and saving merges into the file under a lock shared with other writers. The two plain
 * tests at the end check a log line and how a stored folder path is accepted or refused.
 */
#include "audio/common/speaker_labels.h"

#include <gtest/gtest.h>

#include <thread>

#include "audio/tests/meeting_folder_fixture.h"
#include "util/json.h"

namespace corvane::audio::common {
namespace {

namespace fs = std::filesystem;

class SpeakerLabelsTest : public testing::MeetingFolderTest {
 protected:
  std::string labels(const std::string& id) {
    auto got = get_meeting_speaker_labels(pool_, root_, id);
    return got ? util::to_compact(*got) : "error: " + got.error();
  }
  std::string resolved(const std::string& id) { return util::to_compact(to_json(resolve_speaker_labels(pool_, root_, id))); }
};

// Trimming decides whether there is a label but does not change it: "  Alice  " is stored with its
// spaces, and the blank guest leaves no key at all.
TEST_F(SpeakerLabelsTest, SaveCreatesMetadataWithVersionAndIdAndOnlyVisibleLabels) {
  const fs::path folder = add_meeting_folder("m1", "Weekly_2025-01-02_10-00");
  EXPECT_EQ(labels("m1"), R"({"host_label":null,"guest_label":null})");

  ASSERT_TRUE(save_meeting_speaker_labels(pool_, root_, "m1", "  Alice  ", "   "));
  EXPECT_EQ(read(folder / "metadata.json"),
            "{\n  \"host_label\": \"  Alice  \",\n  \"meeting_id\": \"m1\",\n  \"version\": \"1.0\"\n}");
  EXPECT_EQ(labels("m1"), R"({"host_label":"  Alice  ","guest_label":null})");
  EXPECT_EQ(resolved("m1"), R"({"enabled":true,"host_label":"  Alice  ","guest_label":"Guest"})");
}

TEST_F(SpeakerLabelsTest, SaveKeepsEveryOtherKeyAndBlankOrNullRemovesAStoredLabel) {
  const fs::path folder = add_meeting_folder("m1", "Weekly_2025-01-02_10-00");
  write(folder / "metadata.json",
        R"({"version":"1.1","transcription":{"provider":"localWhisper","model":"base"},"duration_s":61.5,)"
        R"("host_label":"Old host","guest_label":"Old guest","chunks":[1,2]})");

  // Null takes out "Old host" and "Bob" replaces "Old guest". The stored version 1.1 stays, and no
  // meeting_id is added to this existing file.
  ASSERT_TRUE(save_meeting_speaker_labels(pool_, root_, "m1", std::nullopt, "Bob"));
  auto doc = util::parse_strict(read(folder / "metadata.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(util::to_compact(util::Json(*doc)),
            R"({"chunks":[1,2],"duration_s":61.5,"guest_label":"Bob",)"
            R"("transcription":{"model":"base","provider":"localWhisper"},"version":"1.1"})");

  ASSERT_TRUE(save_meeting_speaker_labels(pool_, root_, "m1", " \t", std::nullopt));
  EXPECT_EQ(labels("m1"), R"({"host_label":null,"guest_label":null})");
}

TEST_F(SpeakerLabelsTest, RefusalsLeaveTheFileUntouched) {
  add_meeting("no-folder", std::nullopt);
  add_meeting("escape", "../outside");
  add_meeting("absolute-outside", (base_ / "elsewhere").string());
  const fs::path array_folder = add_meeting_folder("array", "Array_2025-01-02_10-00");
  write(array_folder / "metadata.json", "[1,2]");
  const fs::path broken_folder = add_meeting_folder("broken", "Broken_2025-01-02_10-00");
  write(broken_folder / "metadata.json", "{\"version\":");
  // The link's own path lies under the root and its target does not, so a check on the path text
  // alone would let this save write outside.
  fs::create_directories(base_ / "linked-target");
  fs::create_directory_symlink(base_ / "linked-target", root_ / "Linked_2025-01-02_10-00");
  add_meeting("linked", "Linked_2025-01-02_10-00");

  struct Case {
    const char* id;
    std::string error;
  } cases[] = {
      {"   ", "meeting_id cannot be empty"},
      {"nope", "Meeting nope not found"},
      {"no-folder", "Meeting no-folder has no folder_path; per-meeting speaker labels are unavailable"},
      {"escape", "Meeting escape folder_path lies outside the recordings root"},
      {"absolute-outside", "Meeting absolute-outside folder_path lies outside the recordings root"},
      {"array", "metadata.json root is not an object"},
      {"broken", "Failed to parse metadata.json: "},
      {"linked", "Meeting linked folder_path lies outside the recordings root"},
  };
  for (const auto& c : cases) {
    auto saved = save_meeting_speaker_labels(pool_, root_, c.id, "Host name", "Guest name");
    ASSERT_FALSE(saved) << c.id;
    // Compares just the opening characters, because the parse failure goes on with details after
    // its colon.
    EXPECT_EQ(saved.error().substr(0, c.error.size()), c.error) << c.id;
  }
  EXPECT_EQ(read(array_folder / "metadata.json"), "[1,2]");
  EXPECT_EQ(read(broken_folder / "metadata.json"), "{\"version\":");
  EXPECT_FALSE(fs::exists(base_ / "outside"));
  EXPECT_FALSE(fs::exists(base_ / "elsewhere"));
  EXPECT_FALSE(fs::exists(base_ / "linked-target" / "metadata.json"));
}

TEST_F(SpeakerLabelsTest, ReadingAnswersStoredStringsAndResolvingFallsBack) {
  const fs::path folder = add_meeting_folder("m1", "Weekly_2025-01-02_10-00");
  // A number is no label and reads as null, while a blank string is answered as stored. Resolving
  // treats both as missing and puts in "Host" and "Guest".
  write(folder / "metadata.json", R"({"host_label":7,"guest_label":"   "})");
  EXPECT_EQ(labels("m1"), R"({"host_label":null,"guest_label":"   "})");
  EXPECT_EQ(resolved("m1"), R"({"enabled":true,"host_label":"Host","guest_label":"Guest"})");

  const fs::path array_folder = add_meeting_folder("array", "Array_2025-01-02_10-00");
  write(array_folder / "metadata.json", "[]");
  // Reading takes an array root as having no labels, whereas saving refuses the same kind of file.
  EXPECT_EQ(labels("array"), R"({"host_label":null,"guest_label":null})");

  EXPECT_EQ(labels("   "), "error: meeting_id cannot be empty");

  // Resolving never fails: no row, or no readable overrides, gives the global switch with the fixed labels.
  write(base_ / "config" / "com.corvane.zyle" / "speaker_identification.json",
        R"({"enabled":false,"detection_method":"channel","host_label":"Host","guest_label":"Guest"})");
  // The blank id that is an error for reading still resolves. The switch was true earlier in this
  // test, so the new settings file must be picked up without a restart.
  EXPECT_EQ(resolved("   "), R"({"enabled":false,"host_label":"Host","guest_label":"Guest"})");
  EXPECT_EQ(resolved("nope"), R"({"enabled":false,"host_label":"Host","guest_label":"Guest"})");
}

TEST_F(SpeakerLabelsTest, AbsoluteFolderInsideTheRootIsUsedAndOneOutsideIsOnlyRead) {
  const fs::path inside = root_ / "Abs_2025-01-02_10-00";
  fs::create_directories(inside);
  add_meeting("inside", inside.string());
  ASSERT_TRUE(save_meeting_speaker_labels(pool_, root_, "inside", "Ann", std::nullopt));
  EXPECT_EQ(labels("inside"), R"({"host_label":"Ann","guest_label":null})");

  const fs::path outside = base_ / "old-root" / "Old_2025-01-02_10-00";
  write(outside / "metadata.json", R"({"guest_label":"Zed"})");
  // A folder outside the root still answers its labels; saving there is refused, as the
  // absolute-outside case above shows.
  add_meeting("outside", outside.string());
  EXPECT_EQ(labels("outside"), R"({"host_label":null,"guest_label":"Zed"})");
}

TEST_F(SpeakerLabelsTest, SaveWaitsForAnotherWriterOfTheSameFileAndKeepsItsKeys) {
  const fs::path folder = add_meeting_folder("m1", "Weekly_2025-01-02_10-00");
  write(folder / "metadata.json", R"({"version":"1.0"})");

  // Declared outside the block so that join comes after the lock is released; joining inside would
  // wait for a thread that itself waits for the lock.
  std::thread saver;
  {
    // The recording's writer holds the lock, spelled through another path to the same file.
    auto lock = lock_meeting_metadata(root_ / "." / "Weekly_2025-01-02_10-00");
    saver = std::thread([&] { EXPECT_TRUE(save_meeting_speaker_labels(pool_, root_, "m1", "Ann", "Bea")); });
    // Gives the saver time to reach the lock. If it did not wait there, it would merge into
    // version 1.0 and the write below would wipe out its labels.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    write(folder / "metadata.json", R"({"version":"1.1","transcript_gaps":[]})");
  }
  saver.join();
  // Version 1.1 and transcript_gaps come from the write made under the lock, so the save must read
  // the file after it gets the lock, not before.
  EXPECT_EQ(read(folder / "metadata.json"),
            "{\n  \"guest_label\": \"Bea\",\n  \"host_label\": \"Ann\",\n  \"transcript_gaps\": [],\n"
            "  \"version\": \"1.1\"\n}");
}

TEST(SpeakerLabelsLine, RedactsBothLabels) {
  EXPECT_EQ(saved_labels_line("m1", std::string("Alice"), std::nullopt),
            "Saved per-meeting speaker labels for meeting=m1 (host=Some(<title:5 chars>), guest=None)");
}

TEST(MeetingFolderResolution, RelativePathsStayUnderTheRoot) {
  const fs::path root = "/srv/recordings";
  struct Case {
    const char* stored;
    // Decides for absolute paths outside the root: refused for Write, answered for Read.
    // /srv/recordings-old/x also begins with the root's text, so being inside has to be judged by
    // whole path components.
    FolderAccess access;
    std::optional<std::string> folder;  // none: refused
  } cases[] = {
      {"Weekly_2025-01-02_10-00", FolderAccess::Write, "/srv/recordings/Weekly_2025-01-02_10-00"},
      {"a/../../b", FolderAccess::Read, std::nullopt},
      {"..", FolderAccess::Read, std::nullopt},
      {"/srv/recordings/x", FolderAccess::Write, "/srv/recordings/x"},
      {"/srv/recordings-old/x", FolderAccess::Write, std::nullopt},
      {"/srv/recordings-old/x", FolderAccess::Read, "/srv/recordings-old/x"},
  };
  for (const auto& c : cases) {
    // In a/../../b the first .. cancels a and the second climbs out of the root, so this relative
    // path is refused even for Read.
    auto got = resolve_meeting_folder(root, c.stored, c.access);
    if (c.folder) {
      ASSERT_TRUE(got) << c.stored << ": " << got.error();
      EXPECT_EQ(got->string(), *c.folder);
    } else {
      EXPECT_FALSE(got) << c.stored;
    }
  }
  EXPECT_FALSE(resolve_meeting_folder("", "Weekly", FolderAccess::Read)) << "never relative to the working folder";
}

}  // namespace
}  // namespace corvane::audio::common
