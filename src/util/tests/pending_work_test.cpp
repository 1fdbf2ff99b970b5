#include "util/pending_work.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvane::util {
namespace {

using namespace std::chrono_literals;

// A piece is done when its last token copy goes, on whichever thread; the wait ends then, or at its limit.
TEST(PendingWorkTest, WaitEndsWhenTheLastTokenCopyGoes) {
  PendingWork work;
  EXPECT_TRUE(work.wait_idle(0ms));
  auto first = work.enter();
  auto second = work.enter();
  auto copy = first;
  EXPECT_EQ(work.count(), 2u);
  first.reset();
  EXPECT_EQ(work.count(), 2u);  // its copy still runs
  copy.reset();
  EXPECT_EQ(work.count(), 1u);
  EXPECT_FALSE(work.wait_idle(20ms));
  std::thread finisher([token = std::move(second)]() mutable {
    std::this_thread::sleep_for(30ms);
    token.reset();
  });
  EXPECT_TRUE(work.wait_idle(10s));
  EXPECT_EQ(work.count(), 0u);
  finisher.join();
}

}  // namespace
}  // namespace corvane::util
