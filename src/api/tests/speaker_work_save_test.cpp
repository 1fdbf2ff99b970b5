// What a person did to a meeting's speakers, and what its diarization stored, through a transcript save as the
// page sends one: the commands of the speaker review screen, `run_diarization` on the fixture meeting with a
// stand-in engine, then `api_save_transcript` with the transcript that `api_get_meeting` gave the page, then the
// speaker list and the review state again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/tests/api_test_support.h"
#include "api/transcript_commands.h"
#include "config/recording_preferences.h"
#include "config/speaker_diarization_config.h"
#include "diarization/commands.h"
#include "diarization/review_commands.h"
#include "diarization/tests/run_test_support.h"
#include "util/testing/log_capture.h"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
using diarization::testing::FIXTURE_FOLDER;
using util::OrderedJson;

// The whole fixture meeting as one speaker.
diarize_core::DiarizationResult one_speaker_result() {
  // Index 0 ties the parts together: the name, the segment and the embedding key all use it. The
  // single segment runs from 0.0 to the fixture's full duration, so the whole recording falls to
  // one speaker.
  diarize_core::DiarizationResult r;
  const auto& f = diarization::testing::meeting_fixture();
  diarize_core::DiarizedSegment s;
  s.speaker = diarize_core::speaker_name(0);
  s.start = 0.0;
  s.end = f.duration;
  s.speaker_index = 0;
  r.segments.push_back(s);
  r.speaker_embeddings = {{0, {1.0f, 0.0f, 0.0f}}};
  r.duration = f.duration;
  r.speaker_count = 1;
  r.total_embeddings = 4;
  return r;
}

// Runs the save, review and diarization commands against one shell, so a test sees rows written by
// one command read back by the next. Everything works on the single meeting "m1", which `record`
// must have created before a command is called.
class SpeakerWorkSaveTest : public testing::MeetingsApiTest {
 protected:
  std::vector<shell::CommandEntry> extra_commands() override {
    // The save is never refused as live or skipped as deleted, and its pauses take no time. Unlike
    // the fixture in transcript_save_test.cpp, no recording `reattribute` is put in: the
    // dependency stays as TranscriptSaveDeps constructs it.
    TranscriptSaveDeps save;
    save.live = [](std::string_view) { return false; };
    save.env.was_deleted = [](const std::string&) { return false; };
    save.env.pause = [](std::chrono::milliseconds) {};
    auto entries = transcript_commands(std::move(save));
    for (auto& e : diarization::review_commands()) entries.push_back(std::move(e));
    diarization::DiarizationCommandDeps run;
    // The builder captures `this` and reads `result_` when it is invoked, not when the commands
    // are registered. That is why a test can assign `result_` between two runs and get a different
    // diarization from the same command table.
    run.engine_builder = [this](const diarization::DiarizeCoreModelPaths& paths, diarize_core::SegmentorConfig c) {
      return diarization::testing::canned_engine(result_)(paths, c);
    };
    for (auto& e : diarization::diarization_commands(std::move(run))) entries.push_back(std::move(e));
    return entries;
  }

  void SetUp() override {
    // The base set-up comes first because the lines below use `tmp_` and `shell_`. A failed ASSERT
    // in here keeps the test body from running.
    MeetingsApiTest::SetUp();
    root_ = tmp_ / "rec";
    fs::create_directories(root_);
    ASSERT_TRUE(config::set_recordings_root(shell_->stores(), root_));
    ASSERT_TRUE(config::speaker_diarization::save_speaker_diarization_config({true}));
    diarization::testing::install_fixture_models(tmp_.app_data());
  }

  // The fixture meeting "m1" recorded into `folder`, stored as `stored` (relative to the root, or absolute).
  void record(const fs::path& folder, const std::string& stored) {
    // Files first, then the rows that point at them. `folder` is where the files really are, while
    // `stored` is the text the meeting row holds, so the two may differ in form. `folder_` is
    // remembered for `save_page_copy` and the artifact checks.
    diarization::testing::write_meeting_folder(folder, "m1");
    diarization::testing::finalize_fixture_rows(pool(), "m1", folder, stored);
    folder_ = folder;
  }

  OrderedJson answer(const std::string& command, OrderedJson args) {
    // Adds the id itself, so callers pass an object with the other arguments only. A reply that is
    // not JSON, such as a command's error text, fails the test with the command's name and yields
    // a null value.
    args["meetingId"] = "m1";
    const std::string text = call(command, std::move(args));
    auto parsed = util::parse_strict(text);
    EXPECT_TRUE(parsed) << command << ": " << text;
    return parsed ? OrderedJson(std::move(*parsed)) : OrderedJson();
  }

  // Each listed speaker as "<label>:<rows>".
  std::vector<std::string> listed() {
    // Compared before and after a save, so the order of the speakers counts as well as their
    // labels and row counts. A "Speaker 1" holding three rows reads "Speaker 1:3".
    std::vector<std::string> out;
    const OrderedJson list = answer("get_meeting_speakers", OrderedJson::object());
    for (const auto& s : list["speakers"]) {
      out.push_back(s["placeholderLabel"].get<std::string>() + ":" + std::to_string(s["segmentCount"].get<int>()));
    }
    return out;
  }
  std::int64_t speaker_id(const std::string& label) {
    const OrderedJson list = answer("get_meeting_speakers", OrderedJson::object());
    for (const auto& s : list["speakers"]) {
      if (s["placeholderLabel"] == label) return s["meetingSpeakerId"].get<std::int64_t>();
    }
    // A function that returns a value cannot use a fatal assertion, so the miss is recorded as a
    // failure and 0 is returned in its place.
    ADD_FAILURE() << "no speaker " << label;
    return 0;
  }

  // The page saves back the transcript it was shown, naming the meeting's folder.
  std::string save_page_copy() {
    // Reads the transcript afresh on each call, so a second save sends what the first one left in
    // the database and not the same list again.
    OrderedJson shown = answer("api_get_meeting", OrderedJson::object())["transcripts"];
    OrderedJson args{{"meetingId", "m1"},
                     {"meetingTitle", "Diarization review"},
                     {"transcripts", std::move(shown)},
                     {"folderPath", folder_.string()}};
    return call("api_save_transcript", std::move(args));
  }

  // Collects the events gathered since the last `clear_events`, so comparing with a one-element
  // list also shows that the event was sent just once.
  std::vector<std::string> degraded_reasons() {
    std::vector<std::string> out;
    for (const auto& e : shell_->events_named("diarization-degraded")) {
      out.push_back(e.payload.at("reason").get<std::string>());
    }
    return out;
  }

  fs::path root_;
  fs::path folder_;
  // The starting result gives two listed speakers after a run; a test that needs another outcome
  // replaces it before calling `run_diarization`.
  diarize_core::DiarizationResult result_ = diarization::testing::fixture_turns_result();
};

constexpr std::string_view kSavedM1 =
    R"({"status":"success","message":"Transcript saved successfully","meeting_id":"m1"})";

TEST_F(SpeakerWorkSaveTest, AMergeAManualSpeakerAndAConfirmedRosterOutliveASave) {
  record(root_ / FIXTURE_FOLDER, std::string(FIXTURE_FOLDER));
  const OrderedJson ran = answer("run_diarization", OrderedJson::object());
  ASSERT_EQ(ran["status"], "success") << ran.dump();
  const std::vector<std::string> diarized = listed();
  ASSERT_EQ(diarized.size(), 2u);

  const std::int64_t first = speaker_id("Speaker 1");
  const std::int64_t second = speaker_id("Speaker 2");
  // Folds the second detected speaker into the first, with no tags changed.
  const OrderedJson merge{{"tags", OrderedJson::array()},
                          {"merges", OrderedJson::array({{{"sourceMeetingSpeakerIds", {second}},
                                                          {"targetMeetingSpeakerId", first}}})}};
  ASSERT_EQ(call("commit_meeting_speaker_changes", {{"meetingId", "m1"}, {"changes", merge}}), "null");
  const OrderedJson guest = answer("create_meeting_speaker", {{"displayName", "Guest"}});
  const OrderedJson shown = answer("api_get_meeting", OrderedJson::object())["transcripts"];
  // The last row goes to the guest below, so at least two are needed: with a single row the
  // detected speaker would have none left to hold.
  ASSERT_GE(shown.size(), 2u);
  ASSERT_EQ(call("set_segment_speaker", {{"meetingId", "m1"},
                                         {"transcriptId", shown.back()["id"]},
                                         {"meetingSpeakerId", guest["meetingSpeakerId"]}}),
            "null");
  // Two detected speakers, less the one merged away, plus the guest makes two again. The count
  // therefore equals that of `diarized`, and it is this labelled list, not its size, that the
  // saves are compared with.
  const std::vector<std::string> edited = listed();
  ASSERT_EQ(edited.size(), 2u) << "the merge leaves one detected speaker, the guest holds a row";
  // The key is read after the last edit, so the confirmation applies to the edited roster. The
  // saves below must leave both the key and the confirmation as they are.
  const std::string key = answer("get_speaker_review_state", OrderedJson::object())["reviewKey"];
  ASSERT_EQ(call("mark_speaker_reviewed", {{"meetingId", "m1"}, {"reviewKey", key}}), "null");

  // The second pass saves what was read back after the first, which would show a loss that only
  // appears once saved rows are saved again.
  for (int save = 0; save < 2; ++save) {
    SCOPED_TRACE(save);
    ASSERT_EQ(save_page_copy(), kSavedM1);
    EXPECT_EQ(listed(), edited);
    const OrderedJson review = answer("get_speaker_review_state", OrderedJson::object());
    EXPECT_EQ(review["reviewKey"], key);
    EXPECT_EQ(review["reviewed"], true);
  }
}

// A run whose diarization.json cannot be written answers degraded, and the labels it stored stay through the
// next save rather than being stripped, or replaced by an earlier run's artifact.
TEST_F(SpeakerWorkSaveTest, AnArtifactThatCannotBeWrittenIsDegradedAndItsLabelsSurviveTheSave) {
  enum class Block { TempNameIsAFolder, OutsideTheRoot, BesideAnEarlierRunsArtifact };
  for (Block block : {Block::TempNameIsAFolder, Block::OutsideTheRoot, Block::BesideAnEarlierRunsArtifact}) {
    SCOPED_TRACE(static_cast<int>(block));
    // Every case reuses the id "m1" and the same folder name, so rows, events and both folders are
    // cleared first. Otherwise the blocking folder or the artifact of one case would still be
    // there in the next.
    exec("DELETE FROM meetings");
    shell_->clear_events();
    fs::remove_all(root_ / FIXTURE_FOLDER);
    fs::remove_all(tmp_ / "elsewhere");
    if (block == Block::OutsideTheRoot) {
      const fs::path outside = tmp_ / "elsewhere" / FIXTURE_FOLDER;
      // Stored as an absolute path because the folder lies outside the recordings root. Nothing
      // blocks the temporary name here; the location alone has to make the artifact write fail.
      record(outside, outside.string());
    } else {
      record(root_ / FIXTURE_FOLDER, std::string(FIXTURE_FOLDER));
    }
    if (block == Block::BesideAnEarlierRunsArtifact) {
      // The earlier run finds one speaker and the later one two, so if the save went back to the
      // old artifact, the list would shrink from two speakers to one.
      result_ = one_speaker_result();
      ASSERT_EQ(answer("run_diarization", OrderedJson::object())["status"], "success");
      ASSERT_TRUE(fs::exists(folder_ / "diarization.json"));
    }
    // A directory under the temporary file's name keeps a file from being written there. It is
    // made only after the earlier run, which has to succeed in writing its artifact.
    if (block != Block::OutsideTheRoot) fs::create_directories(folder_ / ".diarization.json.tmp");
    // Needed in each pass, since the case with an earlier run has changed the result.
    result_ = diarization::testing::fixture_turns_result();

    const OrderedJson ran = answer("run_diarization", OrderedJson::object());
    EXPECT_EQ(ran["status"].get<std::string>(), "degraded");
    EXPECT_EQ(ran["reason"].get<std::string>(), "artifact_write_failed");
    EXPECT_EQ(degraded_reasons(), std::vector<std::string>{"artifact_write_failed"});
    // The labels were stored although the run answered degraded; this list is what the save must
    // keep.
    const std::vector<std::string> stored = listed();
    ASSERT_EQ(stored.size(), 2u);

    ASSERT_EQ(save_page_copy(), kSavedM1);
    EXPECT_EQ(listed(), stored);
  }
}

}  // namespace
}  // namespace corvane::api
