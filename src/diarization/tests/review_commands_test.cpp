// The speaker review as the page calls it through the command table: the speaker list and manual speakers, row
// assignment, the review commit and the tags, the review state in metadata.json and the preview clip.
#include "diarization/review_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "audio/common/speaker_labels.h"
#include "diarization/tests/review_test_support.h"
#include "util/testing/answer_schema.h"
#include "util/testing/log_capture.h"

namespace corvane::diarization {
namespace {

namespace fs = std::filesystem;
using util::OrderedJson;
using util::testing::read_file;
using util::testing::write_file;

constexpr std::string_view kFolder = "Standup_2025-01-01_09-00";
// Answers are compared as text, so key order counts as well as content.
constexpr std::string_view kNoSpeakers = R"({"hasSpeakerDiarization":false,"speakers":[]})";
// A failed call reads as `error: ` followed by the JSON of the error, hence the quotes inside the
// text.
constexpr std::string_view kDisabled = R"(error: "Speaker Diarization is disabled in Settings.")";

// Helpers shared by the tests below. They build the arguments under the key names the page sends
// and read stored columns directly, so a test can compare what a command answered with what it
// saved.
class ReviewCommandsTest : public testing::SpeakerReviewTest {
 protected:
  // Meeting "m" in a folder under the root: speakers 1 and 2 detected, 1 with three rows, 2 with one.
  void two_speakers() {
    add_meeting("m", std::string(kFolder));
    fs::create_directories(root_ / kFolder);
    add_speaker("m", {.id = 1, .key = "Speaker 1", .label = "Speaker 1", .order = 0});
    add_speaker("m", {.id = 2, .key = "Speaker 2", .label = "Speaker 2", .order = 1});
    // Speaker 1 gets 2.0 + 1.5 + 0.5 = 4.0 seconds over three rows, and speaker 2 gets 5.0 seconds
    // from one. Later totals build on these numbers.
    add_row("m", {.id = "r1", .detected = 1, .start = 0.0, .end = 2.0});
    add_row("m", {.id = "r2", .detected = 1, .start = 2.0, .end = 3.5});
    add_row("m", {.id = "r3", .detected = 1, .start = 3.5, .end = 4.0});
    add_row("m", {.id = "r4", .detected = 2, .start = 4.0, .end = 9.0});
  }

  // Every list a test reads has the shape the page reads.
  std::string speakers(const std::string& meeting = "m") {
    std::string answer = call("get_meeting_speakers", {{"meetingId", meeting}});
    // Errors are plain text and would not fit the schema, so only successful answers are checked.
    if (!answer.starts_with("error")) EXPECT_ANSWER_MATCHES_SCHEMA("get_meeting_speakers", answer);
    return answer;
  }
  std::string assigned(const std::string& row) {
    // SQL quote() turns a null into the text NULL and the number 2 into "2", so an unassigned row
    // can be told from an assigned one in a string.
    return scalar("SELECT quote(assigned_meeting_speaker_id) AS v FROM transcripts WHERE id = ?", {row});
  }
  std::string label(std::int64_t id) {
    // Reads the stored label, which can differ from the displayed name once the speaker is bound
    // to a profile.
    return scalar("SELECT placeholder_label AS v FROM meeting_speakers WHERE id = ?", {id});
  }
  std::string commit(OrderedJson changes, const std::string& meeting = "m") {
    return call("commit_meeting_speaker_changes", {{"meetingId", meeting}, {"changes", std::move(changes)}});
  }
  static OrderedJson merge(std::vector<std::int64_t> sources, std::int64_t target) {
    return {{"sourceMeetingSpeakerIds", sources}, {"targetMeetingSpeakerId", target}};
  }
  // The group key is the speaker's detected key, such as "Speaker 1". It stays the same when the
  // label is renamed, so later tags still find the speaker by it.
  static OrderedJson tag(const std::string& key, const std::string& name) {
    return {{"groupKey", key}, {"displayName", name}};
  }
  // Both fields are sent even when empty, because leaving out `merges` is refused as a bad
  // argument.
  static OrderedJson changes(OrderedJson tags, OrderedJson merges = OrderedJson::array()) {
    return {{"tags", std::move(tags)}, {"merges", std::move(merges)}};
  }
  OrderedJson state(const std::string& meeting = "m") {
    auto answer = shell_->invoke("get_speaker_review_state", {{"meetingId", meeting}});
    EXPECT_TRUE(answer) << util::to_compact(answer.error());
    if (answer) EXPECT_ANSWER_MATCHES_SCHEMA("get_speaker_review_state", *answer);
    // After a failed call the expectation has already been recorded, and a null document is
    // returned instead of reading a missing answer.
    return answer ? *answer : OrderedJson();
  }
  fs::path metadata() const { return root_ / kFolder / "metadata.json"; }
};

TEST_F(ReviewCommandsTest, TheListShowsOnlySpeakersThatOwnRows) {
  add_meeting("bare");
  EXPECT_EQ(speakers("bare"), kNoSpeakers);
  // The speaker exists now but owns no row, so the answer is the same as for a meeting without
  // speakers.
  add_speaker("bare", {.id = 9, .key = "Speaker 1", .label = "Speaker 1"});
  EXPECT_EQ(speakers("bare"), kNoSpeakers);
  EXPECT_EQ(call("get_meeting_speakers", {{"meetingId", " "}}), R"(error: "meetingId must not be empty")");

  two_speakers();
  // The capitalised text is deliberate: only the exact text "manual" is read as a manual binding,
  // and the golden list covers a stored value that differs from it.
  exec(
      "UPDATE meeting_speakers SET binding_source = 'Manual', preview_start_seconds = 4.0, "
      "preview_end_seconds = 9.0 WHERE id = 2");
  EXPECT_EQ(speakers(), testing::golden("two_speakers_list.json"));

  // An assignment takes precedence over the detected speaker. Row r4 moves to speaker 1, making 3
  // + 1 = 4 rows and 4.0 + 5.0 = 9.0 seconds, and speaker 2 is left without rows and drops out of
  // the list.
  exec("UPDATE transcripts SET assigned_meeting_speaker_id = 1 WHERE id = 'r4'");
  auto one = OrderedJson::parse(speakers());
  EXPECT_TRUE(one["hasSpeakerDiarization"].get<bool>());
  ASSERT_EQ(one["speakers"].size(), 1u);
  EXPECT_EQ(one["speakers"][0]["segmentCount"], 4);
  EXPECT_EQ(one["speakers"][0]["totalDurationSeconds"], 9.0);
}

TEST_F(ReviewCommandsTest, ABoundSpeakerIsNamedByItsProfile) {
  two_speakers();
  add_profile(5, "Dana");
  exec("UPDATE meeting_speakers SET bound_profile_id = 5 WHERE id = 1");
  auto listed = OrderedJson::parse(speakers());
  EXPECT_EQ(listed["speakers"][0]["displayName"], "Dana");
  EXPECT_EQ(listed["speakers"][0]["placeholderLabel"], "Speaker 1");
  EXPECT_EQ(listed["speakers"][0]["boundProfileId"], 5);

  // The rename shows in the list in place of the profile's earlier name, and the speaker stays
  // bound to profile 5.
  EXPECT_EQ(commit(changes({tag("Speaker 1", "Danielle")})), "null");
  listed = OrderedJson::parse(speakers());
  EXPECT_EQ(listed["speakers"][0]["displayName"], "Danielle");
  EXPECT_EQ(listed["speakers"][0]["boundProfileId"], 5);
}

TEST_F(ReviewCommandsTest, ManualSpeakersAreCreatedAndListedOnceTheyOwnARow) {
  two_speakers();
  auto created = OrderedJson::parse(call("create_meeting_speaker", {{"meetingId", "m"}, {"displayName", "  Eve "}}));
  EXPECT_ANSWER_MATCHES_SCHEMA("create_meeting_speaker", created);
  EXPECT_EQ(created["displayName"], "Eve");
  EXPECT_EQ(created["bindingSource"], "manual");
  EXPECT_EQ(created["sourceClusterKey"], nullptr);
  EXPECT_EQ(created["segmentCount"], 0);
  // Orders 0 and 1 are taken by the detected speakers, so the new one goes after them.
  EXPECT_EQ(created["displayOrder"], 2);
  EXPECT_EQ(created["previewAvailable"], false);
  const std::int64_t eve = created["meetingSpeakerId"].get<std::int64_t>();
  // Eve owns no row yet, so the list still holds the two detected speakers.
  EXPECT_EQ(OrderedJson::parse(speakers())["speakers"].size(), 2u);

  EXPECT_EQ(call("set_segment_speaker", {{"meetingId", "m"}, {"transcriptId", "r2"}, {"meetingSpeakerId", eve}}),
            "null");
  auto listed = OrderedJson::parse(speakers());
  ASSERT_EQ(listed["speakers"].size(), 3u);
  EXPECT_EQ(listed["speakers"][2]["displayName"], "Eve");
  EXPECT_EQ(listed["speakers"][2]["segmentCount"], 1);
  // Row r2 runs from 2.0 to 3.5, and that length now counts for Eve.
  EXPECT_EQ(listed["speakers"][2]["totalDurationSeconds"], 1.5);

  add_meeting("fresh");
  EXPECT_EQ(OrderedJson::parse(
                call("create_meeting_speaker", {{"meetingId", "fresh"}, {"displayName", "A"}}))["displayOrder"],
            0);
  // With A at 0 and these three at 1 to 3, the next speaker gets 4. None of them owns a row, so
  // speakers missing from the list still take up a place in the order.
  for (int order : {1, 2, 3}) add_speaker("fresh", {.id = 100 + order, .label = "x", .order = order});
  EXPECT_EQ(OrderedJson::parse(
                call("create_meeting_speaker", {{"meetingId", "fresh"}, {"displayName", "B"}}))["displayOrder"],
            4);
}

TEST_F(ReviewCommandsTest, ManualSpeakerNamesAreCheckedAndTheSwitchComesFirst) {
  add_meeting("m");
  std::string cjk;
  // The character takes three bytes in UTF-8, so this name has 100 characters in 300 bytes. Its
  // acceptance shows that the limit counts characters.
  for (int i = 0; i < 100; ++i) cjk += "名";
  EXPECT_EQ(
      OrderedJson::parse(call("create_meeting_speaker", {{"meetingId", "m"}, {"displayName", cjk}}))["displayName"],
      cjk);
  EXPECT_EQ(call("create_meeting_speaker", {{"meetingId", "m"}, {"displayName", std::string(101, 'a')}}),
            R"x(error: "display name too long (max 100 characters)")x");
  EXPECT_EQ(call("create_meeting_speaker", {{"meetingId", "m"}, {"displayName", " \t "}}),
            R"(error: "display name cannot be empty")");
  EXPECT_EQ(call("create_meeting_speaker", {{"meetingId", ""}, {"displayName", "A"}}),
            R"(error: "meetingId must not be empty")");

  set_switch(false);
  // Both arguments are invalid on purpose: if they were checked before the switch, the answer
  // would be about the meeting id.
  EXPECT_EQ(call("create_meeting_speaker", {{"meetingId", ""}, {"displayName", ""}}), kDisabled);
  // The one stored speaker is the 100-character name; the refused calls added nothing.
  EXPECT_EQ(scalar("SELECT COUNT(*) || '' AS v FROM meeting_speakers"), "1");
}

TEST_F(ReviewCommandsTest, RowsAreAssignedOnlyToTheirMeetingsSpeakers) {
  two_speakers();
  add_meeting("other");
  add_speaker("other", {.id = 50, .key = "Speaker 1", .label = "Speaker 1"});
  // The speaker is passed as JSON so that a null can be sent, which clears the assignment.
  auto assign = [this](const std::string& row, OrderedJson speaker) {
    return call("set_segment_speaker", {{"meetingId", "m"}, {"transcriptId", row}, {"meetingSpeakerId", speaker}});
  };
  // Speaker 50 exists, but in another meeting. The refusal also leaves the row as it was.
  EXPECT_EQ(assign("r1", 50), R"(error: "speaker does not belong to this meeting")");
  EXPECT_EQ(assigned("r1"), "NULL");
  EXPECT_EQ(assign("r1", 2), "null");
  EXPECT_EQ(assigned("r1"), "2");
  EXPECT_EQ(assign("r1", nullptr), "null");
  EXPECT_EQ(assigned("r1"), "NULL");
  EXPECT_EQ(call("set_segment_speaker", {{"meetingId", "m"}, {"transcriptId", "r1"}, {"meetingSpeakerId", 2}}), "null");
  // Leaving the speaker out works like sending null. The call before it assigns speaker 2 so that
  // there is something to clear.
  EXPECT_EQ(call("set_segment_speaker", {{"meetingId", "m"}, {"transcriptId", "r1"}}), "null");
  EXPECT_EQ(assigned("r1"), "NULL");
  // A row split since the page last looked is gone under its old id: saying so, not pretending it was assigned.
  EXPECT_EQ(assign("r9", 2), R"(error: "transcript r9 not found in meeting m")");

  set_switch(false);
  EXPECT_EQ(assign("r1", 2), kDisabled);
  EXPECT_EQ(assign("r1", nullptr), kDisabled);
  // The empty meeting id is reported here although the switch is off. Creating a speaker checks in
  // the opposite order.
  EXPECT_EQ(call("set_segment_speaker", {{"meetingId", " "}, {"transcriptId", "r1"}}),
            R"(error: "meetingId must not be empty")");
}

TEST_F(ReviewCommandsTest, ACommitIsAllOrNothingAndAnswersCodes) {
  two_speakers();
  add_speaker("m", {.id = 3, .key = "Speaker 3", .label = "Speaker 3", .order = 2});
  add_speaker("m", {.id = 4, .key = "Speaker 4", .label = "Speaker 4", .order = 3});
  // Speaker 6 has no detected key, which marks it as made by a person, and owns r6 through an
  // assignment. Speaker 4 has a key but no row. Each fails a merge below for its own reason.
  add_speaker("m", {.id = 6, .label = "Manual", .order = 4});
  add_row("m", {.id = "r5", .detected = 3});
  add_row("m", {.id = "r6", .assigned = 6});
  constexpr std::string_view kValidation = R"(error: {"code":"validation"})";

  EXPECT_EQ(commit(changes(OrderedJson::array())), "null");
  // The changes may also come as an array, with the tags first and the merges second.
  EXPECT_EQ(commit(OrderedJson::array({OrderedJson::array(), OrderedJson::array()})), "null");
  EXPECT_EQ(commit(changes(OrderedJson::array()), "  "), kValidation);
  // Speaker 2 would be the target of one merge and the source of the next, and such a chain is
  // refused.
  EXPECT_EQ(commit(changes(OrderedJson::array(), {merge({1}, 2), merge({2}, 3)})), kValidation);
  EXPECT_EQ(commit(changes(OrderedJson::array(), {merge({1}, 4)})), kValidation);  // the target owns no row
  EXPECT_EQ(commit(changes(OrderedJson::array(), {merge({6}, 1)})), kValidation);  // made by a person
  EXPECT_EQ(commit(changes(OrderedJson::array(), {merge({1}, 6)})), kValidation);
  // A refused rename with a valid merge beside it changes nothing.
  EXPECT_EQ(commit(changes({tag("Speaker 1", "Bob"), tag("Speaker 2", " bob")}, {merge({3}, 1)})), kValidation);
  // " bob" equals "Bob" once spaces are trimmed and case is ignored, so the two tags clash. The
  // merge of speaker 3 would have been accepted alone, yet r5 stays unassigned because nothing is
  // saved in part.
  EXPECT_EQ(label(1), "Speaker 1");
  EXPECT_EQ(assigned("r5"), "NULL");

  // Speaker 3 is renamed and merged away in the same commit. Both take effect: its label becomes
  // Cy, and its row r5 goes to speaker 2.
  EXPECT_EQ(commit(changes({tag("Speaker 1", "Bob"), tag("Speaker 3", "Cy")}, {merge({3}, 2)})), "null");
  EXPECT_EQ(label(1), "Bob");
  EXPECT_EQ(label(3), "Cy");
  EXPECT_EQ(assigned("r5"), "2");
  // The lenient tags do not check names against each other; the next commit, even an empty one, refuses the clash.
  EXPECT_EQ(call("apply_meeting_speaker_tags", {{"meetingId", "m"}, {"tags", {tag("Speaker 2", "bob")}}}), "null");
  EXPECT_EQ(commit(changes(OrderedJson::array())), kValidation);

  // A missing field fails while the arguments are being read, so the answer is a text naming the
  // field and not one of the commit's codes.
  EXPECT_EQ(call("commit_meeting_speaker_changes", {{"meetingId", "m"}, {"changes", {{"tags", OrderedJson::array()}}}}),
            "error: \"invalid args `changes` for command `commit_meeting_speaker_changes`: missing field `merges`\"");
}

TEST_F(ReviewCommandsTest, ADatabaseFailureIsThePersistenceCode) {
  two_speakers();
  util::testing::LogCapture logs;
  // Moving the table away makes the SQL itself fail. The page gets only the code, while the cause
  // goes to the log.
  exec("ALTER TABLE meeting_speakers RENAME TO meeting_speakers_away");
  EXPECT_EQ(commit(changes({tag("Speaker 1", "Ann")})), R"(error: {"code":"persistence"})");
  EXPECT_TRUE(logs.any_starting_with(util::LogLevel::Error, "failed to save meeting speaker changes: "));
}

class RosterUpdatingTest : public ReviewCommandsTest {
 protected:
  // The callback goes through `this` and reads the jobs when it is called, so a test can replace
  // them between two commits without building the shell again.
  ReviewCommandDeps deps() override {
    return {.job_table = [this](shell::Shell&) { return jobs_; }};
  }
  std::vector<JobTableEntry> jobs_;
};

TEST_F(RosterUpdatingTest, AQueuedRetranscriptionHoldsTheCommitBack) {
  two_speakers();
  const auto rename = changes({tag("Speaker 1", "Ann")});
  // None of these holds the commit back: the first is another kind of job, the second belongs to
  // another meeting, and the third has already failed.
  jobs_ = {{JobKind::Diarization, "m", JobState::Running},
           {JobKind::Retranscription, "other", JobState::Queued},
           {JobKind::Retranscription, "m", JobState::Failed}};
  EXPECT_EQ(commit(rename), "null");
  // A retranscription of the same meeting blocks the commit in each of these states, even while
  // paused or being cancelled.
  for (auto state : {JobState::Queued, JobState::Running, JobState::Pausing, JobState::Paused, JobState::Resuming,
                     JobState::Cancelling}) {
    jobs_ = {{JobKind::Retranscription, "m", state}};
    EXPECT_EQ(commit(changes({tag("Speaker 1", "Zed")})), R"(error: {"code":"roster_updating"})");
  }
  EXPECT_EQ(label(1), "Ann");
}

TEST_F(ReviewCommandsTest, TagsRenameKnownGroupsOneByOne) {
  two_speakers();
  auto tags = [this](OrderedJson list, OrderedJson at_start = nullptr) {
    return call("apply_meeting_speaker_tags",
                {{"meetingId", "m"}, {"tags", std::move(list)}, {"recordingStartDiarization", at_start}});
  };
  // An unknown group key is skipped without an error, and the tag after it is still applied, with
  // its spaces trimmed.
  EXPECT_EQ(tags({tag("Speaker 9", "Nobody"), tag("Speaker 2", " Bea ")}), "null");
  EXPECT_EQ(label(2), "Bea");
  // Tags are saved one after another, so Al is kept although the next tag is refused. A commit
  // would have dropped both.
  EXPECT_EQ(tags({tag("Speaker 1", "Al"), tag("Speaker 2", "  ")}), R"(error: "display name cannot be empty")");
  EXPECT_EQ(label(1), "Al");
  EXPECT_EQ(label(2), "Bea");

  set_switch(false);
  EXPECT_EQ(tags({tag("Speaker 1", "Cal")}), kDisabled);
  // Tags flagged as coming from a recording that started with diarization on are accepted even
  // when the switch is off now.
  EXPECT_EQ(tags({tag("Speaker 1", "Cal")}, true), "null");
  EXPECT_EQ(label(1), "Cal");
}

TEST_F(ReviewCommandsTest, MarkingStoresTheKeyUntilTheRosterChanges) {
  add_meeting("none");
  // This meeting has no folder, but without speakers it still gets an answer. Once a speaker owns
  // a row, a missing folder is an error, as the "loose" meeting in a later test shows.
  EXPECT_EQ(util::to_compact(state("none")), R"({"reviewKey":null,"reviewed":false,"speakerCount":0})");

  two_speakers();
  write_file(metadata(), R"({"meeting_id":"m","version":"1.0","title":"Standup","duration":12.5})");
  auto first = state();
  EXPECT_FALSE(first["reviewed"].get<bool>());
  EXPECT_EQ(first["speakerCount"], 2);
  const std::string key = first["reviewKey"].get<std::string>();
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(call("mark_speaker_reviewed", {{"meetingId", "m"}, {"reviewKey", key}}), "null");
  // The review counts as done while the stored key equals the one computed from the current
  // roster.
  EXPECT_TRUE(state()["reviewed"].get<bool>());
  // The existing fields survive the update, and the file is written back with its keys in
  // alphabetical order.
  EXPECT_EQ(
      read_file(metadata()),
      "{\n  \"duration\": 12.5,\n  \"meeting_id\": \"m\",\n  \"speaker_diarization\": {\n    \"reviewed_key\": \"" +
          key + "\"\n  },\n  \"title\": \"Standup\",\n  \"version\": \"1.0\"\n}");

  // A rename to the very same name is still a change of the roster the user confirmed.
  EXPECT_EQ(call("apply_meeting_speaker_tags", {{"meetingId", "m"}, {"tags", {tag("Speaker 1", "Speaker 1")}}}),
            "null");
  auto renamed = state();
  EXPECT_FALSE(renamed["reviewed"].get<bool>());
  EXPECT_NE(renamed["reviewKey"], key);
  // Moving every row of a speaker away takes it off the roster.
  exec("UPDATE transcripts SET assigned_meeting_speaker_id = 1 WHERE id = 'r4'");
  // r4 was the only row of speaker 2, so just one speaker is left to count.
  EXPECT_EQ(state()["speakerCount"], 1);

  EXPECT_EQ(call("mark_speaker_reviewed", {{"meetingId", "m"}, {"reviewKey", "  "}}),
            R"(error: "review_key cannot be empty")");
}

TEST_F(ReviewCommandsTest, MarkingCreatesAMissingFileAndRefusesToOverwriteAForeignShape) {
  two_speakers();
  // The missing file is created with the meeting id and a version. The key keeps its spaces,
  // although a key made only of spaces is refused.
  EXPECT_EQ(call("mark_speaker_reviewed", {{"meetingId", "m"}, {"reviewKey", " k "}}), "null");
  EXPECT_EQ(read_file(metadata()),
            "{\n  \"meeting_id\": \"m\",\n  \"speaker_diarization\": {\n    \"reviewed_key\": \" k \"\n  },\n"
            "  \"version\": \"1.0\"\n}");

  // Valid JSON, but the section is a string where an object is needed. Writing the key would
  // destroy it, so the command refuses and the file keeps its exact bytes.
  const std::string foreign = R"({"speaker_diarization":"done","version":"1.0"})";
  write_file(metadata(), foreign);
  EXPECT_EQ(call("mark_speaker_reviewed", {{"meetingId", "m"}, {"reviewKey", "k"}}),
            R"(error: "metadata.json speaker_diarization is not an object")");
  EXPECT_EQ(read_file(metadata()), foreign);
  // Reading is more lenient than writing: the odd section simply counts as not reviewed.
  EXPECT_FALSE(state()["reviewed"].get<bool>());
  write_file(metadata(), "[1]");
  EXPECT_EQ(call("mark_speaker_reviewed", {{"meetingId", "m"}, {"reviewKey", "k"}}),
            R"(error: "metadata.json root is not an object")");
  write_file(metadata(), "{");
  EXPECT_TRUE(call("mark_speaker_reviewed", {{"meetingId", "m"}, {"reviewKey", "k"}})
                  .starts_with(R"(error: "failed to parse metadata.json: )"));

  add_meeting("loose");
  add_speaker("loose", {.id = 70, .key = "Speaker 1", .label = "Speaker 1"});
  // The speaker needs a row here, since a meeting with an empty roster is answered without looking
  // for its folder.
  add_row("loose", {.id = "l1", .detected = 70});
  EXPECT_EQ(call("get_speaker_review_state", {{"meetingId", "loose"}}), R"(error: "meeting loose has no folder_path")");
  // Writes stay under the recordings root.
  exec("UPDATE meetings SET folder_path = ? WHERE id = 'loose'", {(tmp_ / "elsewhere").string()});
  // The folder really exists, so the refusal below is due to its location and not to a missing
  // directory.
  fs::create_directories(tmp_ / "elsewhere");
  EXPECT_EQ(call("mark_speaker_reviewed", {{"meetingId", "loose"}, {"reviewKey", "k"}}),
            R"(error: "meeting loose folder_path lies outside the recordings root")");
  EXPECT_FALSE(fs::exists(tmp_ / "elsewhere" / "metadata.json"));
}

TEST_F(ReviewCommandsTest, MarksRacingLabelSavesLoseNeither) {
  two_speakers();
  constexpr int kRounds = 40;
  // Both threads rewrite the same metadata.json, each changing its own field. If one read the file
  // before the other's write and saved after it, that write would be lost.
  std::thread labels([this] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(
          audio::common::save_meeting_speaker_labels(pool(), root_, "m", "Host " + std::to_string(i), std::nullopt));
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(call("mark_speaker_reviewed", {{"meetingId", "m"}, {"reviewKey", "key " + std::to_string(i)}}), "null");
  }
  labels.join();
  // Reading waits for the join, so both writers have finished and the last round, number 39, must
  // be present in both fields.
  auto doc = OrderedJson::parse(read_file(metadata()));
  EXPECT_EQ(doc["host_label"], "Host " + std::to_string(kRounds - 1));
  EXPECT_EQ(doc["speaker_diarization"]["reviewed_key"], "key " + std::to_string(kRounds - 1));
}

TEST_F(ReviewCommandsTest, ThePreviewClipNamesTheAudioAndGrantsIt) {
  add_meeting("nofolder");
  // The speaker is looked up before the folder, so a meeting with neither reports the missing
  // cluster.
  EXPECT_EQ(call("get_speaker_group_preview_clip", {{"meetingId", "nofolder"}, {"clusterKey", "Speaker 1"}}),
            R"(error: "cluster Speaker 1 not found for meeting nofolder")");
  two_speakers();
  add_speaker("m", {.id = 3, .label = "Manual", .order = 2});
  exec("UPDATE meeting_speakers SET preview_start_seconds = 4.0, preview_end_seconds = 9.0 WHERE id = 2");
  auto clip = [this](const std::string& key) {
    return call("get_speaker_group_preview_clip", {{"meetingId", "m"}, {"clusterKey", key}});
  };
  // Keys are matched exactly, including case.
  EXPECT_EQ(clip("speaker 2"), R"(error: "cluster speaker 2 not found for meeting m")");
  // A manual speaker has no key, and its label is not accepted in place of one.
  EXPECT_EQ(clip("Manual"), R"(error: "cluster Manual not found for meeting m")");
  EXPECT_TRUE(clip("Speaker 2").starts_with(R"(error: "recording audio not found: no meeting audio file found in )"));

  const fs::path audio = root_ / kFolder / "audio.mp4";
  // The command only locates the file and does not decode it, so arbitrary bytes are enough.
  write_file(audio, "not really audio");
  const std::string expected = R"({"audioPath":")" + audio.string() + R"(","startSeconds":4.0,"endSeconds":9.0})";
  EXPECT_EQ(clip("Speaker 2"), expected);
  EXPECT_ANSWER_MATCHES_SCHEMA("get_speaker_group_preview_clip", expected);
  // Asking again gives the same answer, although the file has already been granted to the page.
  EXPECT_EQ(clip("Speaker 2"), expected);
  EXPECT_TRUE(shell_->asset_scope().allows(audio));
  EXPECT_EQ(clip("Speaker 1"), R"(error: "no preview window available for cluster Speaker 1")");
  // A stored window plays while diarization is off.
  set_switch(false);
  EXPECT_EQ(clip("Speaker 2"), expected);
  EXPECT_EQ(call("get_speaker_group_preview_clip", {{"meetingId", ""}, {"clusterKey", "Speaker 2"}}),
            R"(error: "meetingId must not be empty")");
}

TEST_F(ReviewCommandsTest, ARefusedGrantStillAnswersTheClip) {
  // This folder lies outside the recordings root, so the audio cannot be added to the asset scope.
  // The failure is logged as a warning and the clip is still answered, unlike marking a review,
  // which refuses such a folder.
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  write_file(outside / "audio.wav", "x");
  add_meeting("o", outside.string());
  add_speaker("o", {.id = 1, .key = "Speaker 1", .label = "Speaker 1", .preview_start = 1.0, .preview_end = 2.0});
  util::testing::LogCapture logs;
  EXPECT_EQ(call("get_speaker_group_preview_clip", {{"meetingId", "o"}, {"clusterKey", "Speaker 1"}}),
            R"({"audioPath":")" + (outside / "audio.wav").string() + R"(","startSeconds":1.0,"endSeconds":2.0})");
  EXPECT_TRUE(logs.any_starting_with(util::LogLevel::Warn, "preview clip: failed to add "));
  EXPECT_FALSE(shell_->asset_scope().allows(outside / "audio.wav"));
}

}  // namespace
}  // namespace corvane::diarization
