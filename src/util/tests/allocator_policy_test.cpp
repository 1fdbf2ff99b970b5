#include "util/allocator_policy.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace corvane::util {
namespace {

long resident_anonymous_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
  }
  return -1;
}

// Run in a process of its own: a thread fills and frees some 40 MB of small blocks, as a model's vocabulary is
// built on a pool thread and freed with the model; once trimmed, the process is back near where it started.
// Exits 0 when it is, 1 when the blocks stayed resident (at the top of the thread's own arena).
[[noreturn]] void small_blocks_freed_on_a_thread_go_back() {
  bound_process_allocator();
  const long before = resident_anonymous_kb();
  std::thread([] {
    std::vector<void*> blocks(500'000);
    for (auto& block : blocks) {
      block = std::malloc(64);
      std::memset(block, 1, 64);
    }
    for (void* block : blocks) std::free(block);
  }).join();
  ::malloc_trim(0);
  const long after = resident_anonymous_kb();
  std::exit(before >= 0 && after - before < 8 * 1024 ? 0 : 1);
}

TEST(AllocatorPolicyTest, SmallBlocksFreedOnAnotherThreadGoBackToTheSystem) {
  // A fresh process, so that no thread of this one has made an arena of its own before the bound.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(small_blocks_freed_on_a_thread_go_back(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane::util
