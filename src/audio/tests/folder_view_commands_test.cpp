// The per-meeting label and transcript-gap commands as the page calls them: argument names, the database state
// and the recordings root reached through the shell.
#include <gtest/gtest.h>

#include "audio/common/speaker_labels.h"
#include "audio/common/transcript_gap.h"
#include "audio/tests/meeting_folder_fixture.h"
#include "config/recording_preferences.h"
#include "database/app_state.h"
#include "shell/dispatcher.h"
#include "shell/headless/headless_shell.h"
#include "util/testing/answer_schema.h"

namespace corvane::audio::common {
namespace {

namespace fs = std::filesystem;
using util::OrderedJson;

// Runs the two command tables behind a headless shell, so that a test goes through the same
// dispatch and argument parsing as a page's call. The database is opened here but not handed to
// the shell, which lets a test see what the commands answer before that state exists.
class FolderViewCommandsTest : public testing::MeetingFolderTest {
 protected:
  void SetUp() override {
    MeetingFolderTest::SetUp();
    auto table = std::make_shared<shell::CommandTable>();
    // Each list is copied out of the braces, whose elements are const, so that its entries can be
    // moved into the table.
    for (auto entries : {speaker_label_commands(), transcript_gap_commands()}) {
      for (auto& e : entries) ASSERT_TRUE(table->add(std::move(e)));
    }
    shell::ShellHooks hooks;
    // The hook keeps its own copy of the path and so does not depend on the fixture.
    hooks.app_data_dir = [dir = base_ / "config" / "com.corvane.zyle"] { return util::Result<fs::path>(dir); };
    hooks.invoke_handler = shell::Dispatcher(table).handler();
    auto built = shell::HeadlessShell::build(std::move(hooks));
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
    auto manager = database::DatabaseManager::open((base_ / "corvane_meetings.sqlite").string(),
                                                   (base_ / "corvane_meetings.db").string());
    ASSERT_TRUE(manager) << manager.error().text();
    state_ = std::make_shared<database::AppState>(database::AppState{std::move(*manager)});
  }
  // Runs even when an assertion ended SetUp early, so state_ may still be null. The shell shares
  // the state once it is managed and goes first; the pool is then closed before the base class
  // cleans up.
  void TearDown() override {
    shell_.reset();
    if (state_) state_->database_manager.pool().close();
    MeetingFolderTest::TearDown();
  }
  // Turns an answer or an error into one string. Errors are written as JSON too, so a text error
  // appears in quotes after "error: ".
  std::string call(const std::string& command, OrderedJson args) {
    auto answer = shell_->invoke(command, std::move(args));
    return answer ? util::to_compact(*answer) : "error: " + util::to_compact(answer.error());
  }

  std::unique_ptr<shell::HeadlessShell> shell_;
  std::shared_ptr<database::AppState> state_;
};

TEST_F(FolderViewCommandsTest, CommandsReachTheRowTheFolderAndTheDismissal) {
  // The error must come back as an answer, and the same shell must work once the state is managed
  // on the next line.
  EXPECT_NE(call("get_meeting_speaker_labels", {{"meetingId", "m1"}}).find("state not managed"), std::string::npos);
  shell_->state().manage(state_);

  const fs::path root = config::get_recordings_root(shell_->stores());
  // The folder on disk and the name stored in the meeting's row must agree, since the commands get
  // from the id to the folder through that row.
  const fs::path folder = root / "Weekly_2025-01-02_10-00";
  fs::create_directories(folder);
  add_meeting("m1", "Weekly_2025-01-02_10-00");

  // The guest label is left out here and is read back as null.
  EXPECT_EQ(call("save_meeting_speaker_labels", {{"meetingId", "m1"}, {"hostLabel", "Ann"}}), "null");
  EXPECT_EQ(call("get_meeting_speaker_labels", {{"meetingId", "m1"}}), R"({"host_label":"Ann","guest_label":null})");
  const std::string resolved = call("get_resolved_speaker_labels", {{"meetingId", "m1"}});
  // The stored guest label is still null; the resolved answer fills in "Guest" for it.
  EXPECT_EQ(resolved, R"({"enabled":true,"host_label":"Ann","guest_label":"Guest"})");
  EXPECT_ANSWER_MATCHES_SCHEMA("get_resolved_speaker_labels", resolved);
  // A save replaces both labels: the explicit null clears "Ann" rather than leaving it.
  EXPECT_EQ(call("save_meeting_speaker_labels", {{"meetingId", "m1"}, {"hostLabel", nullptr}, {"guestLabel", "Bo"}}),
            "null");
  EXPECT_EQ(call("get_meeting_speaker_labels", {{"meetingId", "m1"}}), R"({"host_label":null,"guest_label":"Bo"})");

  const std::string none = call("get_transcript_gaps", {{"meetingId", "m1"}});
  EXPECT_EQ(none, R"({"gaps":[],"transcription":null,"dismissedAt":null})");
  EXPECT_ANSWER_MATCHES_SCHEMA("get_transcript_gaps", none);
  EXPECT_EQ(call("dismiss_transcript_gap", {{"meetingId", "m1"}}), "null");
  // The time of the dismissal is not fixed by the test, so it is only checked for no longer being
  // null.
  EXPECT_EQ(call("get_transcript_gaps", {{"meetingId", "m1"}}).find(R"("dismissedAt":null)"), std::string::npos);
  EXPECT_EQ(call("dismiss_transcript_gap", {{"meetingId", "x"}}), R"(error: "No meeting found with id x")");
  EXPECT_NE(call("get_transcript_gaps", OrderedJson::object()).find("missing required key meetingId"),
            std::string::npos);
}

}  // namespace
}  // namespace corvane::audio::common
