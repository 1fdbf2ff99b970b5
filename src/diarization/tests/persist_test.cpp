/*
 * Runs the diarization write against a migrated SQLite meeting database and checks what the
 * speaker and transcript tables hold afterwards. Most tests add rows, call the write with planned
 * speakers and row plans, and read the tables back as text with columns joined by '|' and NULL
 * spelled out. Plans name speakers by a run-local number, which the write turns into database ids,
 * so expected strings are built from ids looked up by cluster key. The last tests cover reading
 * stored rows back, the JSON of the words column and the choice of a preview window. Log lines are
 * compared as well, so their wording is part of what is held fixed.
 */
#include "diarization/service/persist.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "diarization/tests/persist_test_support.h"

namespace corvane::diarization::service {
namespace {

using database::TranscriptSegment;
using database::db_testing::RawDb;
using testing::planned;
using testing::span;
using testing::whole;
using testing::word;
using util::testing::LogCapture;

// Captured lines are picked by level and by this target, so lines logged under another target do
// not upset the exact comparisons.
constexpr std::string_view kPersistTarget = "corvane::diarization::service::persist";

// The speaker is a cluster key such as "A", matched against the key of a planned speaker and not
// against its local number.
TranscriptSegment seg(double a, double b, std::string speaker) {
  return TranscriptSegment{.audio_start_time = a, .audio_end_time = b, .speaker = std::move(speaker)};
}

// Fixes the meeting to m1, which the base fixture adds in SetUp, so that each test states just its
// speakers, plans and rows.
class Persist : public testing::MeetingDb {
 protected:
  // A successful result maps each local speaker number to its id in meeting_speakers. Without
  // segments there is nothing to take a preview window from, and without carried assignments the
  // children of a split row get none.
  util::Result<SpeakerIdMap> persist(const std::vector<PlannedMeetingSpeaker>& speakers,
                                     const std::vector<RowSplitPlan>& plans,
                                     const std::vector<TranscriptSegment>& segments = {},
                                     const CarriedAssignments& carried = {}) {
    return persist_diarization(pool_, "m1", speakers, plans, segments, carried);
  }
  // The database hands out these ids, so a test looks them up after a write has stored the key.
  // Manual speakers have a NULL key, which '=' does not match in SQL, so they cannot be found this
  // way.
  std::int64_t speaker_id(const std::string& key) {
    return count("SELECT id FROM meeting_speakers WHERE meeting_id = 'm1' AND source_cluster_key = ?", {key});
  }
};

// A speaker's identity across runs is its cluster key; the local number and the label may change
// freely. Three writes in a row show this: the first creates A and B, the second swaps their
// numbers and labels, the third drops B.
TEST_F(Persist, ARerunKeepsSpeakerIdsAndHandAssignmentsAndAVanishedKeyTakesItsAssignmentsAlong) {
  add_speaker(100, "m1", std::nullopt, "Manual person");
  // r3 and r4 appear in no plan below, so whatever speaker they show at the end comes from the
  // hand assignments alone.
  for (const char* id : {"r1", "r2", "r3", "r4"}) add_row(id, 0.0, 1.0);
  ASSERT_TRUE(persist({planned("A", 0), planned("B", 1)}, {whole("r1", 0), whole("r2", 1)}));
  const auto a = speaker_id("A");
  const auto b = speaker_id("B");
  // Each kind of assignment is present before the rerun: r3 to a speaker that stays, r4 to one
  // that vanishes later, and r2 to the manual speaker.
  exec("UPDATE transcripts SET assigned_meeting_speaker_id = ? WHERE id = 'r3'", {a});
  exec("UPDATE transcripts SET assigned_meeting_speaker_id = ? WHERE id = 'r4'", {b});
  exec("UPDATE transcripts SET assigned_meeting_speaker_id = 100 WHERE id = 'r2'");

  // The same keys again, with new labels and the roles swapped.
  auto again = persist({planned("B", 0, "Second"), planned("A", 1, "First")}, {whole("r1", 1), whole("r2", 0)});
  ASSERT_TRUE(again) << again.error();
  // Local number 0 now means B and 1 means A, so the map is crossed while the ids are those of the
  // first run.
  EXPECT_EQ(*again, (SpeakerIdMap{{0, b}, {1, a}}));
  // The new labels replace the old ones in the same rows. The manual speaker, which no plan
  // mentions, is left as it was.
  EXPECT_EQ(rows("SELECT id, source_cluster_key, placeholder_label FROM meeting_speakers ORDER BY id"),
            (std::vector<std::string>{"100|NULL|Manual person", std::to_string(a) + "|A|First",
                                      std::to_string(b) + "|B|Second"}));
  // r1 was planned with number 0 at first and with 1 now, and both times that is A. r2 keeps the
  // manual speaker 100 beside its newly written detected speaker.
  EXPECT_EQ(rows("SELECT id, detected_meeting_speaker_id, assigned_meeting_speaker_id FROM transcripts ORDER BY id"),
            (std::vector<std::string>{"r1|" + std::to_string(a) + "|NULL", "r2|" + std::to_string(b) + "|100",
                                      "r3|NULL|" + std::to_string(a), "r4|NULL|" + std::to_string(b)}));

  // B vanishes: its row goes, assignments to it are cleared, the manual speaker's stay.
  ASSERT_TRUE(persist({planned("A", 0)}, {whole("r1", 0)}));
  EXPECT_EQ(rows("SELECT id FROM meeting_speakers ORDER BY id"),
            (std::vector<std::string>{"100", std::to_string(a)}));
  // r2 is in no plan of this third run, yet its detected speaker becomes NULL because B's row is
  // gone. r4 loses its hand assignment for the same reason, while r3 still points at A.
  EXPECT_EQ(rows("SELECT id, detected_meeting_speaker_id, assigned_meeting_speaker_id FROM transcripts ORDER BY id"),
            (std::vector<std::string>{"r1|" + std::to_string(a) + "|NULL", "r2|NULL|100",
                                      "r3|NULL|" + std::to_string(a), "r4|NULL|NULL"}));
}

// A plan with several spans replaces its row by one row per span. The child id is the parent id,
// "#c" and the span's ordinal padded to four digits, so ordinal 12 gives c0012 and 12345 is
// written in full.
TEST_F(Persist, ASplitRowBecomesChildRowsWithTheParentsColumnsAndTimesFromTheirWords) {
  // This row starts with an assignment, and its children end with NULL because the call below
  // carries none.
  add_row("r1", 10.0, 20.0, "one two three", std::nullopt, 42);
  add_row("r2", 30.0, 40.0);
  add_row("r3", 50.0, 60.0);
  // The ordinals come from the plan and need not start at 0 or be consecutive. The last span of r1
  // has neither speaker, text nor words, which tests the fallback for times.
  const std::vector<RowSplitPlan> plans = {
      {"r1",
       {span(0, "one", {word("one", 11.0, 11.5)}, 0), span(1, "two", {word("two", 12.0, 12.25)}, 1),
        span(std::nullopt, "", {}, 2)}},
      {"r2", {span(0, "a", {word("a", 31.0, 32.0)}, 12), span(1, "b", {word("b", 33.0, 34.0)}, 12345)}}};
  ASSERT_TRUE(persist({planned("A", 0), planned("B", 1)}, plans));
  const auto a = std::to_string(speaker_id("A"));
  const auto b = std::to_string(speaker_id("B"));
  // A child runs from the start of its first word to the end of its last, and the wordless one
  // takes the parent's 10.0 to 20.0. Duration is copied and not worked out anew: the half-second
  // child still says 4.5. r3 has no plan and stays as it was.
  EXPECT_EQ(rows("SELECT id, transcript, timestamp, audio_start_time, audio_end_time, duration, speaker, "
                 "detected_meeting_speaker_id, assigned_meeting_speaker_id FROM transcripts ORDER BY id"),
            (std::vector<std::string>{
                "r1#c0000|one|2025-01-02T03:04:05Z|11.0|11.5|4.5|mic|" + a + "|NULL",
                "r1#c0001|two|2025-01-02T03:04:05Z|12.0|12.25|4.5|mic|" + b + "|NULL",
                "r1#c0002||2025-01-02T03:04:05Z|10.0|20.0|4.5|mic|NULL|NULL",
                "r2#c0012|a|2025-01-02T03:04:05Z|31.0|32.0|4.5|mic|" + a + "|NULL",
                "r2#c12345|b|2025-01-02T03:04:05Z|33.0|34.0|4.5|mic|" + b + "|NULL",
                "r3|text|2025-01-02T03:04:05Z|50.0|60.0|4.5|mic|NULL|NULL"}));
  // Each child stores its own words and no others; a child without words gets NULL and not an
  // empty list. No confidence appears because these words have none.
  EXPECT_EQ(rows("SELECT words FROM transcripts WHERE id LIKE 'r1#%' ORDER BY id"),
            (std::vector<std::string>{R"([{"word":"one","startSec":11.0,"endSec":11.5}])",
                                      R"([{"word":"two","startSec":12.0,"endSec":12.25}])", "NULL"}));
}

// A diarization run passes no assignments: a hand-assigned row that it splits loses the assignment. A
// re-attribution names the row, and its children keep the parent's assignment as stored.
TEST_F(Persist, SplitChildrenKeepTheParentsAssignmentOnlyWhenItIsCarried) {
  add_speaker(100, "m1", std::nullopt, "Manual person");
  const RowSplitPlan plan{"r1", {span(0, "x", {word("x", 0.0, 1.0)}, 0), span(1, "y", {word("y", 1.0, 2.0)}, 1)}};
  // Splits a row that is itself a child, so the suffixes add up: the new ids start with
  // "r1#c0000#".
  const RowSplitPlan again{"r1#c0000", {span(0, "x", {word("x", 0.0, 0.5)}, 0), span(1, "", {}, 1)}};
  // The carried pass has to come last, since the step after the loop needs a child row that holds
  // an assignment.
  for (bool carried : {false, true}) {
    SCOPED_TRACE(carried);
    // Every pass needs a fresh r1: the write removes the parent, and the children of the pass
    // before would hold the same ids.
    exec("DELETE FROM transcripts");
    add_row("r1", 0.0, 2.0, "x y", std::nullopt, 100);
    // The carried entry says 7 but the row holds 100, and the children get 100. The entry marks
    // the row as one whose assignment is passed on; the value is read from the row itself.
    ASSERT_TRUE(persist({planned("A", 0), planned("B", 1)}, {plan}, {},
                        carried ? CarriedAssignments{{"r1", 7}} : CarriedAssignments{}));
    EXPECT_EQ(rows("SELECT id, assigned_meeting_speaker_id FROM transcripts ORDER BY id"),
              (std::vector<std::string>{carried ? "r1#c0000|100" : "r1#c0000|NULL",
                                        carried ? "r1#c0001|100" : "r1#c0001|NULL"}));
  }
  // A carried row whose assignment was cleared since the caller read it passes on none.
  exec("UPDATE transcripts SET assigned_meeting_speaker_id = NULL WHERE id = 'r1#c0000'");
  // The caller still believes in 100, but the row was cleared just above, so the stale value must
  // not come back through the children.
  ASSERT_TRUE(persist({planned("A", 0), planned("B", 1)}, {again}, {}, {{"r1#c0000", 100}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts WHERE assigned_meeting_speaker_id IS NOT NULL AND id LIKE "
                  "'r1#c0000#%'"),
            0);
}

// A plan with a single span updates the row in place: id, text and hand assignment stay, even
// though nothing is carried. The planned words replace the stored ones if at least one of them has
// text.
TEST_F(Persist, ARowKeptWholeGetsItsDetectedSpeakerAndItsWordsOnlyWhenAWordHasText) {
  add_speaker(100, "m1", std::nullopt, "Manual person");
  // The word here is "hi" while the text of r2 is "yo", so words left in place by mistake would
  // show in that row.
  const std::string stored = R"([{"word":"hi","startSec":1.0,"endSec":2.0}])";
  add_row("r1", 1.0, 2.0, "hi", stored, 100);
  add_row("r2", 3.0, 4.0, "yo", stored);
  add_row("r3", 5.0, 6.0);
  // r1 has two blank words, so its stored JSON survives. r2 has one word with text, so its full
  // list is written, including the blank word with its confidence. r3 has neither speaker nor
  // words and ends with both columns NULL.
  const std::vector<RowSplitPlan> plans = {
      {"r1", {span(0, "", {word("", 1.0, 2.0), word("", 2.0, 2.0)})}},
      {"r2", {span(0, "yo", {word("yo", 3.0, 3.5), speech::WordTiming{"", 3.5, 4.0, 0.25f}})}},
      {"r3", {span(std::nullopt, "", {})}}};
  ASSERT_TRUE(persist({planned("A", 0)}, plans));
  const auto a = std::to_string(speaker_id("A"));
  EXPECT_EQ(rows("SELECT id, transcript, detected_meeting_speaker_id, assigned_meeting_speaker_id, words FROM "
                 "transcripts ORDER BY id"),
            (std::vector<std::string>{
                "r1|hi|" + a + "|100|" + stored,
                "r2|yo|" + a + R"(|NULL|[{"word":"yo","startSec":3.0,"endSec":3.5},{"word":"","startSec":3.5,)"
                               R"("endSec":4.0,"confidence":0.25}])",
                "r3|text|NULL|NULL|NULL"}));
}

// Speakers are written from the planned list alone: the plans are empty here, and both rows still
// appear.
TEST_F(Persist, SpeakerRowsCarryTheirEmbeddingPreviewAndBinding) {
  auto bound = planned("A", 0, "Alice");
  // 256 floats of four bytes each give the blob length of 1024 expected below. B has no embedding,
  // so its blob and its dimension are both NULL.
  bound.embedding.assign(256, 0.5f);
  bound.bound_profile_id = 9;
  bound.binding_source = BindingSource::Manual;
  bound.display_order = 3;
  // A's segment lasts 12.3 seconds and is cut to a preview of 40.0 to 45.0. B's segment has no
  // length, so B gets no preview.
  ASSERT_TRUE(persist({bound, planned("B", 1)}, {}, {seg(40.0, 52.3, "A"), seg(1.0, 1.0, "B")}));
  // The last column compares the two times with each other, giving 1 for a fresh row without
  // depending on the clock.
  EXPECT_EQ(rows("SELECT source_cluster_key, display_order, placeholder_label, bound_profile_id, binding_source, "
                 "length(embedding), embedding_dim, preview_start_seconds, preview_end_seconds, created_at = "
                 "updated_at FROM meeting_speakers ORDER BY source_cluster_key"),
            (std::vector<std::string>{"A|3|Alice|9|manual|1024|256|40.0|45.0|1",
                                      "B|1|B|NULL|auto|NULL|NULL|NULL|NULL|1"}));
}

// A speaker stored again exactly as it was keeps its times (they feed the review key); any change of what it
// stores gives it new ones.
TEST_F(Persist, AnUnchangedSpeakerKeepsItsTimesAndAChangedOneGetsNewOnes) {
  // The state each case starts from. The cases work on copies, so one change cannot leak into the
  // next.
  const auto base = [] {
    auto p = planned("A", 0, "Alice");
    p.embedding = {0.5f, -1.0f};
    p.bound_profile_id = 9;
    return p;
  }();
  const std::vector<TranscriptSegment> segments{seg(2.0, 4.0, "A")};
  // The change edits the speaker, or the segments its preview is taken from, before the second
  // write. The flag says whether the stored times must survive that write.
  struct Case {
    std::string name;
    std::function<void(PlannedMeetingSpeaker&, std::vector<TranscriptSegment>&)> change;
    bool kept;
  };
  // Each case after the first alters a single stored value, so a comparison that forgets one
  // column fails under that column's name. The preview case shortens the segment from 2.0–4.0 to
  // 2.0–3.0 and leaves the planned speaker alone.
  const std::vector<Case> cases = {
      {"nothing", [](auto&, auto&) {}, true},
      {"label", [](auto& p, auto&) { p.default_label = "Alicia"; }, false},
      {"order", [](auto& p, auto&) { p.display_order = 4; }, false},
      {"profile", [](auto& p, auto&) { p.bound_profile_id.reset(); }, false},
      {"binding", [](auto& p, auto&) { p.binding_source = BindingSource::Manual; }, false},
      {"embedding", [](auto& p, auto&) { p.embedding = {0.5f, -1.5f}; }, false},
      {"preview", [](auto&, auto& s) { s = {seg(2.0, 3.0, "A")}; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the base values back, since the case before may have left changed ones under the same
    // key.
    ASSERT_TRUE(persist({base}, {}, segments));
    // Marker texts that no clock would produce: a write that renews the times is noticed even if
    // it happens within the same instant as the first.
    exec("UPDATE meeting_speakers SET created_at = 'then', updated_at = 'later'");
    auto speaker = base;
    auto now_segments = segments;
    c.change(speaker, now_segments);
    ASSERT_TRUE(persist({speaker}, {}, now_segments));
    const auto times = rows("SELECT created_at, updated_at FROM meeting_speakers");
    ASSERT_EQ(times.size(), 1u);
    EXPECT_EQ(times[0] == "then|later", c.kept) << times[0];
  }
}

// Every failing call plans B in place of A or plans no speaker at all, so a write that was only
// partly undone would show in the speaker table as well as in the rows.
TEST_F(Persist, FailuresLeaveTheDatabaseAsItWas) {
  add_speaker(100, "m1", std::nullopt, "Manual person");
  add_row("r1", 0.0, 1.0);
  add_row("r2", 1.0, 2.0);
  ASSERT_TRUE(persist({planned("A", 0)}, {whole("r1", 0)}));
  // One query covers both tables, tagged 's' and 't', so a single comparison shows a change in
  // either.
  const std::string everything =
      "SELECT 's', id, source_cluster_key, placeholder_label FROM meeting_speakers UNION ALL SELECT 't', id, "
      "detected_meeting_speaker_id, transcript FROM transcripts ORDER BY 1, 2";
  const auto before = rows(everything);

  struct Case {
    const char* name;
    std::vector<PlannedMeetingSpeaker> speakers;
    std::vector<RowSplitPlan> plans;
    std::string error;
  };
  // No row has the id "gone", so the split has no parent to copy from.
  const RowSplitPlan split{"gone", {span(0, "x", {}, 0), span(0, "y", {}, 1)}};
  // The first case puts a valid plan before the bad one, to show that r1 too keeps its earlier
  // speaker. The expected text is searched for within the error, because the duplicate key is
  // reported in SQLite's own words.
  const std::vector<Case> cases = {
      {"unknown local id after a good row", {planned("B", 0)}, {whole("r1", 0), whole("r2", 5)},
       "plan referenced unknown local speaker 5 for meeting m1"},
      {"no speakers planned", {}, {whole("r1", 0)}, "plan referenced unknown local speaker 0 for meeting m1"},
      {"unknown local id in a split", {planned("B", 0)},
       {{"r1", {span(0, "x", {}, 0), span(3, "y", {}, 1)}}},
       "plan referenced unknown local speaker 3 for meeting m1"},
      {"absent parent", {planned("B", 0)}, {split}, "row-rewrite parent gone absent for meeting m1"},
      {"one key twice", {planned("B", 0), planned("B", 1)}, {}, "UNIQUE constraint failed"},
  };
  // The database is not reset between cases. Each one relies on the failure before it having
  // changed nothing, which the comparison at the end of the loop confirms.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = persist(c.speakers, c.plans);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    EXPECT_EQ(rows(everything), before);
  }

  // With foreign keys enforced, the meeting could not be removed while its speakers and rows stay,
  // and those must remain for the last comparison.
  exec("PRAGMA foreign_keys = OFF");
  exec("DELETE FROM meetings WHERE id = 'm1'");
  auto orphan = persist({planned("B", 0)}, {whole("r1", 0)});
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error(), "meeting m1 no longer exists; refusing to persist orphaned diarization");
  EXPECT_EQ(rows(everything), before);
}

// Counts are per plan: nine rows, seven of them with a speaker, and one plan without spans make 7
// of 10. C is planned but used by no plan, which makes one orphan.
TEST_F(Persist, TheSummaryLineCountsAttributedPlansAndUnusedSpeakers) {
  std::vector<RowSplitPlan> plans;
  for (int i = 0; i < 9; ++i) {
    const std::string id = fmt::format("r{}", i);
    add_row(id, i, i + 1.0);
    // Rows 0 to 6 alternate between speakers 0 and 1, and rows 7 and 8 have none.
    plans.push_back(whole(id, i < 7 ? std::optional<std::uint64_t>(i % 2) : std::nullopt));
  }
  // A plan without spans is skipped with a warning and is still counted in the total.
  plans.push_back({"r-empty", {}});
  add_row("r-empty", 20.0, 21.0);
  LogCapture logs;
  ASSERT_TRUE(persist({planned("A", 0), planned("B", 1), planned("C", 2)}, plans));
  EXPECT_EQ(logs.messages(util::LogLevel::Info, kPersistTarget),
            (std::vector<std::string>{"[diarization-persist] meeting=m1 attributed=7/10 orphan_clusters=1"}));
  EXPECT_EQ(logs.messages(util::LogLevel::Warn, kPersistTarget),
            (std::vector<std::string>{"row-rewrite skipped empty plan for transcript r-empty (meeting m1)"}));

  logs.clear();
  // With no plans the total is 0, and both speakers count as unused.
  ASSERT_TRUE(persist({planned("A", 0), planned("B", 1)}, {}));
  EXPECT_EQ(logs.messages(util::LogLevel::Info, kPersistTarget),
            (std::vector<std::string>{"[diarization-persist] meeting=m1 attributed=0/0 orphan_clusters=2"}));
}

// A writer holding the meeting's rows makes the write wait, and the split then copies the row as that writer left
// it, not as it was when the call began.
TEST_F(Persist, AConcurrentWriterIsWaitedForAndItsRowValuesAreTheOnesCopied) {
  add_row("r1", 0.0, 2.0, "x y");
  // A second connection to the same file, since a lock held by the writing connection itself would
  // not block it.
  RawDb other(dir_ / "corvane_meetings.sqlite");
  // BEGIN IMMEDIATE takes SQLite's write lock at once, so the change below is pending when the
  // other thread starts to write.
  other.exec("BEGIN IMMEDIATE");
  other.exec("UPDATE transcripts SET speaker = 'system', timestamp = 'later' WHERE id = 'r1'");
  // Both spans belong to speaker 0; the ordinals alone tell the children apart.
  const RowSplitPlan plan{"r1", {span(0, "x", {word("x", 0.0, 1.0)}, 0), span(0, "y", {word("y", 1.0, 2.0)}, 1)}};
  util::Result<SpeakerIdMap> result;
  std::thread writer([&] { result = persist({planned("A", 0)}, {plan}); });
  // Gives the thread time to reach the lock before the commit releases it. The result is read
  // after the join, so the two threads do not touch it at the same time.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  other.exec("COMMIT");
  writer.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(rows("SELECT id, speaker, timestamp FROM transcripts ORDER BY id"),
            (std::vector<std::string>{"r1#c0000|system|later", "r1#c0001|system|later"}));
}

// Rows come in order of start time, then id, with untimed rows at the end. SQLite by itself would
// sort NULL first, so that last rule has to be kept on purpose.
TEST_F(Persist, StoredRowsComeBackInStartOrderWithTextAndWords) {
  // Rows are inserted out of order, with b before a at the same start time, so insertion order
  // cannot pass for the tie rule.
  add_row("b", 2.0, 3.0, "late", R"([{"word":"late","startSec":2.0,"endSec":3.0,"confidence":0.5}])");
  add_row("a", 2.0, 3.0, "tie");
  add_row("z", 1.0, 2.0, "first", "{not json");
  add_row("n2", std::nullopt, std::nullopt, "untimed");
  // This is valid JSON, but the word has no times, so it is treated like the broken text above:
  // the words are dropped and the row is kept.
  add_row("n1", std::nullopt, 5.0, "untimed too", R"([{"word":"x"}])");
  add_meeting("m2");
  add_row("other", 0.0, 1.0, "elsewhere", std::nullopt, std::nullopt, "m2");
  LogCapture logs;
  auto loaded = load_transcript_rows_with_words(pool_, "m1");
  ASSERT_TRUE(loaded) << loaded.error();
  const std::vector<TranscriptRowWithWords> expected = {
      {"z", 1.0, 2.0, "first", {}},
      {"a", 2.0, 3.0, "tie", {}},
      {"b", 2.0, 3.0, "late", {speech::WordTiming{"late", 2.0, 3.0, 0.5f}}},
      {"n1", std::nullopt, 5.0, "untimed too", {}},
      {"n2", std::nullopt, std::nullopt, "untimed", {}}};
  EXPECT_EQ(*loaded, expected);
  const auto warnings = logs.messages(util::LogLevel::Warn, kPersistTarget);
  // One warning each for z and n1. Rows whose words are NULL are normal and log nothing.
  ASSERT_EQ(warnings.size(), 2u);
  for (const auto& w : warnings) {
    EXPECT_TRUE(w.starts_with("parse_words_json: malformed transcripts.words, dropping per-word timings for this "
                              "row: "))
        << w;
  }

  // The loader without words gives the same rows in the same order, with just id and times.
  auto bare = load_transcript_rows(pool_, "m1");
  ASSERT_TRUE(bare);
  ASSERT_EQ(bare->size(), 5u);
  EXPECT_EQ(bare->front(), (TranscriptRow{"z", 1.0, 2.0}));
  EXPECT_EQ(bare->back().id, "n2");
}

// A list without any text is stored as NULL. As soon as one word has text the whole list is
// stored, blank words included, so the timings stay complete.
TEST(WordsColumn, OnlyWordsWithTextAreStoredAndInTheirCompactForm) {
  EXPECT_EQ(words_json({}), std::nullopt);
  const std::vector<speech::WordTiming> blank = {word("", 0.0, 1.0), word("", 1.0, 2.0)};
  EXPECT_EQ(words_json(blank), std::nullopt);
  const std::vector<speech::WordTiming> words = {word("", 0.0, 1.0), speech::WordTiming{"hi", 1.0, 1.5, 0.9f}};
  // The float 0.9f is written as 0.9 and not as the longer digits it has when widened to double. A
  // word without confidence has no such key.
  EXPECT_EQ(words_json(words), R"([{"word":"","startSec":0.0,"endSec":1.0},)"
                               R"({"word":"hi","startSec":1.0,"endSec":1.5,"confidence":0.9}])");
  // Reading back must give equal words, with an absent confidence still absent.
  EXPECT_EQ(parse_words_json(words_json(words)), words);
  EXPECT_TRUE(parse_words_json(std::nullopt).empty());
}

// The longest segment of the speaker wins, and its window ends at most five seconds after its
// start. Of equally long ones the later is taken.
TEST(PreviewWindow, TheLongestValidSegmentCutToFiveSeconds) {
  struct Case {
    const char* name;
    std::vector<TranscriptSegment> segments;
    std::optional<PreviewWindow> window;
  };
  // In the third case 3.5 seconds beat 3.0 although the other segment comes later. Segments that
  // end at or before their start, or lack a time, do not count, and keys are compared with case:
  // "a" is not "A".
  const std::vector<Case> cases = {
      {"one long segment", {seg(40.0, 52.3, "A")}, PreviewWindow{40.0, 45.0}},
      {"equal lengths: the later", {seg(1.0, 4.0, "A"), seg(10.0, 13.0, "A")}, PreviewWindow{10.0, 13.0}},
      {"the longer wins over a later one",
       {seg(1.0, 4.5, "A"), seg(10.0, 13.0, "A"), seg(20.0, 22.0, "B")},
       PreviewWindow{1.0, 4.5}},
      {"end equal to start ignored", {seg(5.0, 5.0, "A"), seg(8.0, 7.0, "A"), seg(9.0, 10.0, "B")}, std::nullopt},
      {"missing times ignored", {TranscriptSegment{.audio_start_time = 1.0, .speaker = "A"}}, std::nullopt},
      {"other speakers only", {seg(0.0, 3.0, "a")}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compute_preview_window("A", c.segments), c.window);
  }
}

}  // namespace
}  // namespace corvane::diarization::service
