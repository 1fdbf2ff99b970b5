// The commands that change a saved meeting, through the command table: transcript text and speaker edits, the
// title, the interrupted notice and the recovery of lines the database lacks.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "api/tests/api_test_support.h"
#include "audio/common/meeting_row_query.h"
#include "config/recording_preferences.h"
#include "api/transcript_commands.h"
#include "database/meetings_repository.h"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
using util::OrderedJson;

// Each test starts from the two meetings and three transcript rows that SetUp writes, sends a
// command through call, then reads the database back with rows or meeting. An answer is therefore
// checked against what was stored, not taken on its word.
class MeetingChangesTest : public testing::MeetingsApiTest {
 protected:
  // The save dependencies are replaced so that no meeting counts as live and pauses return at
  // once. was_deleted looks into deleted_ at the time of the call, so a test can mark a meeting
  // deleted after SetUp has run.
  std::vector<shell::CommandEntry> extra_commands() override {
    TranscriptSaveDeps deps;
    deps.live = [](std::string_view) { return false; };
    deps.env.was_deleted = [this](const std::string& id) { return deleted_.contains(id); };
    deps.env.pause = [](std::chrono::milliseconds) {};
    return transcript_commands(std::move(deps));
  }

  // The base class goes first because the rows are added to the database it prepares. Row u1
  // belongs to m2, which lets a test send an edit for m1 that names another meeting's row.
  void SetUp() override {
    MeetingsApiTest::SetUp();
    add_meeting("m1", "Sync", "2025-03-04T09:00:00Z");
    add_meeting("m2", "Other", "2025-03-04T10:00:00Z");
    add_row("m1", {.id = "t1", .text = "one", .start = 0.0, .end = 2.0, .speaker = "mic"});
    add_row("m1", {.id = "t2", .text = "two", .start = 2.0, .end = 4.0, .speaker = "system"});
    add_row("m2", {.id = "u1", .text = "other", .start = 0.0, .end = 2.0, .speaker = "mic"});
  }

  std::string edit(std::string_view command, std::string meeting, OrderedJson updates) {
    return call(std::string(command), {{"meetingId", std::move(meeting)}, {"updates", std::move(updates)}});
  }

  // "id=text/speaker" of every row of the meeting, in stored order.
  std::vector<std::string> rows(const std::string& meeting) {
    // The result has two layers: a failed query fails the test, while a meeting that does not
    // exist gives an empty list without a failure. A null speaker prints as "-", so it can be told
    // from an empty text, as in "t2=/system".
    auto details = database::MeetingsRepository::get_meeting(pool(), meeting);
    EXPECT_TRUE(details) << details.error();
    std::vector<std::string> out;
    if (details && *details) {
      for (const auto& t : (*details)->transcripts) out.push_back(t.id + "=" + t.text + "/" + t.speaker.value_or("-"));
    }
    return out;
  }

  // Searches the full list and returns a copy, or nullopt for an unknown id. Most callers
  // dereference the result directly, so they must ask for a meeting that SetUp added.
  std::optional<database::MeetingModel> meeting(const std::string& id) {
    auto all = database::MeetingsRepository::get_meetings(pool());
    EXPECT_TRUE(all) << all.error();
    for (const auto& m : *all) {
      if (m.id == id) return m;
    }
    return std::nullopt;
  }

  // Ids that the save environment reports as deleted. It starts empty, so a test has to fill it
  // before the call that should see the deletion.
  std::set<std::string> deleted_;
};

TEST_F(MeetingChangesTest, TextEditsCountMatchedRowsOfTheMeetingAndKeepTheLastValue) {
  const std::string updated = edit("api_update_transcript_segments", "m1",
                                   OrderedJson::parse(R"([{"id":"t1","text":"first"},{"id":"u1","text":"not mine"},)"
                                                      R"({"id":"t1","text":"last"},{"id":"t2","text":""}])"));
  // Four edits are sent but three count: u1 is not a row of m1, t1 matches twice and t2 once.
  // Edits run in order, so t1 ends as "last", and an empty text is stored instead of being
  // skipped.
  EXPECT_EQ(updated, R"({"updated":3})");
  EXPECT_ANSWER_MATCHES_SCHEMA("api_update_transcript_segments", updated);
  EXPECT_EQ(rows("m1"), (std::vector<std::string>{"t1=last/mic", "t2=/system"}));
  EXPECT_EQ(rows("m2"), (std::vector<std::string>{"u1=other/mic"}));
}

TEST_F(MeetingChangesTest, SpeakerEditsTakeOnlyTheTwoChannelLabels) {
  const std::string updated = edit("api_update_transcript_speaker_segments", "m1",
                                   OrderedJson::parse(R"([{"id":"t1","speaker":"system"},{"id":"t2","speaker":"mic"}])"));
  EXPECT_EQ(updated, R"({"updated":2})");
  EXPECT_ANSWER_MATCHES_SCHEMA("api_update_transcript_speaker_segments", updated);
  EXPECT_EQ(rows("m1"), (std::vector<std::string>{"t1=one/system", "t2=two/mic"}));
  // The label comparison is exact: neither letter case nor a leading space is forgiven. Each batch
  // puts a valid change of t1 to mic before the bad label, so t1 still reading system afterwards
  // shows that nothing ahead of the error was applied.
  for (const std::string& bad : std::vector<std::string>{"Mic", "SYSTEM", " mic"}) {
    const OrderedJson updates = OrderedJson::array(
        {OrderedJson{{"id", "t1"}, {"speaker", "mic"}}, OrderedJson{{"id", "t2"}, {"speaker", bad}}});
    EXPECT_EQ(edit("api_update_transcript_speaker_segments", "m1", updates),
              "error: \"Invalid speaker value '" + bad + "' for transcript t2 (expected 'mic' or 'system')\"");
  }
  EXPECT_EQ(rows("m1"), (std::vector<std::string>{"t1=one/system", "t2=two/mic"}));
  // An element that does not read refuses the call before it runs.
  EXPECT_NE(edit("api_update_transcript_speaker_segments", "m1", OrderedJson::parse(R"([{"id":"t1"}])"))
                .find("missing field `speaker`"),
            std::string::npos);
}

TEST_F(MeetingChangesTest, AnEmptyBatchNeverTouchesTheDatabase) {
  // With the table renamed, a statement on transcripts would fail. An answer of 0 therefore shows
  // that an empty list returns before such a statement, and also before the unknown meeting id
  // could matter.
  exec("ALTER TABLE transcripts RENAME TO transcripts_elsewhere");
  for (auto command : {"api_update_transcript_segments", "api_update_transcript_speaker_segments"}) {
    EXPECT_EQ(edit(command, "no-such-meeting", OrderedJson::array()), R"({"updated":0})") << command;
  }
}

TEST_F(MeetingChangesTest, AFailingStatementRollsTheWholeBatchBack) {
  // AND binds tighter than OR in SQL, so the trigger refuses the text boom on any row, and any
  // update that leaves t2 with the speaker system. RAISE(ABORT) undoes just the failing statement,
  // so putting t1 back depends on the batch's own transaction.
  exec("CREATE TRIGGER refuse_boom BEFORE UPDATE ON transcripts "
       "WHEN NEW.transcript = 'boom' OR NEW.speaker = 'system' AND OLD.id = 't2' "
       "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  EXPECT_EQ(edit("api_update_transcript_segments", "m1",
                 OrderedJson::parse(R"([{"id":"t1","text":"new"},{"id":"t2","text":"boom"}])")),
            R"(error: "Failed to update transcript segments: error returned from database: (code: 1811) refused by )"
            R"(test")");
  EXPECT_EQ(edit("api_update_transcript_speaker_segments", "m1",
                 OrderedJson::parse(R"([{"id":"t1","speaker":"system"},{"id":"t2","speaker":"system"}])")),
            R"(error: "Failed to update transcript segment speakers: error returned from database: (code: 1811) )"
            R"(refused by test")");
  // Both batches changed t1 successfully before failing on t2. Without the rollback t1 would read
  // "new" or carry the speaker system here.
  EXPECT_EQ(rows("m1"), (std::vector<std::string>{"t1=one/mic", "t2=two/system"}));
}

TEST_F(MeetingChangesTest, TitlesAreCleanedAndReachTheFolder) {
  const fs::path root = tmp_ / "rec";
  fs::create_directories(root / "Sync_2025-03-04");
  // folder_path is stored relative to the recordings root, so the root has to point at rec for the
  // command to find the metadata file.
  ASSERT_TRUE(config::set_recordings_root(shell_->stores(), root));
  util::testing::write_file(root / "Sync_2025-03-04" / "metadata.json",
                            R"({"meeting_id": "m1", "meeting_name": "Sync", "status": "completed"})");
  exec("UPDATE meetings SET folder_path = 'Sync_2025-03-04' WHERE id = 'm1'");
  // Reads the file again on every call, so each case sees what the latest rename wrote.
  auto folder_name = [&] {
    return util::Json::parse(util::testing::read_file(root / "Sync_2025-03-04" / "metadata.json"))["meeting_name"];
  };

  struct Case {
    std::string sent, kept;
  };
  const std::string long_title(600, 'a');
  // An empty title is accepted and outer spaces are kept. Control characters are dropped with
  // nothing in their place: newline, tab and U+0085 (the bytes c2 85) vanish, giving
  // Q3reviewnotes. The title of 600 letters is cut to 500.
  for (const Case& c : {Case{"", ""}, Case{"  Plan  ", "  Plan  "}, Case{"Q3\nreview\tnotes\xc2\x85", "Q3reviewnotes"},
                        Case{long_title, long_title.substr(0, 500)}}) {
    EXPECT_EQ(call("api_save_meeting_title", {{"meetingId", "m1"}, {"title", c.sent}, {"authToken", "t"}}),
              R"({"message":"Meeting title saved successfully"})");
    EXPECT_EQ(meeting("m1")->title, c.kept);
    EXPECT_EQ(folder_name(), c.kept) << "the folder's metadata follows the row";
  }
  // A rename replaces the name inside the existing metadata, so unrelated fields such as status
  // must survive all four writes.
  EXPECT_EQ(util::Json::parse(util::testing::read_file(root / "Sync_2025-03-04" / "metadata.json"))["status"],
            "completed");
  // A meeting without a folder is renamed all the same.
  EXPECT_EQ(call("api_save_meeting_title", {{"meetingId", "m2"}, {"title", "Retro"}}),
            R"({"message":"Meeting title saved successfully"})");
  EXPECT_EQ(meeting("m2")->title, "Retro");
  EXPECT_EQ(call("api_save_meeting_title", {{"meetingId", "x"}, {"title", "t"}}),
            R"(error: "No meeting found with id x")");
  EXPECT_EQ(call("api_save_meeting_title", {{"meetingId", "  "}, {"title", "t"}}),
            R"(error: "Failed to update meeting: encountered unexpected or invalid data: meeting_id cannot be empty")");
}

// A folder that refuses the write (here a folder stands where the write's temporary file goes): the title is
// saved and the answer says why the folder's copy is not; the next rename that can write clears the mark.
TEST_F(MeetingChangesTest, ATitleWhoseFolderCopyFailsIsSavedAndSaysWhy) {
  const fs::path root = tmp_ / "rec";
  const fs::path folder = root / "Sync_2025-03-04";
  fs::create_directories(folder / ".metadata.json.tmp");
  ASSERT_TRUE(config::set_recordings_root(shell_->stores(), root));
  util::testing::write_file(folder / "metadata.json", R"({"meeting_id": "m1", "meeting_name": "Sync"})");
  exec("UPDATE meetings SET folder_path = 'Sync_2025-03-04' WHERE id = 'm1'");
  // The query yields a result, its rows and a nullable column value. The mark counts as set when
  // the single row's value is not null, whatever that value is.
  auto mark = [&] {
    auto marks = audio::common::query_meeting_text(pool(), "SELECT folder_copy_stale FROM meetings WHERE id = ?", "m1");
    EXPECT_TRUE(marks && marks->size() == 1);
    return marks && !marks->empty() && marks->front().has_value();
  };

  EXPECT_EQ(call("api_save_meeting_title", {{"meetingId", "m1"}, {"title", "Plan"}}),
            R"({"message":"Meeting title saved successfully",)"
            R"("folderCopyUnwritten":"Saved; the meeting folder's copy could not be written: is a directory"})");
  EXPECT_EQ(meeting("m1")->title, "Plan");
  // The failed write leaves the previous metadata whole and readable, with the old name, while the
  // row already has the new one.
  EXPECT_EQ(util::Json::parse(util::testing::read_file(folder / "metadata.json"))["meeting_name"], "Sync");
  EXPECT_TRUE(mark());

  // The obstacle is an empty directory, which fs::remove can delete; after that the temporary file
  // can be created again.
  fs::remove(folder / ".metadata.json.tmp");
  EXPECT_EQ(call("api_save_meeting_title", {{"meetingId", "m1"}, {"title", "Plan B"}}),
            R"({"message":"Meeting title saved successfully"})");
  EXPECT_EQ(util::Json::parse(util::testing::read_file(folder / "metadata.json"))["meeting_name"], "Plan B");
  EXPECT_FALSE(mark());
}

TEST_F(MeetingChangesTest, TheInterruptedNoticeIsStampedOnce) {
  EXPECT_EQ(call("api_dismiss_interrupted_notice", {{"meetingId", "m1"}}), "null");
  const auto first = meeting("m1")->interrupted_dismissed_at;
  ASSERT_TRUE(first);
  // Overwrites the stamp with an old date that the command would not produce from the clock. If
  // the second call stamped again, the change would show even when both calls fall within the same
  // instant.
  exec("UPDATE meetings SET interrupted_dismissed_at = '2020-01-01T00:00:00+00:00' WHERE id = 'm1'");
  EXPECT_EQ(call("api_dismiss_interrupted_notice", {{"meetingId", "m1"}}), "null");
  EXPECT_EQ(meeting("m1")->interrupted_dismissed_at, "2020-01-01T00:00:00+00:00");
  EXPECT_FALSE(meeting("m2")->interrupted_dismissed_at);
  EXPECT_EQ(call("api_dismiss_interrupted_notice", {{"meetingId", "x"}}), R"(error: "No meeting found with id x")");
}

TEST_F(MeetingChangesTest, RecoveryInsertsTheLinesTheRowsLackAndCountsTheUnproven) {
  auto recover = [&](const std::string& id, OrderedJson items) {
    return call("api_recover_missing_transcripts", {{"meetingId", id}, {"transcripts", std::move(items)}});
  };
  EXPECT_EQ(recover("m1", OrderedJson::array()), R"({"inserted":0,"unproven":0})");
  // Item a runs from 0.5 to 1.5, inside t1's 0.0 to 2.0, so it is covered and enters neither
  // count. Item b starts at 10.0, after the last row ends at 4.0, and is inserted. Item c has no
  // times to compare and is unproven.
  const OrderedJson items = OrderedJson::parse(
      R"([{"id":"a","text":"covered","audio_start_time":0.5,"audio_end_time":1.5},)"
      R"({"id":"b","text":"lost","audio_start_time":10.0,"audio_end_time":12.0},)"
      R"({"id":"c","text":"untimed"}])");
  const std::string recovered = recover("m1", items);
  EXPECT_EQ(recovered, R"({"inserted":1,"unproven":1})");
  EXPECT_ANSWER_MATCHES_SCHEMA("api_recover_missing_transcripts", recovered);
  const auto after = rows("m1");
  ASSERT_EQ(after.size(), 3u);
  // The new row comes last in stored order and has no speaker, because the item named none. Its id
  // is not compared, just the text and speaker.
  EXPECT_TRUE(after[2].ends_with("=lost/-")) << after[2];

  // For a deleted meeting nothing is inserted and all three items count as unproven, even b, which
  // has times and would otherwise go in.
  deleted_ = {"m2"};
  EXPECT_EQ(recover("m2", items), R"({"inserted":0,"unproven":3})");
  EXPECT_EQ(rows("m2").size(), 1u);

  // One element without text refuses the whole list before any insert, so m1 stays at three rows.
  OrderedJson no_text = items;
  no_text.push_back(OrderedJson{{"id", "d"}});
  EXPECT_EQ(recover("m1", no_text),
            R"(error: "Invalid transcript data format: missing field `text`. Please check the data structure.")");
  EXPECT_EQ(rows("m1").size(), 3u);
}

}  // namespace
}  // namespace corvane::api
