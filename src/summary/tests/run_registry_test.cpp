/*
 * Pins down how RunRegistry tracks the current summary run of a meeting. register_run() hands out
 * an id and a cancel token and displaces the meeting's earlier run; is_still_active() then tells a
 * run whether it may go on, and cleanup() with the run's own id removes the entry. The last two
 * tests cover a poisoned registry and registrations from several threads.
 */
#include "summary/run_registry.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace corvane::summary {
namespace {

TEST(RunRegistry, IdsAreConsecutiveAcrossMeetings) {
  RunRegistry registry;
  EXPECT_EQ(registry.register_run("m1").id, 1u);
  EXPECT_EQ(registry.register_run("m2").id, 2u);
  // One counter serves all meetings, so m1's second run gets 3, not 2.
  EXPECT_EQ(registry.register_run("m1").id, 3u);
}

TEST(RunRegistry, ANewerRegistrationSupersedesTheOlder) {
  RunRegistry registry;
  const auto first = registry.register_run("M1");
  const auto second = registry.register_run("M1");
  EXPECT_TRUE(first.token.cancelled());
  EXPECT_FALSE(second.token.cancelled());
  EXPECT_TRUE(registry.is_generating("M1"));
  EXPECT_FALSE(registry.is_still_active("M1", first.id));
  EXPECT_TRUE(registry.is_still_active("M1", second.id));

  // The superseded run's cleanup leaves the newer entry; the owner's removes it.
  registry.cleanup("M1", first.id);
  EXPECT_TRUE(registry.is_generating("M1"));
  registry.cleanup("M1", second.id);
  EXPECT_FALSE(registry.is_generating("M1"));
  // With nothing registered, any run passes the fence.
  EXPECT_TRUE(registry.is_still_active("M1", first.id));
  EXPECT_TRUE(registry.is_still_active("never", 99));
}

TEST(RunRegistry, CancelFiresTheTokenAndKeepsTheEntry) {
  RunRegistry registry;
  EXPECT_FALSE(registry.cancel("m1"));
  const auto run = registry.register_run("m1");
  // Ids differing only in letter case are different meetings.
  EXPECT_FALSE(registry.cancel("M1"));
  EXPECT_FALSE(run.token.cancelled());
  // Cancelling is not removal: the meeting counts as generating until the run itself calls
  // cleanup().
  EXPECT_TRUE(registry.cancel("m1"));
  EXPECT_TRUE(run.token.cancelled());
  EXPECT_TRUE(registry.is_generating("m1"));
  EXPECT_TRUE(registry.is_still_active("m1", run.id));
  registry.cleanup("m1", run.id);
  EXPECT_FALSE(registry.is_generating("m1"));
}

TEST(RunRegistry, APoisonedRegistryFailsClosed) {
  RunRegistry registry;
  const auto before = registry.register_run("m1");
  registry.poison_for_testing();
  const auto after = registry.register_run("m1");
  // The caller still gets a fresh id, though nothing is stored under it.
  EXPECT_EQ(after.id, before.id + 1);
  EXPECT_FALSE(before.token.cancelled());  // nothing stored, nothing replaced
  EXPECT_FALSE(registry.cancel("m1"));
  EXPECT_FALSE(before.token.cancelled());
  EXPECT_FALSE(registry.is_generating("m1"));
  EXPECT_FALSE(registry.is_still_active("m1", before.id));
  // An empty registry answers true for an unknown meeting; a poisoned one answers false, which
  // stops runs instead of letting them through.
  EXPECT_FALSE(registry.is_still_active("other", 1));
  registry.cleanup("m1", before.id);  // does nothing, and does not throw
}

TEST(RunRegistry, RacingRegistrationsGetDistinctIdsAndOneWinner) {
  RunRegistry registry;
  constexpr int kThreads = 8;
  // Sized up front so that each thread writes its own element and needs no lock.
  std::vector<RunRegistration> runs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { runs[i] = registry.register_run("m"); });
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> ids;
  int live = 0;
  for (const auto& run : runs) {
    ids.insert(run.id);
    if (registry.is_still_active("m", run.id)) {
      ++live;
      EXPECT_FALSE(run.token.cancelled());
    } else {
      EXPECT_TRUE(run.token.cancelled());
    }
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads));
  // Which thread wins is left open; the losers must all find their tokens cancelled.
  EXPECT_EQ(live, 1);
}

}  // namespace
}  // namespace corvane::summary
