/*
 * Checks how the resource registry tracks live audio resources: a guard stands for one entry, and
 * releasing or dropping it removes the entry and logs its end. Exclusive registrations compete for
 * one place per kind, and strict mode decides whether a second one is refused or only warned
 * about. Leak reports list what is still live, with tokens instead of names for device kinds. The
 * last tests start real child processes, whose entry must go away together with the process.
 */
#include "audio/capture/resource_registry.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>
#include <vector>

#include "util/testing/log_capture.h"

namespace corvane::audio::capture {
namespace {

using util::LogLevel;
using util::testing::LogCapture;

TEST(ResourceRegistry, StrictRefusesASecondExclusiveUntilTheFirstDrops) {
  LogCapture logs;
  ResourceRegistry registry(true);
  auto first = registry.register_exclusive(ResourceKind::Tap, "core_audio", "uid-one");
  ASSERT_TRUE(first);
  auto second = registry.register_exclusive(ResourceKind::Tap, "audio_stream", "uid-two");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "a tap is already live (uid-one); audio_stream was refused a second one");
  EXPECT_EQ(registry.live().size(), 1u);
  // Other kinds are not affected.
  EXPECT_TRUE(registry.register_exclusive(ResourceKind::Aggregate, "core_audio", "agg"));

  first->release();
  // The new guard is a temporary that ends with the statement. The error message above shows the
  // holder's plain uid, whereas the log line carries a dev# token.
  EXPECT_TRUE(registry.register_exclusive(ResourceKind::Tap, "audio_stream", "uid-two"));
  EXPECT_EQ(logs.count_containing("[RESOURCE] refused a second tap for audio_stream: dev#"), 1u);
}

TEST(ResourceRegistry, LenientAllowsBothWithOneWarning) {
  LogCapture logs;
  ResourceRegistry registry(true);
  registry.set_strict(false);
  auto a = registry.register_exclusive(ResourceKind::InputStream, "audio_stream", "Mic");
  auto b = registry.register_exclusive(ResourceKind::InputStream, "audio_stream", "Mic");
  EXPECT_TRUE(a && b);
  EXPECT_EQ(registry.live().size(), 2u);
  EXPECT_EQ(logs.count_containing("allowed (resource_registry_strict is off)"), 1u);
}

TEST(ResourceRegistry, LeaksAreReportedOnceAndEndsStillLog) {
  LogCapture logs;
  ResourceRegistry registry;
  std::optional<ResourceGuard> kept = registry.register_resource(ResourceKind::File, "import", "/tmp/x");
  {
    // The check reports leaks when its scope closes. The entry was already reported at stop, so
    // the check stays silent and the count remains 1, although the entry is still live.
    SessionEndCheck check(registry);
    auto at_stop = registry.report_leaks("stop");
    ASSERT_EQ(at_stop.size(), 1u);
    EXPECT_TRUE(at_stop[0].starts_with("[RESOURCE_LEAK] file import age_ms="));
    EXPECT_NE(at_stop[0].find(" scope=stop detail=/tmp/x"), std::string::npos);
  }
  EXPECT_EQ(logs.count_containing("scope=session_end"), 0u);
  EXPECT_EQ(registry.leaks_reported(), 1u);
  kept.reset();
  EXPECT_EQ(logs.count_containing("[RESOURCE] end file import age_ms="), 1u);
  EXPECT_TRUE(registry.live().empty());
}

TEST(ResourceRegistry, DeviceKindsLogTokensOthersLogDetails) {
  LogCapture logs;
  ResourceRegistry registry;
  const std::string secret_name = "Jane's Headset Microphone";
  // The loop casts plain numbers to kinds and takes 0 to 4 as the device kinds, so it depends on
  // the order of the enumerators. Each guard ends with its round, which is why a report holds just
  // one line.
  for (int k = 0; k <= 7; ++k) {
    auto guard = registry.register_resource(static_cast<ResourceKind>(k), "owner", secret_name);
    auto lines = registry.report_leaks("stop");
    ASSERT_EQ(lines.size(), 1u);
    const bool device = k <= 4;
    EXPECT_EQ(lines[0].find(secret_name) == std::string::npos, device) << lines[0];
    EXPECT_EQ(lines[0].find("detail=dev#") != std::string::npos, device) << lines[0];
  }
}

TEST(ResourceRegistry, RacingExclusiveRegistrationsHaveOneWinner) {
  ResourceRegistry registry;
  std::atomic<int> winners{0};
  std::atomic<bool> go{false};
  std::vector<std::optional<ResourceGuard>> held(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      auto g = registry.register_exclusive(ResourceKind::Tap, "core_audio", "uid-" + std::to_string(i));
      if (g) {
        ++winners;
        // The guard has to outlive its thread. If it were dropped here, the place would be free
        // again and a slower thread could win as well. Each thread writes only its own element, so
        // no lock is needed.
        held[i] = std::move(*g);
      }
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(registry.live().size(), 1u);
}

struct FakeStream {
  int* pauses;
  bool pause() {
    ++*pauses;
    return false;  // a failed pause is ignored
  }
};

TEST(ResourceRegistry, WakeGuardEndsOnce) {
  ResourceRegistry registry;
  int pauses = 0;
  {
    WakeGuard<FakeStream> wake(FakeStream{&pauses}, registry.register_resource(ResourceKind::OutputStream, "wake", "Out"));
    WakeGuard<FakeStream> moved = std::move(wake);
    EXPECT_EQ(registry.live().size(), 1u);
    moved.end();
    moved.end();
    EXPECT_TRUE(moved.ended());
    EXPECT_TRUE(registry.live().empty());
  }
  // Two calls of end and the destructors of both guards, the moved-from one included, add up to
  // one pause.
  EXPECT_EQ(pauses, 1);
}

// ---- Child processes under a registration ---------------------------------------------------------------------

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(ChildGuardRegistration, DroppedGuardLeavesNoProcessAndNoEntry) {
  ResourceRegistry registry;
  pid_t pid = -1;
  {
    auto child = spawn_registered(registry, "import", {"/bin/sleep", "30"});
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
    ASSERT_EQ(registry.live().size(), 1u);
    EXPECT_EQ(registry.live()[0].detail, "pid=" + std::to_string(pid));
    EXPECT_EQ(registry.live()[0].kind, ResourceKind::ChildProcess);
  }
  EXPECT_FALSE(process_exists(pid));  // killed and reaped: no zombie either
  EXPECT_TRUE(registry.live().empty());
}

TEST(ChildGuardRegistration, WaitWithOutputReadsBothFullPipes) {
  // 1 MiB on each pipe, far past a pipe's buffer: only reading both together lets the child finish.
  const std::string script = "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; exit ";
  // A non-zero exit is a result, not an error: it comes back in status with the output complete.
  for (int code : {0, 1}) {
    ResourceRegistry registry;
    auto child = spawn_registered(registry, "decoder", {"/bin/sh", "-c", script + std::to_string(code)},
                                  {.pipe_stdin = true, .pipe_stdout = true, .pipe_stderr = true});
    ASSERT_TRUE(child) << child.error();
    auto output = std::move(*child).wait_with_output();
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->status.code(), code);
    EXPECT_EQ(output->stdout_data.size(), 1048576u);
    EXPECT_EQ(output->stderr_data.size(), 1048576u);
    EXPECT_TRUE(registry.live().empty());
    // The move is only a cast, so the guard object is still there; the first call emptied it, and
    // the second reports that instead of waiting.
    auto again = std::move(*child).wait_with_output();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "the child was already taken by wait_with_output");
  }
}

TEST(ChildGuardRegistration, ChildThatExitedAloneIsReapedAtDrop) {
  ResourceRegistry registry;
  auto child = spawn_registered(registry, "import", {"/bin/true"});
  ASSERT_TRUE(child);
  pid_t pid = child->pid();
  ASSERT_TRUE(child->wait_for(std::chrono::seconds(5)));
  EXPECT_TRUE(registry.live().empty());  // released with the reap
  *child = util::ChildGuard();
  EXPECT_FALSE(process_exists(pid));
}

}  // namespace
}  // namespace corvane::audio::capture
