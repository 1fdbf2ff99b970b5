// The recording commands on an owner of their own: what they answer with no manager in the slot, in Stopping, and
// the lookup of a recorded meeting's folder by name and start time.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "audio/recording/meeting_folder.h"
#include "audio/session/recording_commands.h"
#include "audio/tests/session_test_support.h"
#include "util/json.h"
#include "util/testing/answer_schema.h"

namespace corvane::audio::session {
namespace {

namespace fs = std::filesystem;
using audio::testing::session_shell;
using util::OrderedJson;

// Runs the recording commands through a shell bound to a bare SessionOwner, then the folder
// lookups against real directories under a temporary root. A command comes back either as a JSON
// answer or as an error text, and the tests pin down which of the two an empty manager slot gives.
// Owner state is changed directly, by minting an id or submitting a stop, and then read back
// through the commands. The helper builds the state answer expected while the slot is empty, in
// the key order the dumped text must have.
OrderedJson idle_state(bool stopping) {
  OrderedJson s = OrderedJson::object();
  s["is_recording"] = false;
  s["is_stopping"] = stopping;
  s["is_paused"] = false;
  s["is_active"] = false;
  s["recording_duration"] = nullptr;
  s["active_duration"] = nullptr;
  s["total_pause_duration"] = 0.0;
  s["current_pause_duration"] = nullptr;
  return s;
}

TEST(RecordingQueryCommandsTest, WithoutAManagerQueriesAnswerNullAndRenameIsRefused) {
  SessionOwner owner(false);
  auto shell = session_shell({}, recording_commands(owner));

  // An empty slot is a successful null answer for these three, not an error; the dereference
  // relies on that.
  for (const char* query : {"get_recording_meeting_id", "get_recording_meeting_name", "get_meeting_folder_path"}) {
    EXPECT_EQ(*shell->invoke(query), OrderedJson(nullptr)) << query;
  }
  EXPECT_EQ(*shell->invoke("is_recording_paused"), OrderedJson(false));
  // Commands that would change a recording are refused instead, and the rename has a different
  // error text from pause and resume.
  EXPECT_EQ(shell->invoke("set_recording_meeting_name", {{"meetingName", "Weekly"}}).error(),
            "No active recording manager");
  EXPECT_EQ(shell->invoke("pause_recording").error(), "No recording is currently active");
  EXPECT_EQ(shell->invoke("resume_recording").error(), "No recording is currently active");

  auto state = *shell->invoke("get_recording_state");
  EXPECT_EQ(state, idle_state(false));
  EXPECT_EQ(state.dump(), idle_state(false).dump());  // key order is part of the answer
  EXPECT_ANSWER_MATCHES_SCHEMA("get_recording_state", state);

  // A stop arriving while idle leaves the owner Stopping; the state reports it with the empty-slot values.
  owner.submit(command::Stop{Origin::TrayItem}, std::chrono::steady_clock::now());
  EXPECT_EQ(*shell->invoke("get_recording_state"), idle_state(true));
}

TEST(RecordingQueryCommandsTest, MeetingIdIsAnsweredBeforeTheManagerIsPublished) {
  SessionOwner owner(false);
  auto shell = session_shell({}, recording_commands(owner));
  // The id lives in the owner's cells, so it can be answered before a manager exists. The name
  // comes from the manager and stays null.
  auto id = owner.cells().mint_meeting_id(1714559400000);
  EXPECT_EQ(*shell->invoke("get_recording_meeting_id"), OrderedJson(id));
  EXPECT_EQ(*shell->invoke("get_recording_meeting_name"), OrderedJson(nullptr));
  EXPECT_ANSWER_MATCHES_SCHEMA("get_recording_meeting_id", *shell->invoke("get_recording_meeting_id"));
  EXPECT_ANSWER_MATCHES_SCHEMA("get_recording_meeting_name", *shell->invoke("get_recording_meeting_name"));
  EXPECT_EQ(shell->invoke("set_recording_meeting_name", {{"meetingName", "Weekly"}}).error(),
            "No active recording manager");
}

// Both lookups depend on which other folders share the root, so each test starts with an empty
// one. The process id in its name keeps parallel test processes apart.
class FolderLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("recording_commands_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

TEST_F(FolderLookupTest, FindsTheExactStampThenTheTimeWindowElseNothing) {
  // 2024-05-01 10:30:00 UTC
  const std::int64_t stamp_ms = 1714559400000;
  // The epoch as "now" makes a wrong fallback visible: it would search 1970 and miss the 2024
  // folder.
  const auto now = util::from_unix_millis(0);
  // The sanitised form of "Team/ Sync": the slash becomes an underscore and the space stays.
  auto folder = root / "Team_ Sync_2024-05-01_10-30";
  fs::create_directories(folder);
  fs::create_directories(root / "Team_ Sync_2024-05-01_10-34");  // outside the window of 10:31
  // This is the exact name for meeting "Other" at 10:30, but as a file it must neither match nor
  // count as a second candidate in the window.
  std::ofstream(root / "Other_2024-05-01_10-30") << "a file, not a folder";

  struct Case {
    const char* name;
    std::string meeting;
    std::int64_t start_ms;
    std::optional<fs::path> expected;
  };
  // Stamps have minute precision, so 10:30:45 still gives 10-30. The window reaches two minutes
  // either way: a start at 10:28 covers 10:26 to 10:30 and finds the folder, while 10:27 ends at
  // 10:29 and does not.
  const std::vector<Case> cases = {
      {"exact stamp, name sanitised", "Team/ Sync", stamp_ms + 45'000, folder},
      {"one minute later", "Team/ Sync", stamp_ms + 60'000, folder},
      {"two minutes earlier", "Team/ Sync", stamp_ms - 120'000, folder},
      {"three minutes earlier", "Team/ Sync", stamp_ms - 180'000, std::nullopt},
      // The lone folder of the window is the meeting's, whatever its name now (it may have been renamed).
      {"another name, the only folder in the window", "Standup", stamp_ms, folder},
      {"a file is not a folder", "Other", stamp_ms, folder},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(meeting_folder_from_metadata(root, c.meeting, c.start_ms, now), c.expected) << c.name;
  }

  // An unusable start time falls back to now (and finds nothing then).
  EXPECT_EQ(meeting_folder_from_metadata(root, "Late", std::numeric_limits<std::int64_t>::max(), now), std::nullopt);
  auto now_folder = root / ("Late_" + recording::folder_stamp(util::from_unix_millis(stamp_ms)));
  fs::create_directories(now_folder);
  // Two folders now carry the 10-30 stamp, so the name has to decide between them.
  EXPECT_EQ(meeting_folder_from_metadata(root, "Late", std::numeric_limits<std::int64_t>::max(),
                                         util::from_unix_millis(stamp_ms)),
            now_folder);
}

TEST_F(FolderLookupTest, TimeWindowPicksTheOneFolderOrTheOneNamedAmongSeveral) {
  // 2024-05-01 09:00:00 UTC
  const std::int64_t nine = 1714554000000;
  auto standup = root / "Standup_2024-05-01_09-00";
  auto retro = root / "Retro_2024-05-01_09-01";
  fs::create_directories(standup);
  // This must run before the second folder exists: a single folder between 08:58 and 09:02 is
  // taken even though its name differs.
  EXPECT_EQ(find_folder_by_time_window(root, nine, "Planning", 2), standup);
  fs::create_directories(retro);
  fs::create_directories(root / "Retro_2024-05-01_09-05");  // outside the window
  // A link to a directory does not count as a folder. If it did, the window of 0 below would hold
  // two entries at 09:00 and "Planning" would find nothing.
  fs::create_directory_symlink(retro, root / "Retro link_2024-05-01_09-00");

  struct Case {
    const char* name;
    std::string meeting;
    std::int64_t window;
    std::optional<fs::path> expected;
  };
  const std::vector<Case> cases = {
      {"the one named among two", "Retro", 2, retro},
      {"none named among two", "Planning", 2, std::nullopt},
      {"an empty name flags nothing", "", 2, std::nullopt},
      {"a window of 0 holds only 09:00", "Planning", 0, standup},
      {"a negative window has no stamps", "Standup", -1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_folder_by_time_window(root, nine, c.meeting, c.window), c.expected) << c.name;
  // A missing root and a start time beyond the calendar both give an empty result, not an
  // exception.
  EXPECT_EQ(find_folder_by_time_window(root / "missing", nine, "Retro", 2), std::nullopt);
  EXPECT_EQ(find_folder_by_time_window(root, std::numeric_limits<std::int64_t>::max(), "Retro", 2), std::nullopt);
}

}  // namespace
}  // namespace corvane::audio::session
