#include "util/thread_name.h"

#include <gtest/gtest.h>

#include <future>

namespace corvane::util {
namespace {

TEST(ThreadNameTest, NamesAreCutToFifteenBytesWithoutSplittingACharacter) {
  EXPECT_EQ(cut_thread_name("track-stall-recheck"), "track-stall-rec");
  EXPECT_EQ(cut_thread_name("corvane-rt-watchdog"), "corvane-rt-watc");
  EXPECT_EQ(cut_thread_name("short"), "short");
  // "é" is two bytes at offsets 14 and 15: it goes whole.
  EXPECT_EQ(cut_thread_name("abcdefghijklmn\xC3\xA9xyz"), "abcdefghijklmn");
}

TEST(ThreadNameTest, ASpawnedThreadCarriesItsNameAndSurvivesAnException) {
  std::promise<std::string> seen;
  auto thread = spawn_named_thread("corvane-truth-system", [&] {
    seen.set_value(current_thread_name());
    throw std::runtime_error("boom");  // caught and logged on the thread
  });
  ASSERT_TRUE(thread);
  thread->join();
  EXPECT_EQ(seen.get_future().get(), "corvane-truth-s");
}

}  // namespace
}  // namespace corvane::util
