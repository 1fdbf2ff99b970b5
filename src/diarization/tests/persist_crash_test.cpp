// A diarization write killed at any instant leaves the database whole and in one committed state: a child
// process writes two runs' results in turn over one meeting and is SIGKILLed at random moments.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "audio/testing/crash_child.h"
#include "diarization/service/persist.h"
#include "diarization/tests/persist_test_support.h"
#include "util/process.h"

namespace corvane::diarization::service {
namespace {

using audio::testing::has_report;
using audio::testing::read_reports;
using audio::testing::report;
using database::db_testing::RawDb;
using namespace std::chrono_literals;

// So many rows make one write long enough for a kill to land in the middle of it.
constexpr int kRows = 10'000;
constexpr const char* kDbVariable = "CZ_PERSIST_CRASH_DB";

// Padded to five digits so that sorting the ids as text gives the numeric order: row00002 comes
// before row00010. The comparison with the sorted query relies on this.
std::string row_id(int i) { return fmt::format("row{:05}", i); }

// Run k of the child: its speakers (key, label) and the speaker each row gets.
struct Run {
  std::vector<std::pair<std::string, std::string>> speakers;
  // Rows go to the speakers in turn, and the result is a position in the speaker list. In the
  // first run row 4 gets 4 % 3 = 1, which is S2.
  std::uint64_t speaker_of(int row) const { return static_cast<std::uint64_t>(row) % speakers.size(); }
};
// S1 is in both runs under different labels and the other keys are in one run only, so a mixture
// of the two runs matches neither expected state.
const Run kRuns[2] = {{{{"S1", "One"}, {"S2", "Two"}, {"S3", "Three"}}}, {{{"S1", "Uno"}, {"S4", "Four"}}}};

std::vector<PlannedMeetingSpeaker> planned_of(const Run& run) {
  std::vector<PlannedMeetingSpeaker> out;
  // The position passed here is the number by which the row plans refer to a speaker, so both must
  // follow the order of the run's list.
  for (std::size_t i = 0; i < run.speakers.size(); ++i)
    out.push_back(testing::planned(run.speakers[i].first, i, run.speakers[i].second));
  return out;
}

std::vector<RowSplitPlan> plans_of(const Run& run) {
  std::vector<RowSplitPlan> out;
  for (int i = 0; i < kRows; ++i) out.push_back(testing::whole(row_id(i), run.speaker_of(i)));
  return out;
}

// What the database shows of a committed run: each speaker, then each row with its speaker's key and label.
std::vector<std::string> expected_state(const Run& run) {
  // Sorted by key as the query sorts them. It is a copy, because the rows below index the list in
  // its original order.
  auto sorted = run.speakers;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> out;
  for (const auto& [key, label] : sorted) out.push_back(key + "|" + label);
  for (int i = 0; i < kRows; ++i) {
    const auto& [key, label] = run.speakers[run.speaker_of(i)];
    out.push_back(row_id(i) + "|" + key + "|" + label);
  }
  return out;
}

std::vector<std::string> stored_state(const RawDb& db) {
  auto out = db.rows("SELECT source_cluster_key, placeholder_label FROM meeting_speakers ORDER BY 1");
  // The left join keeps a row that has no speaker, so a lost assignment shows up as a difference
  // instead of a missing line.
  auto labelled = db.rows(
      "SELECT t.id, s.source_cluster_key, s.placeholder_label FROM transcripts t LEFT JOIN meeting_speakers s ON "
      "s.id = t.detected_meeting_speaker_id ORDER BY t.id");
  out.insert(out.end(), labelled.begin(), labelled.end());
  return out;
}

// Run by the crash test: writes the two runs in turn for ever, reporting each commit.
TEST(PersistCrashChild, AlternatesTwoRuns) {
  // The variable is set only for the child. In an ordinary run of the binary this test would
  // otherwise never end.
  const char* path = std::getenv(kDbVariable);
  if (path == nullptr) GTEST_SKIP() << "only run by the crash test";
  auto pool = database::Pool::connect(path);
  ASSERT_TRUE(pool) << pool.error().text();
  const std::vector<PlannedMeetingSpeaker> planned[2] = {planned_of(kRuns[0]), planned_of(kRuns[1])};
  const std::vector<RowSplitPlan> plans[2] = {plans_of(kRuns[0]), plans_of(kRuns[1])};
  for (std::uint64_t n = 1;; ++n) {
    // The first write of a child is the second run, since 1 % 2 is 1.
    const auto k = n % 2;
    auto r = persist_diarization(*pool, "m1", planned[k], plans[k], {}, {});
    ASSERT_TRUE(r) << r.error();
    // Sent only after the write has returned, so a report the parent reads stands for a finished
    // commit.
    report(std::to_string(n) + "\n");
  }
}

class PersistCrash : public testing::MeetingDb {};

TEST_F(PersistCrash, AKilledWriteLeavesAWholeDatabaseInOneCommittedState) {
  {
    // One transaction for all rows, which spares a commit for each of them.
    auto tx = database::Transaction::begin(db());
    ASSERT_TRUE(tx);
    for (int i = 0; i < kRows; ++i) add_row(row_id(i), i, i + 1.0);
    ASSERT_TRUE(tx->commit());
  }
  const auto path = dir_ / "corvane_meetings.sqlite";
  const std::vector<std::string> states[2] = {expected_state(kRuns[0]), expected_state(kRuns[1])};
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    util::testing::ScopedEnv env;
    env.set(kDbVariable, path.string());
    // The child is this same binary, narrowed to the one test that writes, and it inherits the
    // variable set above.
    auto child = util::ChildGuard::spawn({"/proc/self/exe", "--gtest_filter=PersistCrashChild.AlternatesTwoRuns"},
                                         {.pipe_stdout = true, .inherit_stderr = false});
    env.restore();
    ASSERT_TRUE(child) << child.error();
    // Waiting for the first commit means the untouched database, with rows but no speakers, is
    // never a state to expect below.
    const std::string first = read_reports(*child, std::chrono::steady_clock::now() + 30s, has_report);
    ASSERT_TRUE(has_report(first)) << "the child committed nothing";
    // The condition is never met, so this reads until its deadline, 0 to 199 ms away, and the kill
    // falls at a random point of the writing.
    read_reports(*child, std::chrono::steady_clock::now() + std::chrono::milliseconds(random() % 200),
                 [](const std::string&) { return false; });
    child->kill();

    // Opened after the kill, so SQLite first rolls back or recovers whatever the dead process left
    // unfinished.
    RawDb raw(path);
    EXPECT_EQ(raw.rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    const auto state = stored_state(raw);
    // Either run may be the last one committed, depending on where the kill fell. The first has 3
    // + 10000 lines, the second 2 + 10000.
    EXPECT_TRUE(state == states[0] || state == states[1]) << "speakers: " << state.size() << " rows, first "
                                                          << (state.empty() ? "" : state.front());
  }
}

}  // namespace
}  // namespace corvane::diarization::service
