// Deleting one meeting and all recordings through the command table, on a real meetings database and real
// meeting folders under a temporary recordings root; the session owner, the transfer flag and the summary
// canceller are the process-wide ones.
#include "api/meeting_delete.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/delete_commands.h"
#include "api/tests/api_test_support.h"
#include "audio/session/facade.h"
#include "audio/session/transfer_guard.h"
#include "config/batch_audio_slot.h"
#include "config/recording_preferences.h"
#include "util/json.h"
#include "util/testing/answer_schema.h"
#include "util/testing/temp_dir.h"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
namespace session = audio::session;
using util::testing::read_file;
using util::testing::write_file;

// Both names have the form title, date, time. That form matters outside the recordings root, where
// a folder is removed only if its name matches the pattern.
constexpr std::string_view STANDUP = "Standup_2025-01-02_03-04";
constexpr std::string_view REVIEW = "Review_2025-01-03_10-00";

// Each test builds meetings as a row plus a folder, sends a delete through del or delete_all, then
// checks four places that must agree: the rows, the folder, the deleted mark held by the session
// owner, and the list of cancelled summaries.
class MeetingDeleteTest : public testing::MeetingsApiTest {
 protected:
  void SetUp() override {
    MeetingsApiTest::SetUp();
    // The same shell answering the delete entries too.
    shell_ = testing::api_shell(tmp_.app_data(), delete_commands());
    ASSERT_TRUE(shell_);
    // The replacement shell needs the state registered again, since what the base class set up
    // belonged to the shell it replaces.
    shell_->state().manage(state_);
    root_ = tmp_ / "corvane-recordings";
    use_root(root_);
    // Records the ids in the order they are cancelled, so an empty list proves that a refusal came
    // before any cancelling. The callback captures this and therefore has to be uninstalled before
    // the fixture is destroyed.
    install_summary_canceller([this](const std::string& id) {
      cancelled_.push_back(id);
      return id == "m1";
    });
  }
  // Removes the callback first, while the fixture it points to still exists.
  void TearDown() override {
    install_summary_canceller({});
    MeetingsApiTest::TearDown();
  }

  // Creates the folder and makes it the configured root, but leaves root_ alone. A test that wants
  // meeting() to build under the new root must assign root_ itself.
  void use_root(const fs::path& root) {
    fs::create_directories(root);
    auto set = config::set_recordings_root(shell_->stores(), root);
    ASSERT_TRUE(set) << set.error();
  }

  // A meeting row with a folder of that name under `where` (the root by default), stored relative under the root.
  fs::path meeting(const std::string& id, std::string_view name, std::string_view metadata = R"({"version":"1.0"})",
                   std::optional<fs::path> where = std::nullopt) {
    // With `where` given, the row stores the full path, otherwise just the folder name relative to
    // the root. Empty metadata means that no metadata.json is written. Each meeting also gets one
    // transcript row, which the delete has to remove.
    const fs::path folder = where.value_or(root_) / name;
    fs::create_directories(folder);
    write_file(folder / "audio.mp4", "a");
    if (!metadata.empty()) write_file(folder / "metadata.json", metadata);
    add_meeting(id, "T", "2025-01-02T03:04:00Z", where ? folder.string() : std::string(name));
    add_row(id, Row{.id = id + "-t1"});
    return folder;
  }

  std::string del(const std::string& id, bool files) {
    return call("api_delete_meeting", {{"meetingId", id}, {"deleteFiles", files}});
  }
  std::string delete_all(util::OrderedJson args) { return call("api_delete_all_recordings", std::move(args)); }

  // Answers -1 when there is no connection, the query fails or no row comes back, so a failure
  // cannot pass for a real count of zero.
  std::int64_t count(std::string_view sql, std::vector<database::Value> params = {}) {
    auto conn = pool().acquire();
    if (!conn) return -1;
    auto rows = conn->get().query<std::int64_t>(sql, params,
                                                [](database::Statement& s) { return s.get_int64(0); });
    EXPECT_TRUE(rows) << rows.error().text();
    return rows && !rows->empty() ? rows->front() : -1;
  }
  std::int64_t rows_of(const std::string& id) { return count("SELECT COUNT(*) FROM meetings WHERE id = ?", {id}); }
  static util::Json metadata_of(const fs::path& folder) { return util::Json::parse(read_file(folder / "metadata.json")); }
  static bool was_deleted(const std::string& id) { return session::owner().cells().was_deleted(id); }

  fs::path root_;
  std::vector<std::string> cancelled_;
};

// The process-wide owner through a whole recording: Stopping blocks, Settling does not.
TEST_F(MeetingDeleteTest, StoppingRefusesAndSettlingPasses) {
  const fs::path folder = meeting("m1", STANDUP);
  auto& owner = session::owner();
  const auto now = std::chrono::steady_clock::now();
  owner.submit(session::command::Start{{std::nullopt, "k", session::Origin::MainWindow}}, now);
  owner.submit(session::command::StartSucceeded{}, now);
  // After Stop and until StopFinished the owner is still stopping, which is the state the two
  // refusals below need.
  owner.submit(session::command::Stop{session::Origin::MainWindow}, now);
  EXPECT_EQ(del("m1", true), R"(error: "Cannot delete a meeting's recording while a recording is in progress")");
  // confirm is false here, yet the answer speaks of the recording: that check comes before the one
  // for confirmation.
  EXPECT_EQ(delete_all({{"confirm", false}}), R"(error: "Cannot delete recordings while a recording is in progress")");
  EXPECT_TRUE(cancelled_.empty());
  owner.submit(session::command::StopFinished{}, now);
  EXPECT_EQ(del("m1", true), R"({"status":"success","message":"Meeting deleted successfully"})");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(cancelled_, std::vector<std::string>{"m1"});
}

TEST_F(MeetingDeleteTest, KeptFolderIsTombstonedAndFilesTrueRemovesIt) {
  const fs::path kept = meeting("keep", STANDUP);
  const fs::path gone = meeting("gone", REVIEW);
  add_meeting("bare", "B", "2025-01-02T03:04:00Z");
  const fs::path no_metadata = meeting("nometa", "Plain_2025-01-04_10-00", "");

  EXPECT_EQ(del("keep", false), R"({"status":"success","message":"Meeting deleted successfully"})");
  EXPECT_EQ(rows_of("keep"), 0);
  // Keeping the files means marking them: deleted_at is added to the metadata and the version goes
  // from 1.0 to 1.1, while the audio stays in place.
  EXPECT_TRUE(metadata_of(kept).contains("deleted_at"));
  EXPECT_EQ(metadata_of(kept)["version"], "1.1");
  EXPECT_TRUE(fs::exists(kept / "audio.mp4"));
  EXPECT_TRUE(was_deleted("keep"));

  EXPECT_EQ(del("gone", true), R"({"status":"success","message":"Meeting deleted successfully"})");
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_EQ(del("bare", true), R"({"status":"success","message":"Meeting deleted successfully"})");
  // Without a metadata.json there is nothing to mark. The delete still succeeds and must not
  // create the file.
  EXPECT_EQ(del("nometa", false), R"({"status":"success","message":"Meeting deleted successfully"})");
  EXPECT_FALSE(fs::exists(no_metadata / "metadata.json"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts"), 0);

  // The row went with the first delete, so repeating it is reported as an error and not as a
  // second success.
  EXPECT_EQ(del("gone", true), R"(error: "Meeting not found or could not be deleted: gone")");
}

TEST_F(MeetingDeleteTest, AMissingRowKeepsTheMarkAndABlankIdChangesNothing) {
  EXPECT_EQ(del("m9", false), R"(error: "Meeting not found or could not be deleted: m9")");
  EXPECT_TRUE(was_deleted("m9"));  // a finalisation of m9 arriving later skips it
  // A blank id is refused while its folder is looked up, with either value of files, and it leaves
  // no mark. An unknown but well-formed id, as above, does leave one.
  for (bool files : {false, true}) {
    EXPECT_EQ(del(" ", files),
              "error: \"Failed to delete meeting: could not find its recording folder (encountered unexpected or "
              "invalid data: meeting_id cannot be empty)\"");
  }
  EXPECT_FALSE(was_deleted(" "));
}

TEST_F(MeetingDeleteTest, AFailedTombstoneKeepsEverythingAndUnmarks) {
  // The metadata is valid JSON but an array, so it cannot take a deleted_at field and the marking
  // fails. The row must still be there afterwards, which means the folder is marked before the row
  // is deleted.
  const fs::path folder = meeting("m1", STANDUP, "[]");
  const std::string answer = del("m1", false);
  EXPECT_TRUE(answer.starts_with(R"(error: "Failed to delete meeting: could not mark the kept recording folder deleted: )"))
      << answer;
  EXPECT_EQ(cancelled_, std::vector<std::string>{"m1"});  // cancelled although the delete failed
  EXPECT_FALSE(was_deleted("m1"));
  EXPECT_EQ(rows_of("m1"), 1);
  EXPECT_EQ(read_file(folder / "metadata.json"), "[]");
}

TEST_F(MeetingDeleteTest, AFailedRowDeleteClearsTheTombstoneAndUnmarks) {
  const fs::path folder = meeting("m2", STANDUP);
  // The trigger sits on transcripts, so deleting the meeting fails on the one row that meeting()
  // added. By then the folder is already marked, and the mark has to be taken back or a meeting
  // that still exists would have a folder that says it was deleted.
  exec("CREATE TRIGGER keep_rows BEFORE DELETE ON transcripts BEGIN SELECT RAISE(ABORT, 'rows are kept'); END");
  const std::string answer = del("m2", false);
  EXPECT_TRUE(answer.starts_with(R"(error: "Failed to delete meeting: )")) << answer;
  EXPECT_NE(answer.find("rows are kept"), std::string::npos) << answer;
  EXPECT_FALSE(was_deleted("m2"));
  EXPECT_EQ(rows_of("m2"), 1);
  EXPECT_FALSE(metadata_of(folder).contains("deleted_at"));
}

TEST_F(MeetingDeleteTest, OutsideTheRootOnlyAPatternNamedFolderGoes) {
  // Both folders lie outside the configured root and are stored by full path, so their names
  // decide: the first matches the pattern and goes, while "notes" is refused.
  const fs::path old_root = tmp_ / "old";
  const fs::path pattern = meeting("old", STANDUP, R"({})", old_root);
  const fs::path notes = meeting("notes", "notes", R"({})", old_root);
  EXPECT_EQ(del("old", true), R"({"status":"success","message":"Meeting deleted successfully"})");
  EXPECT_FALSE(fs::exists(pattern));
  EXPECT_EQ(del("notes", true),
            "error: \"Failed to delete meeting recording folder: delete target basename \\\"notes\\\" does not match "
            "the meeting-folder pattern\"");
  EXPECT_TRUE(fs::exists(notes));
  // The refusal comes before the row is touched, and the deleted mark is taken back.
  EXPECT_EQ(rows_of("notes"), 1);
  EXPECT_FALSE(was_deleted("notes"));
}

TEST_F(MeetingDeleteTest, DeleteAllRemovesTheWholeRootWhenEveryMeetingWent) {
  meeting("m1", STANDUP);
  meeting("m2", REVIEW);
  // This folder has the same name as m1's, so it is the location that makes delete-all skip it,
  // not the name.
  const fs::path outside = meeting("out", STANDUP, R"({})", tmp_ / "elsewhere");
  write_file(root_ / "foreign.txt", "f");

  EXPECT_EQ(delete_all({{"confirm", false}}), R"(error: "Delete-all requires explicit confirmation")");
  EXPECT_EQ(delete_all({{"confirm", true}, {"mode", "everything"}}),
            "error: \"invalid args `mode` for command `api_delete_all_recordings`: unknown variant `everything`, "
            "expected `audio_only` or `whole_meeting`\"");
  // A null mode behaves as whole_meeting. Both meetings under the root are deleted, so the root
  // goes as a whole, including foreign.txt, which belongs to no meeting. The meeting outside is
  // counted as skipped and keeps its row and audio.
  EXPECT_EQ(delete_all({{"confirm", true}, {"mode", nullptr}}),
            R"({"status":"success","deletedMeetings":2,"audioPurged":0,"audioPurgeFailed":0,"skippedOutsideRoot":1,)"
            R"("wholeMeetingFailed":0,"skippedAbsent":0})");
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_TRUE(fs::exists(outside / "audio.mp4"));
  EXPECT_EQ(rows_of("out"), 1);
  // Compared as sets, so the test does not depend on the order in which the meetings are deleted.
  EXPECT_EQ((std::set<std::string>(cancelled_.begin(), cancelled_.end())), (std::set<std::string>{"m1", "m2"}));
  EXPECT_TRUE(was_deleted("m1"));
  EXPECT_FALSE(session::TRANSFER_IN_PROGRESS.load());
  EXPECT_EQ(session::TRANSFER_KIND.load(), 0);
}

TEST_F(MeetingDeleteTest, DeleteAllLeavesAMeetingWhoseFolderWasRemovedByHand) {
  const fs::path first = meeting("m1", STANDUP);
  meeting("m2", REVIEW);
  meeting("m3", "Retro_2025-01-05_10-00");
  // The row of m2 stays while its folder is gone. Delete-all counts it as absent and keeps the
  // row, since a folder that cannot be found may have been moved.
  fs::remove_all(root_ / REVIEW);
  write_file(root_ / "foreign.txt", "f");

  EXPECT_EQ(delete_all({{"confirm", true}, {"mode", "whole_meeting"}}),
            R"({"status":"success","deletedMeetings":2,"audioPurged":0,"audioPurgeFailed":0,"skippedOutsideRoot":0,)"
            R"("wholeMeetingFailed":0,"skippedAbsent":1})");
  EXPECT_EQ(rows_of("m2"), 1);
  EXPECT_EQ(rows_of("m1"), 0);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(root_ / "Retro_2025-01-05_10-00"));
  // One meeting was left over, so the root is not removed as a whole. The folders of m1 and m3 go
  // one by one, and the foreign file survives, unlike in the test above.
  EXPECT_TRUE(fs::exists(root_ / "foreign.txt"));
}

TEST_F(MeetingDeleteTest, DeleteAllRefusesAMissingOrMisnamedRootAndChangesNothing) {
  // No other test here uses m7, so a deleted mark left in the process-wide owner by an earlier
  // delete cannot upset the check below.
  meeting("m7", STANDUP);
  fs::remove_all(root_);
  EXPECT_EQ(delete_all({{"confirm", true}}),
            R"(error: "The recordings folder is not available (offline or moved). Nothing was deleted.")");
  EXPECT_EQ(rows_of("m7"), 1);
  EXPECT_TRUE(cancelled_.empty());
  EXPECT_FALSE(was_deleted("m7"));

  // This root exists, but its name is not corvane-recordings, which whole-meeting mode demands
  // before it removes a folder. The refusal must also release the transfer flag.
  use_root(tmp_ / "Recordings");
  EXPECT_EQ(delete_all({{"confirm", true}}),
            "error: \"Refusing whole-folder delete: recordings_root basename Some(\\\"Recordings\\\") is not "
            "\\\"corvane-recordings\\\"; refusing whole-folder delete\"");
  EXPECT_FALSE(session::TRANSFER_IN_PROGRESS.load());
}

TEST_F(MeetingDeleteTest, DeleteAllWaitsForOtherDestructiveWork) {
  meeting("m1", STANDUP);
  // A second delete-all while the first holds the flag (its summary cancel runs while it is held).
  std::string second;
  // The inner call runs on the same thread, in the middle of the outer delete. It must be refused
  // at once: waiting for the flag would hang, because the outer call cannot continue until this
  // callback returns.
  install_summary_canceller([&](const std::string&) {
    auto inner = delete_all_recordings(shell_->stores(), pool(), true, config::RetentionMode::WholeMeeting, false);
    second = inner ? "success" : inner.error();
    return false;
  });
  const std::string deleted = delete_all({{"confirm", true}});
  EXPECT_TRUE(deleted.starts_with(R"({"status":"success","deletedMeetings":1,)")) << deleted;
  EXPECT_ANSWER_MATCHES_SCHEMA("api_delete_all_recordings", deleted);
  EXPECT_EQ(second, "A recordings transfer is in progress. Try again in a moment.");
  EXPECT_FALSE(session::TRANSFER_IN_PROGRESS.load());

  // Overrides the import flags alone; the other jobs keep their idle answers, so the refusal below
  // comes from the import.
  struct ImportRunning : config::IdleBatchAudioEnvironment {
    config::BatchJobFlags import_flags() const override { return {.in_progress = true}; }
  };
  config::install_batch_audio_environment(std::make_shared<ImportRunning>());
  EXPECT_EQ(delete_all({{"confirm", true}, {"mode", "audio_only"}}),
            "error: \"Cannot delete recordings while a background import, re-transcription or diarization is running. "
            "Try again once it finishes.\"");
  // Puts the idle environment back, or later deletes would still be refused because of a running
  // import.
  config::install_batch_audio_environment(std::make_shared<config::IdleBatchAudioEnvironment>());
  EXPECT_FALSE(session::TRANSFER_IN_PROGRESS.load());
  EXPECT_EQ(session::TRANSFER_KIND.load(), 0);
}

TEST_F(MeetingDeleteTest, TwoDeletesAtOnceKeepTheTombstone) {
  install_summary_canceller([](const std::string&) { return false; });  // the fixture's list is one thread's
  // Repeats the race, since a single round could easily let one delete finish before the other
  // begins. Each round has its own id and folder.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string id = "twice-" + std::to_string(round);
    const fs::path folder = meeting(id, "Twice" + std::to_string(round) + "_2025-01-02_03-04");
    std::string answers[2];
    {
      // Each thread writes its own element, and both are joined at the closing brace, so the
      // answers are complete when they are compared.
      std::jthread first([&] { answers[0] = del(id, false); });
      std::jthread second([&] { answers[1] = del(id, false); });
    }
    const std::multiset<std::string> got(std::begin(answers), std::end(answers));
    // Whichever lost the race found no row; the winner's tombstone stays.
    EXPECT_EQ(got.count(R"({"status":"success","message":"Meeting deleted successfully"})"), 1u);
    EXPECT_EQ(rows_of(id), 0);
    // The loser's delete fails because the row is gone, but it must not clear the mark as a failed
    // row delete does, since that mark now belongs to the successful delete.
    EXPECT_TRUE(metadata_of(folder).contains("deleted_at"));
    session::owner().cells().unmark_deleted(id);  // process-wide
  }
}

TEST_F(MeetingDeleteTest, DeletesAndTransfersExcludeEachOther) {
  const fs::path folder = meeting("m1", STANDUP);
  {
    // The claim lasts until the end of this block. While it is held the delete is refused before
    // it cancels a summary or touches the row or the folder.
    auto held = session::TransferInProgressGuard::try_claim(session::TransferKind::Transfer);
    ASSERT_TRUE(held);
    EXPECT_EQ(del("m1", true), "error: \"" + std::string(DELETE_DURING_TRANSFER_REFUSAL) + "\"");
    EXPECT_TRUE(fs::exists(folder / "audio.mp4"));
    EXPECT_EQ(rows_of("m1"), 1);
    EXPECT_TRUE(cancelled_.empty());
  }
  // A claim made while a delete runs waits for it to end before it answers.
  std::atomic<bool> claimed{false};
  // Declared outside the callback so that the thread outlives it, and after claimed so that it is
  // destroyed, and thereby joined, before the flag it writes.
  std::jthread claimer;
  install_summary_canceller([&](const std::string&) {
    claimer = std::jthread([&] {
      auto claim = session::TransferInProgressGuard::try_claim(session::TransferKind::Transfer);
      claimed = claim.has_value();
    });
    // Gives the other thread time to reach its claim. If the claim did not wait for the running
    // delete, claimed would normally be true by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(claimed.load());
    return false;
  });
  EXPECT_EQ(del("m1", true), R"({"status":"success","message":"Meeting deleted successfully"})");
  // The claim can finish only after the delete has ended, so the thread is joined before claimed
  // is read. Its claim is local to the thread's function and is released there, which is why the
  // transfer flag is clear afterwards.
  claimer.join();
  EXPECT_TRUE(claimed.load());
  EXPECT_FALSE(session::TRANSFER_IN_PROGRESS.load());
}

TEST_F(MeetingDeleteTest, AudioOnlyKeepsMeetingsAndStampsThePurgedOnes) {
  // Audio-only mode keeps the root folder, so it must work under a root with any name, including
  // Recordings, which the whole-meeting mode refuses.
  for (const char* root_name : {"corvane-recordings", "Recordings"}) {
    SCOPED_TRACE(root_name);
    // The second pass uses the same ids again, so the rows of the first have to go.
    exec("DELETE FROM transcripts");
    exec("DELETE FROM meetings");
    root_ = tmp_ / root_name;
    use_root(root_);
    const fs::path clean = meeting("m1", STANDUP);
    fs::create_directories(clean / ".checkpoints");
    write_file(clean / "transcripts.json", "{}");
    const fs::path odd = meeting("m2", REVIEW);
    // The byte fe is not valid UTF-8. A file with such a name makes the purge of m2 fail, while m1
    // must still be purged.
    write_file(odd / std::string("audio\xfe.wav"), "x");
    add_meeting("nofolder", "N", "2025-01-02T03:04:00Z");
    meeting("out", STANDUP, R"({})", tmp_ / "elsewhere");

    // m1 is the one purged and m2 the one failed. The two skipped are the meeting without a folder
    // and the one stored elsewhere; both fall under skippedOutsideRoot.
    EXPECT_EQ(delete_all({{"confirm", true}, {"mode", "audio_only"}}),
              R"({"status":"success","deletedMeetings":0,"audioPurged":1,"audioPurgeFailed":1,"skippedOutsideRoot":2,)"
              R"("wholeMeetingFailed":0,"skippedAbsent":0})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE audio_purged_at IS NOT NULL AND id = 'm1'"), 1);
    // Together with the count for m1 above, this shows that m2 got no stamp: a failed purge must
    // not be recorded as done.
    EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE audio_purged_at IS NOT NULL"), 1);
    EXPECT_FALSE(fs::exists(clean / "audio.mp4"));
    // The checkpoints go along with the audio, while the transcript file in the same folder stays.
    EXPECT_FALSE(fs::exists(clean / ".checkpoints"));
    EXPECT_TRUE(fs::exists(clean / "transcripts.json"));
    EXPECT_TRUE(fs::exists(tmp_ / "elsewhere" / STANDUP / "audio.mp4"));
    EXPECT_TRUE(cancelled_.empty());
  }
}

}  // namespace
}  // namespace corvane::api
