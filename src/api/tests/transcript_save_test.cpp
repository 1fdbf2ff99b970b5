// The interface's transcript save through the command table: the live-session refusal, which folder the save
// reads and stores, the segment reader's refusals, the reply, and the re-attribution that follows every save.
#include "api/transcript_save.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/tests/api_test_support.h"
#include "api/transcript_commands.h"
#include "audio/recording/transcript_files.h"
#include "audio/session/session_owner.h"
#include "config/recording_preferences.h"
#include "database/meetings_repository.h"
#include "finalize/folder_reading.h"
#include "util/testing/log_capture.h"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
using util::OrderedJson;
using util::testing::LogCapture;

// The log target the captures are filtered by, so lines logged under other targets do not enter
// the counts.
constexpr std::string_view TARGET = "corvane::api::api";

OrderedJson segment(int sequence, std::string text = "") {
  if (text.empty()) text = "line " + std::to_string(sequence);
  return OrderedJson{{"id", "s" + std::to_string(sequence)},
                     {"text", text},
                     {"timestamp", "2025-03-04T09:15:00Z"},
                     {"audio_start_time", sequence * 2.0},
                     {"audio_end_time", sequence * 2.0 + 1.5},
                     {"sequence_id", sequence}};
}

// Both ends are included: `segments(1, 12)` holds twelve, and a `first` above `last` gives an
// empty list.
OrderedJson segments(int first, int last) {
  OrderedJson list = OrderedJson::array();
  for (int i = first; i <= last; ++i) list.push_back(segment(i));
  return list;
}

// Replaces the outside conditions of a save with members the tests set: which meetings are live,
// which were deleted and what the re-attribution answers. Each re-attribution call is recorded
// with its folder, so a test can tell whether the save reached that step and which folder it
// settled on.
class TranscriptSaveTest : public testing::MeetingsApiTest {
 protected:
  struct Reattributed {
    std::string meeting_id;
    fs::path folder;
  };

  std::vector<shell::CommandEntry> extra_commands() override {
    TranscriptSaveDeps deps;
    // The callbacks read the members at the time of the call, so a test can change `held_` or
    // `deleted_` between two saves.
    deps.live = [this](std::string_view id) { return held_.contains(std::string(id)); };
    deps.reattribute = [this](const std::string& id, const fs::path& folder) -> util::Result<std::int64_t> {
      // Recorded before the answer is returned, so a call that is made to fail counts too.
      reattributed_.push_back({id, folder});
      return reattribute_answer_;
    };
    deps.env.was_deleted = [this](const std::string& id) { return deleted_.contains(id); };
    deps.env.pause = [](std::chrono::milliseconds) {};
    return transcript_commands(std::move(deps));
  }

  void SetUp() override {
    MeetingsApiTest::SetUp();
    root_ = tmp_ / "rec";
    fs::create_directories(root_);
    auto set = config::set_recordings_root(shell_->stores(), root_);
    ASSERT_TRUE(set) << set.error();
  }

  std::string save(const std::string& id, OrderedJson transcripts, std::optional<std::string> folder = std::nullopt,
                   std::string title = "Weekly sync") {
    OrderedJson args{{"meetingId", id}, {"meetingTitle", title}, {"transcripts", std::move(transcripts)}};
    // Without a folder the key is left out altogether, which is a different request from sending a
    // blank one.
    if (folder) args["folderPath"] = *folder;
    return call("api_save_transcript", std::move(args));
  }

  // A meeting folder holding `transcripts.json` with the segments of sequence ids first..last.
  fs::path folder_with(const fs::path& folder, int first, int last) {
    // Returns the folder so it can be created and named in one statement. The segments pass
    // through the database's JSON reader, which gives the writer its records.
    fs::create_directories(folder);
    auto read = database::transcript_segments_from_json(segments(first, last));
    EXPECT_TRUE(read) << read.error();
    EXPECT_TRUE(audio::recording::transcripts_json::write(folder, *read));
    return folder;
  }

  // A meeting that does not exist gives an empty list, just as one without rows does;
  // `meeting_count` tells the two apart. Only a failed read is reported as a failure.
  std::vector<std::string> row_texts(const std::string& id) {
    auto details = database::MeetingsRepository::get_meeting(pool(), id);
    EXPECT_TRUE(details) << details.error();
    std::vector<std::string> out;
    if (details && *details) {
      for (const auto& t : (*details)->transcripts) out.push_back(t.text);
    }
    return out;
  }

  // An empty answer stands for no stored folder and also for a failed lookup, but the second fails
  // the test as well.
  std::optional<std::string> stored_folder(const std::string& id) {
    auto folder = database::MeetingsRepository::get_meeting_folder_path(pool(), id);
    EXPECT_TRUE(folder) << folder.error();
    return folder ? *folder : std::nullopt;
  }

  std::size_t meeting_count() {
    auto all = database::MeetingsRepository::get_meetings(pool());
    EXPECT_TRUE(all) << all.error();
    return all ? all->size() : 0;
  }

  // The reply is compared as text, so the order of its keys matters too.
  static std::string success(const std::string& id) {
    return R"({"status":"success","message":"Transcript saved successfully","meeting_id":")" + id + "\"}";
  }

  fs::path root_;
  std::set<std::string> held_;
  std::set<std::string> deleted_;
  std::vector<Reattributed> reattributed_;
  // Zero is the answer of a re-attribution that had nothing to write; tests set another count or
  // an error.
  util::Result<std::int64_t> reattribute_answer_ = 0;
};

TEST(RefuseLiveMeetingSave, RefusesTheHeldMeetingInEveryHoldingPhaseOnly) {
  using namespace audio::session;
  using namespace std::chrono_literals;
  const Instant t0 = Instant(std::chrono::hours(1));
  Instant now = t0;
  SessionOwner owner(false, t0);
  // The id is minted before the session starts, so the first check shows that an idle owner does
  // not hold it merely for having minted it.
  const std::string m1 = owner.cells().mint_meeting_id(1000);
  // Captures `now` by reference, so moving the clock alone changes the answer, with no further
  // command submitted. The Settling checks depend on this.
  const LiveSessionTest live = [&](std::string_view id) { return finalize::live_session_holds(owner, id, now); };
  auto refused = [&](const std::string& id) {
    auto r = refuse_live_meeting_save(id, live);
    if (r) return std::string("saved");
    return r.error();
  };
  LogCapture logs;
  EXPECT_EQ(refused(m1), "saved");  // Idle
  owner.submit(command::Start{StartRequest{.session_key = "k"}}, t0);
  EXPECT_EQ(refused(m1), "refused: meeting is recording");  // Starting
  // Only the held id is refused; another meeting can be saved during the recording.
  EXPECT_EQ(refused("m2"), "saved");
  owner.submit(command::StartSucceeded{}, t0);
  EXPECT_EQ(refused(m1), "refused: meeting is recording");  // Recording
  owner.submit(command::Stop{}, t0);
  EXPECT_EQ(refused(m1), "refused: meeting is recording");  // Stopping
  owner.submit(command::CaptureReleased{}, t0);
  owner.submit(command::StopFinished{}, t0);
  // The two times lie on either side of the settling deadline: one second after the stop the
  // meeting is still held, one hour after it is free.
  now = t0 + 1s;
  EXPECT_EQ(refused(m1), "refused: meeting is recording");  // Settling before its deadline
  now = t0 + 1h;
  EXPECT_EQ(refused(m1), "saved");  // the deadline passed: Idle
  // One line per refusal: Starting, Recording, Stopping and Settling make four. The saves let
  // through, while idle and for "m2", log none.
  EXPECT_EQ(logs.count_from(TARGET, "api_save_transcript refused for " + m1 + ": the live session is recording it"),
            4u);

  SessionOwner poisoned(false, t0);
  const std::string held = poisoned.cells().mint_meeting_id(2000);
  poisoned.submit(command::Start{StartRequest{.session_key = "k"}}, t0);
  // The throwing reducer goes in after Start, so the owner already holds the meeting when it
  // breaks. The next command then leaves it Poisoned, and the meeting must stay refused because
  // the session can no longer report that it ended.
  poisoned.set_reducer_for_test([](const State&, const Command&, Instant) -> Transition {
    throw std::runtime_error("boom");
  });
  poisoned.submit(command::StartSucceeded{}, t0);
  ASSERT_EQ(poisoned.phase_at(t0), PhaseCode::Poisoned);
  EXPECT_FALSE(refuse_live_meeting_save(held, [&](std::string_view id) {
    return finalize::live_session_holds(poisoned, id, t0);
  }));
}

TEST_F(TranscriptSaveTest, ARefusedSaveWritesNothingAndOtherMeetingsSave) {
  held_ = {"m1"};
  EXPECT_EQ(save("m1", segments(1, 2)), R"(error: "refused: meeting is recording")");
  // The refusal comes before anything else: no meeting row is created and the re-attribution is
  // not reached.
  EXPECT_EQ(meeting_count(), 0u);
  EXPECT_TRUE(reattributed_.empty());
  EXPECT_EQ(save("m2", segments(1, 2)), success("m2"));
  // The same save passes once the meeting is no longer held, so the refusal leaves nothing behind
  // that blocks it.
  held_.clear();
  EXPECT_EQ(save("m1", segments(1, 2)), success("m1"));
  EXPECT_EQ(row_texts("m1"), (std::vector<std::string>{"line 1", "line 2"}));
}

TEST_F(TranscriptSaveTest, ABlankOrUnusableFolderPathFallsBackToTheStoredFolderAndItsTranscriptFile) {
  const fs::path outside = tmp_ / "elsewhere" / "Meeting B";
  // Holds twelve lines like the meeting's own folder, so the row count alone could not show which
  // file was read. The stored folder and the one given to the re-attribution do.
  folder_with(outside, 1, 12);
  // The page's folder is ignored unless it is absolute and inside the root (or the meeting's own): the stored
  // folder is read instead, and its lines the page lacks are added.
  for (const std::string& given : std::vector<std::string>{"   ", "x/y", outside.string()}) {
    SCOPED_TRACE(given);
    // The count before each pass gives the ids "m-0", "m-1" and "m-2". The id doubles as the
    // folder name, so the stored relative path is the id itself.
    const std::string id = "m-" + std::to_string(meeting_count());
    folder_with(root_ / id, 1, 12);
    add_meeting(id, "Sync", "2025-03-04T09:00:00Z", id);
    // Cleared in each pass, so the size checked below is that of one save.
    reattributed_.clear();
    LogCapture logs;
    EXPECT_EQ(save(id, segments(1, 10), given), success(id));
    EXPECT_EQ(row_texts(id).size(), 12u);
    EXPECT_EQ(stored_folder(id), id);
    ASSERT_EQ(reattributed_.size(), 1u);
    EXPECT_EQ(reattributed_[0].meeting_id, id);
    // The row keeps the relative form, but the re-attribution receives the full path.
    EXPECT_EQ(reattributed_[0].folder, root_ / id);
    EXPECT_EQ(logs.count_from(TARGET, "[REATTRIBUTE] folder_path recovered from meetings table for " + id), 1u);
    // A blank value counts as no folder and passes without a message. The relative path and the
    // one outside the root are each reported once.
    EXPECT_EQ(logs.count_from(TARGET, "folderPath"), given == "   " ? 0u : 1u);
  }
}

TEST_F(TranscriptSaveTest, AUsableFolderPathIsStoredInItsStoredFormAndNotMergedWithItsFile) {
  // Inside the root: stored relative to it.
  const fs::path inside = folder_with(root_ / "Meeting A", 1, 12);
  EXPECT_EQ(save("m1", segments(1, 10), inside.string()), success("m1"));
  EXPECT_EQ(stored_folder("m1"), "Meeting A");
  EXPECT_EQ(row_texts("m1").size(), 10u);  // the page named the folder: its copy stands as it is
  ASSERT_EQ(reattributed_.size(), 1u);
  EXPECT_EQ(reattributed_[0].folder, inside);

  // The meeting's own folder outside the root (a moved root, an imported meeting): kept absolute.
  const fs::path own = folder_with(tmp_ / "old-root" / "Meeting C", 1, 3);
  // The meeting's row already names this folder by its absolute path, which is what makes a path
  // outside the root acceptable for it.
  add_meeting("m3", "Old", "2025-03-04T09:00:00Z", own.string());
  // The trailing slash must not keep the path from matching the stored one, nor end up in the row.
  EXPECT_EQ(save("m3", segments(1, 2), own.string() + "/"), success("m3"));
  EXPECT_EQ(stored_folder("m3"), own.string());
  // The file has three lines and the page sends two; as in the case above, a folder named by the
  // page is not merged.
  EXPECT_EQ(row_texts("m3").size(), 2u);
  ASSERT_EQ(reattributed_.size(), 2u);
  EXPECT_EQ(reattributed_[1].folder, own);
}

// The page saves the meeting as api_get_meeting gave it, without a folder: its rows carry their sequence numbers,
// so the union with the folder's file adds only what the page lacks and never the page's own lines again.
TEST_F(TranscriptSaveTest, TheMeetingAsReadAndSavedBackKeepsOneRowPerSegment) {
  folder_with(root_ / "Meeting R", 1, 12);
  add_meeting("m1", "Sync", "2025-03-04T09:00:00Z", "Meeting R");
  // Saved without a folder, so the ten lines sent are joined with the twelve in the file. The rows
  // read back below therefore include two the page never sent.
  ASSERT_EQ(save("m1", segments(1, 10)), success("m1"));
  ASSERT_EQ(row_texts("m1").size(), 12u);

  auto read = util::parse_strict(call("api_get_meeting", {{"meetingId", "m1"}}));
  ASSERT_TRUE(read);
  OrderedJson page = (*read)["transcripts"];
  ASSERT_EQ(page.size(), 12u);
  EXPECT_EQ(page[0]["sequence_id"], 1);
  page[0]["text"] = "edited";
  EXPECT_EQ(save("m1", page), success("m1"));
  const auto texts = row_texts("m1");
  EXPECT_EQ(texts.size(), 12u);
  EXPECT_EQ(texts.front(), "edited");
  // Rows without a number (an import's) are answered without the key, as before.
  add_meeting("m2", "Imported", "2025-03-04T09:00:00Z");
  add_row("m2", {.id = "i1", .text = "imported"});
  // Searches the whole reply text, so the key must be absent, not merely null.
  EXPECT_EQ(call("api_get_meeting", {{"meetingId", "m2"}}).find("sequence_id"), std::string::npos);
}

TEST_F(TranscriptSaveTest, SegmentsThatDoNotReadRefuseTheWholeSave) {
  add_meeting("m1", "Sync", "2025-03-04T09:00:00Z");
  // An existing row shows that a refused save replaces nothing, which an empty meeting could not.
  add_row("m1", {.id = "old", .text = "kept"});
  // The bad segment comes after two good ones, so a save that wrote while it read would leave
  // those two behind.
  OrderedJson no_text = segments(1, 2);
  no_text.push_back(OrderedJson{{"id", "s3"}});
  OrderedJson numeric_id = segments(1, 1);
  numeric_id.push_back(OrderedJson{{"id", 7}, {"text", "x"}});
  LogCapture logs;
  EXPECT_EQ(save("m1", no_text),
            R"(error: "Invalid transcript data format: missing field `text`. Please check the data structure.")");
  EXPECT_EQ(save("m1", numeric_id),
            R"(error: "Invalid transcript data format: invalid type: integer `7`, expected a string. Please check )"
            R"(the data structure.")");
  // The log has the reader's bare message, without the advice that the reply adds. The count is
  // one because the second refusal has a different cause.
  EXPECT_EQ(logs.count_from(TARGET, "Failed to parse transcript segments: missing field `text`"), 1u);
  EXPECT_EQ(row_texts("m1"), std::vector<std::string>{"kept"});
  EXPECT_TRUE(reattributed_.empty());

  // An empty list is no error: finalisation keeps the stored rows.
  EXPECT_EQ(save("m1", OrderedJson::array()), success("m1"));
  EXPECT_EQ(row_texts("m1"), std::vector<std::string>{"kept"});
  // A segment without a timestamp takes the epoch sentinel.
  EXPECT_EQ(save("m1", OrderedJson::array({OrderedJson{{"id", "a"}, {"text", "t"}}})), success("m1"));
  auto details = database::MeetingsRepository::get_meeting(pool(), "m1");
  ASSERT_TRUE(details && *details);
  EXPECT_EQ((*details)->transcripts.at(0).timestamp, "1970-01-01T00:00:00Z");
}

TEST_F(TranscriptSaveTest, TheTitleIsCleanedAndABlankResultKeepsTheStoredOne) {
  // Control characters are removed, not turned into spaces, so the line break and tab vanish and
  // the two words join.
  ASSERT_EQ(save("m1", segments(1, 2), std::nullopt, "Budget\n\treview"), success("m1"));
  auto title = [&] { return database::MeetingsRepository::get_meeting_title(pool(), "m1"); };
  EXPECT_EQ(title(), util::Result<std::optional<std::string>>(std::string("Budgetreview")));
  // Only control characters: nothing is left after cleaning, so the title from the first save
  // stays.
  ASSERT_EQ(save("m1", segments(1, 2), std::nullopt, "\x07\n"), success("m1"));
  EXPECT_EQ(title(), util::Result<std::optional<std::string>>(std::string("Budgetreview")));
}

TEST_F(TranscriptSaveTest, TheReplyNamesTheIdTheRowsWentUnder) {
  // A blank id: a fresh one, answered; the stored-folder lookup fails and the save goes on without a folder.
  LogCapture logs;
  const std::string answer = save("", segments(1, 3));
  auto reply = util::parse_strict(answer);
  ASSERT_TRUE(reply) << answer;
  const std::string fresh = (*reply)["meeting_id"].get<std::string>();
  // The new id is known only from the reply, so its prefix is checked here and the rows are then
  // looked up under it.
  EXPECT_TRUE(fresh.starts_with("meeting-")) << fresh;
  EXPECT_EQ(answer, success(fresh));
  EXPECT_EQ(row_texts(fresh).size(), 3u);
  // The two spaces after "for" are intended: the blank id stands between them, because the lookup
  // still uses the id the page sent and not the fresh one.
  EXPECT_EQ(logs.count_from(TARGET, "[REATTRIBUTE] DB lookup for folder_path failed for  (encountered unexpected or "
                                    "invalid data: meeting_id cannot be empty); continuing without reattribute"),
            1u);
  EXPECT_EQ(logs.count_from(TARGET, "Successfully saved transcript and created meeting with id: " + fresh), 1u);
  // No folder anywhere: saved, and the warning says no speaker labels were put back.
  const std::string skipped =
      "[REATTRIBUTE] post-save re-attribution SKIPPED for meeting " + fresh +
      " \u2014 folder_path resolved to None via the interface argument and the meetings table. Older meeting without "
      "a stored folder. Transcripts persisted WITHOUT speaker attribution.";
  // Looks at the last warning, since the failed folder lookup comes earlier in the same save.
  EXPECT_EQ(logs.messages(util::LogLevel::Warn, TARGET).back(), skipped);
  EXPECT_TRUE(reattributed_.empty());
}

TEST_F(TranscriptSaveTest, ADeletedMeetingIsAnsweredButNotWrittenAndStillReattributed) {
  const fs::path folder = folder_with(root_ / "Meeting D", 1, 2);
  // The page gets the usual reply, yet no meeting row appears, so the save does not bring a
  // deleted meeting back.
  deleted_ = {"gone"};
  EXPECT_EQ(save("gone", segments(1, 2), folder.string()), success("gone"));
  EXPECT_EQ(meeting_count(), 0u);
  // The re-attribution still runs, with the folder the page named, as there is no row to take one
  // from.
  ASSERT_EQ(reattributed_.size(), 1u);
  EXPECT_EQ(reattributed_[0].meeting_id, "gone");
  EXPECT_EQ(reattributed_[0].folder, folder);
}

TEST_F(TranscriptSaveTest, TheReattributionsOutcomeIsOnlyLogged) {
  const fs::path folder = folder_with(root_ / "Meeting E", 1, 2);
  struct Case {
    util::Result<std::int64_t> answer;
    util::LogLevel level;
    std::string line;
  };
  // A failure is a warning, a positive count is information and zero is a debug line. The reply is
  // the same for all three, so a failed re-attribution does not make the save fail.
  const Case cases[] = {
      {util::fail("artifact unreadable"), util::LogLevel::Warn,
       "post-save re-attribution failed for meeting m1 (artifact unreadable); chips will fall back until next "
       "diarization run"},
      {3, util::LogLevel::Info, "post-save re-attribution wrote 3 transcript assignments for meeting m1"},
      {0, util::LogLevel::Debug, "post-save re-attribution no-op for meeting m1 (artifact absent or empty)"},
  };
  for (const auto& c : cases) {
    reattribute_answer_ = c.answer;
    // A new capture for each case, so a line from an earlier save cannot satisfy a later check.
    LogCapture logs;
    EXPECT_EQ(save("m1", segments(1, 2), folder.string()), success("m1"));
    const auto lines = logs.messages(c.level, TARGET);
    // Searched for anywhere in the list, as a save may log other lines at the same level.
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.line;
  }
  // Three saves of the same two segments leave two rows: each save replaces the rows instead of
  // adding to them.
  EXPECT_EQ(row_texts("m1").size(), 2u);
}

}  // namespace
}  // namespace corvane::api
