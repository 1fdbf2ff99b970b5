// The helper manager and the built-in generation against a scripted helper (a /bin/sh script that obeys the line
// protocol, with its replies and delays read from files the test writes).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "llm/client.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::llm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::testing::read_file;

// Each control file steers one thing: "pong" replaces the ping reply, "delay" holds a generation
// back, and "die" ends the process on one request, removed first so that the next helper survives.
// The request is written under another name and then moved, so a test that sees "request" can read
// a whole line. The sleep writes to /dev/null because it would otherwise inherit stdout and keep
// the pipe open after the shell is killed, hiding the end of file from the reader. The name
// "started.$$" carries the shell's own pid.
constexpr const char* FAKE_HELPER = R"SH(#!/bin/sh
d="$CZ_FAKE_DIR"
echo "$LLAMA_IDLE_TIMEOUT $(cut -d' ' -f19 /proc/$$/stat)" > "$d/started.$$"
while IFS= read -r line; do
  case "$line" in
    *'"type":"ping"'*) if [ -f "$d/pong" ]; then cat "$d/pong"; else echo '{"type":"pong","extra":1}'; fi ;;
    *'"type":"shutdown"'*) echo "$$" >> "$d/shutdowns"; exit 0 ;;
    *'"type":"generate"'*)
      printf '%s\n' "$line" > "$d/request.part"; mv "$d/request.part" "$d/request"
      if [ -f "$d/die" ]; then rm -f "$d/die"; exit 3; fi
      if [ -f "$d/delay" ]; then sleep "$(cat "$d/delay")" > /dev/null; fi
      cat "$d/reply" ;;
  esac
done
)SH";


// Signal 0 delivers nothing and only tests that the process exists. The pid > 0 guard matters
// because kill() takes 0 and -1 as groups of processes, and -1 is what helper_pid() gives for no
// helper. A child that has exited but was not waited for still counts as alive, so expecting false
// here also checks that it was reaped.
bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Polls on the calling thread, so the predicate runs many times and must be repeatable.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = 10s) {
  for (auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts.
  return pred();
}

// Runs the real generation path against the scripted helper. The manager lives in a process-wide
// slot that outlasts a single test, so both SetUp and TearDown empty it. Tests steer the script
// through files in fake_ and judge the outcome from pids, log lines and the files the script
// leaves behind.
class SidecarFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    force_shutdown_sidecar();
    fake_ = tmp_.path() / "fake";
    fs::create_directories(fake_);
    helper_ = tmp_.path() / "llama-helper-fake";
    util::testing::write_file(helper_, FAKE_HELPER);
    fs::permissions(helper_, fs::perms::owner_all);
    // The environment has to be in place before the first generation starts a helper. Unsetting
    // the time-out makes the default of 300 apply, whatever the environment of the test run holds.
    env_.set("CORVANE_LLAMA_HELPER", helper_.string()).set("CZ_FAKE_DIR", fake_.string()).unset("LLAMA_IDLE_TIMEOUT");
    reply(R"({"type":"response","text":"Summary","error":null})");
    for (const char* file : {"Qwen3.5-2B-Q4_K_M.gguf", "gemma-3-1b-it-Q8_0.gguf"}) {
      fs::create_directories(app_data_ / "models" / "summary");
      // Only the file's presence matters to these tests, as the script never opens it. Two models
      // are installed, and a test for a missing file relies on others, such as gemma3:4b, being
      // absent.
      util::testing::write_file(app_data_ / "models" / "summary" / file, "GGUF");
    }
    // An hour keeps the background health and idle loops quiet during a test. Tests about those
    // loops shorten the intervals before their first generation.
    options_.timings.health_interval = 1h;
    options_.timings.idle_interval = 1h;
    options_.timings.exit_grace = 2s;
  }
  // Runs before the members are destroyed, so the helper is stopped while its folder still exists.
  void TearDown() override { force_shutdown_sidecar(); }

  // Replaced by a rename: the helper's `cat` of the last reply may still be reading, and a file rewritten in
  // place would hand it the new reply's tail past the old length as one more line.
  void reply(const std::string& line) {
    util::testing::write_file(fake_ / "reply.next", line + "\n");
    std::filesystem::rename(fake_ / "reply.next", fake_ / "reply");
  }
  // Holds for every later generation until a test removes the file. The script reads one line at a
  // time, so a ping or shutdown line sent during the sleep waits too.
  void delay(int seconds) { util::testing::write_file(fake_ / "delay", std::to_string(seconds)); }

  // Blocks the calling thread until the coroutine on runtime_ has set the promise. That wait is
  // what lets the coroutine use the locals and arguments by reference.
  util::Result<std::string> generate(const std::string& model, const std::optional<shell::CancelToken>& token = {}) {
    std::promise<util::Result<std::string>> done;
    auto answer = done.get_future();
    runtime_.spawn_task([&]() -> shell::Task<void> {
      auto task = generate_with_builtin(app_data_, model, system_, user_, token, options_);
      auto result = co_await std::move(task);
      done.set_value(std::move(result));
    });
    return answer.get();
  }
  // The generation on a thread of its own, once its request reached the helper.
  std::future<util::Result<std::string>> generate_in_background(const std::string& model,
                                                                std::optional<shell::CancelToken> token = {}) {
    // The file of an earlier generation would satisfy the wait below at once, before the new
    // request is sent.
    fs::remove(fake_ / "request");
    // The model name is captured by copy because the caller's string may be gone while the thread
    // still runs. The token is copied as well, and cancelling the test's own token still reaches
    // the generation.
    auto running = std::async(std::launch::async, [this, model, token] { return generate(model, token); });
    EXPECT_TRUE(eventually([&] { return fs::exists(fake_ / "request"); }));
    return running;
  }
  // Hands out a shared pointer copied under the lock, so a test can go on using the manager after
  // the slot was emptied or refilled.
  static std::shared_ptr<SidecarManager> manager() {
    std::lock_guard lock(sidecar_manager_slot().mutex);
    return sidecar_manager_slot().manager;
  }
  // An empty slot gives -1, the same value a manager without a running helper reports.
  static pid_t helper_pid() {
    auto m = manager();
    return m ? m->helper_pid() : -1;
  }

  // Has to stay above app_data_, whose initialiser reads tmp_.path(): members are initialised in
  // the order of declaration.
  util::testing::TempDir tmp_{"cz-sidecar"};
  util::testing::ScopedEnv env_;
  util::testing::LogCapture log_;
  fs::path fake_;
  fs::path helper_;
  fs::path app_data_ = tmp_.path() / "app-data";
  std::string system_ = "Summarise.";
  std::string user_ = "Transcript";
  GenerationOptions options_;
  // Declared last and therefore destroyed first, while the paths, options and environment above it
  // still exist.
  shell::Runtime runtime_{2, 4};
};

TEST_F(SidecarFixture, OneHelperPerModelStartedThroughNiceWithTheIdleTimeout) {
  ASSERT_EQ(generate("qwen3.5:2b"), "Summary");
  pid_t first = helper_pid();
  ASSERT_GT(first, 0);
  auto model = *get_model_by_name("qwen3.5:2b");
  auto path = app_data_ / "models" / "summary" / model.gguf_file;
  auto prompt = *format_prompt(model.template_name, system_, user_);
  // The request is compared byte for byte with what the builder gives for the same prompt,
  // sampling and path; the newline is the one that ends a protocol line.
  EXPECT_EQ(read_file(fake_ / "request"), build_generate_request(prompt, model, model.sampling, path) + "\n");
  // Started with LLAMA_IDLE_TIMEOUT and a niceness 10 above ours (capped at 19).
  int own_nice = 0;
  {
    std::istringstream stat(read_file("/proc/self/stat"));
    std::string field;
    // The niceness is the 19th field of the stat line. Each pass overwrites own_nice, so the last
    // field read is the one that stays.
    for (int i = 0; i < 19 && stat >> field; ++i) own_nice = std::atoi(field.c_str());
  }
  // With a niceness of 0 here the file reads "300 10"; with 15 it reads "300 19". Finding it under
  // the manager's pid also shows that this pid is the script itself and not a wrapper process.
  EXPECT_EQ(read_file(fake_ / ("started." + std::to_string(first))),
            "300 " + std::to_string(std::min(own_nice + 10, 19)) + "\n");

  ASSERT_EQ(generate("qwen3.5:2b"), "Summary");
  EXPECT_EQ(helper_pid(), first);
  // One line for two generations: the first had to start the helper and only the second found it
  // running.
  EXPECT_EQ(log_.count_containing("Sidecar already running with correct model"), 1u);

  ASSERT_EQ(generate("gemma3:1b"), "Summary");
  EXPECT_NE(helper_pid(), first);
  EXPECT_FALSE(alive(first));
  // The first one was asked to stop: it was healthy and idle.
  EXPECT_EQ(read_file(fake_ / "shutdowns"), std::to_string(first) + "\n");
}

TEST_F(SidecarFixture, ErrorRepliesAndEarlyFailuresKeepTheManager) {
  ASSERT_EQ(generate("qwen3.5:2b"), "Summary");
  pid_t pid = helper_pid();
  struct Case {
    std::string line;
    std::string error;
  };
  // The three ways a reply can fail: a response with a non-null error, an error message, and valid
  // JSON of a type that does not answer a generation, which is quoted whole.
  for (const auto& c : {Case{R"({"type":"response","text":"","error":"context full"})", "Generation failed: context full"},
                        Case{R"({"type":"error","message":"bad request"})", "Sidecar error: bad request"},
                        Case{R"({"type":"pong"})", R"(Failed to parse response: {"type":"pong"})"}}) {
    reply(c.line);
    auto result = generate("qwen3.5:2b");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  // The same pid after three failed replies: an error in a reply does not cost the helper its
  // life.
  EXPECT_EQ(helper_pid(), pid);
  EXPECT_EQ(generate("llama3").error(), "Unknown model: llama3");
  // This model is known but its file was not installed, so the error differs from the one for an
  // unknown name.
  auto missing = generate("gemma3:4b");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Model file not found: " +
                                 (app_data_ / "models" / "summary" / "gemma-3-4b-it-Q4_K_M.gguf").string() +
                                 ". Please download the model 'gemma3:4b' first.");
  shell::CancelToken early;
  early.cancel();
  EXPECT_EQ(generate("qwen3.5:2b", early).error(), "Generation cancelled before starting");
  // A cached path whose file went away is looked up again.
  fs::remove(app_data_ / "models" / "summary" / "Qwen3.5-2B-Q4_K_M.gguf");
  EXPECT_TRUE(generate("qwen3.5:2b").error().starts_with("Model file not found: "));
}

TEST_F(SidecarFixture, CancelMidExchangeKillsAtOnceAndAfterTheReplyKeepsTheHelper) {
  ASSERT_EQ(generate("qwen3.5:2b"), "Summary");
  // Long enough that the exchange is still waiting for its reply when the token is cancelled.
  delay(5);
  shell::CancelToken token;
  auto running = generate_in_background("qwen3.5:2b", token);
  pid_t pid = helper_pid();
  token.cancel();
  auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Generation cancelled by user");
  EXPECT_EQ(log_.count_containing("Sidecar shutdown during generation: killing directly"), 1u);
  EXPECT_EQ(log_.count_containing("Sidecar didn't exit gracefully"), 0u);
  EXPECT_FALSE(alive(pid));
  // The count of active requests must drop on the cancelled path too, or a later graceful stop
  // would wait for a request that no longer exists.
  EXPECT_EQ(manager()->active_requests(), 0u);

  // A token cancelled once the reply is in: the reply is dropped, the (new) helper runs on.
  fs::remove(fake_ / "delay");
  shell::CancelToken late;
  // The log line serves as a hook to cancel at an exact point, after the reply was read and before
  // the generation returns it.
  auto previous = util::exchange_log_sink([late](const util::LogRecord& record) {
    if (record.message.starts_with("Raw sidecar response received")) late.cancel();
  });
  auto dropped = generate("qwen3.5:2b", late);
  // Put back before the assertions, because a failing ASSERT leaves the test at once and would
  // leave this sink installed.
  util::set_log_sink(std::move(previous));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), "Generation cancelled");
  EXPECT_TRUE(alive(helper_pid()));
  EXPECT_TRUE(manager()->is_healthy());
}

TEST_F(SidecarFixture, ARequestOverItsLimitKillsTheHelper) {
  const auto usual_timeout = options_.request_timeout;
  // Shorter than the 3 s delay set below, so the limit passes while the script still sleeps.
  options_.request_timeout = 1s;
  delay(3);
  auto result = generate("qwen3.5:2b");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Request timed out after 1s");
  EXPECT_EQ(log_.count_containing("Request timeout after 1s, shutting down sidecar"), 1u);
  EXPECT_EQ(log_.count_containing("killing directly"), 1u);
  EXPECT_EQ(manager()->helper_pid(), -1);
  // The next generation starts a new helper (under the usual limit: a new helper on a loaded machine may take
  // longer than the second above).
  fs::remove(fake_ / "delay");
  options_.request_timeout = usual_timeout;
  auto next = generate("qwen3.5:2b");
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, "Summary");
}

TEST_F(SidecarFixture, ABarePongMarksTheHelperUnhealthyAndTheNextGenerationReplacesIt) {
  // The bare word is not JSON. Written before the first generation, it is the answer to every ping
  // the helper gets.
  util::testing::write_file(fake_ / "pong", "pong\n");
  options_.timings.health_interval = 50ms;
  options_.timings.exit_grace = 200ms;
  ASSERT_EQ(generate("qwen3.5:2b"), "Summary");
  pid_t first = helper_pid();
  ASSERT_TRUE(eventually([] { return !manager()->is_healthy(); }));
  EXPECT_GE(log_.count_containing("Health check failed: "), 1u);
  // Once marked unhealthy, the helper is no longer pinged; it stays in place until a generation
  // needs one.
  EXPECT_TRUE(eventually([&] { return log_.count_containing("sidecar unhealthy, skipping ping") > 0; }));
  ASSERT_EQ(generate("qwen3.5:2b"), "Summary");
  EXPECT_NE(helper_pid(), first);
  EXPECT_FALSE(alive(first));
}

// A helper that dies on a request is reaped at once: the next generation, long before any health ping, starts a
// new helper instead of writing to the closed pipe.
TEST_F(SidecarFixture, AHelperThatDiesOnARequestIsReapedAndTheNextGenerationStartsANewOne) {
  ASSERT_EQ(generate("qwen3.5:2b"), "Summary");
  pid_t first = helper_pid();
  // The script removes this file before it exits, so just one request fails and the replacement
  // helper answers normally.
  util::testing::write_file(fake_ / "die", "");
  auto failed = generate("qwen3.5:2b");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Sidecar closed stdout (process may have crashed)");
  EXPECT_FALSE(manager()->is_healthy());
  // Also fails for a child that exited but was not reaped.
  EXPECT_FALSE(alive(first));
  auto next = generate("qwen3.5:2b");
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, "Summary");
  EXPECT_NE(helper_pid(), first);
  EXPECT_EQ(log_.count_containing("Failed to write request to stdin"), 0u);
}

TEST_F(SidecarFixture, APongWithOtherMembersIsHealthy) {
  options_.timings.health_interval = 50ms;
  ASSERT_EQ(generate("qwen3.5:2b"), "Summary");
  // An unhealthy helper is skipped rather than pinged, so repeated pings show that the earlier
  // answers were accepted.
  EXPECT_TRUE(eventually([&] { return log_.count_containing("Health check: sending ping") >= 3; }));
  EXPECT_TRUE(manager()->is_healthy());
  EXPECT_EQ(log_.count_containing("Health check failed"), 0u);
}

TEST_F(SidecarFixture, ExitKillsAGeneratingHelperAtOnceAndAsksAnIdleOne) {
  force_shutdown_sidecar();  // an empty slot: nothing happens
  EXPECT_EQ(log_.count_containing("Force shutting down sidecar"), 0u);

  ASSERT_EQ(generate("qwen3.5:2b"), "Summary");
  pid_t idle = helper_pid();
  force_shutdown_sidecar();
  // The script notes its pid only when it reads a shutdown line, so this tells a request to stop
  // from a kill.
  EXPECT_EQ(read_file(fake_ / "shutdowns"), std::to_string(idle) + "\n");
  EXPECT_EQ(log_.count_containing("Sidecar exited with status: exit status: 0"), 1u);
  EXPECT_FALSE(manager());

  delay(5);
  auto running = generate_in_background("qwen3.5:2b");
  pid_t busy = helper_pid();
  force_shutdown_sidecar();
  EXPECT_EQ(log_.count_containing("killing directly"), 1u);
  EXPECT_FALSE(alive(busy));
  // No token was cancelled, so the waiting generation sees only that the pipe closed.
  EXPECT_EQ(running.get().error(), "Sidecar closed stdout (process may have crashed)");
  // Still the idle helper's pid alone: the busy one was never asked.
  EXPECT_EQ(read_file(fake_ / "shutdowns"), std::to_string(idle) + "\n");
}

TEST_F(SidecarFixture, GracefulStopWaitsForTheRequestThenKillsItPastTheLimit) {
  delay(5);
  auto running = generate_in_background("qwen3.5:2b");
  auto m = manager();
  int polls = 0;
  // The callback takes the place of the wait between polls. It only counts, so the ten minutes
  // pass at once while the script is still in its 5 s sleep.
  m->shutdown_gracefully({}, [&](std::chrono::milliseconds step) {
    EXPECT_EQ(step, 500ms);
    ++polls;
  });
  // 600 s hold 1200 steps of 500 ms, and the expected count is one more.
  EXPECT_EQ(polls, 1201);  // 600 s of 500 ms polls, counted rather than slept
  EXPECT_EQ(log_.count_containing("Timed out waiting for active requests (1 active), forcing shutdown"), 1u);
  EXPECT_EQ(log_.count_containing("killing directly"), 1u);
  EXPECT_FALSE(running.get());
}

TEST_F(SidecarFixture, TheSaveHandOverEmptiesTheSlotAndStopsTheHelperWhenItIsDone) {
  ASSERT_EQ(generate("qwen3.5:2b"), "Summary");
  pid_t pid = helper_pid();
  // The slot is empty when this returns, but the helper may still be on its way out, hence the
  // polling below.
  shutdown_sidecar_gracefully(runtime_);
  EXPECT_FALSE(manager());
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
  EXPECT_EQ(read_file(fake_ / "shutdowns"), std::to_string(pid) + "\n");
  // The next generation makes a new manager.
  EXPECT_EQ(generate("qwen3.5:2b"), "Summary");
  EXPECT_TRUE(manager());
}

TEST_F(SidecarFixture, LoopsOfAnEarlierSpawnEndAndTheNewHelperStillIdlesOut) {
  env_.set("LLAMA_IDLE_TIMEOUT", "0");
  options_.timings.idle_interval = 100ms;
  options_.timings.health_interval = 100ms;
  ASSERT_EQ(generate("qwen3.5:2b"), "Summary");
  ASSERT_EQ(generate("gemma3:1b"), "Summary");
  auto m = manager();
  // The generation number counts spawns: one for each model, both made by the same manager.
  EXPECT_EQ(m->generation(), 2u);
  // Idle for more than 0 s: the second helper's own idle loop stops it.
  ASSERT_TRUE(eventually([&] { return m->helper_pid() == -1; }));
  EXPECT_TRUE(log_.count_containing("Sidecar idle for ") >= 1u);
  // One health loop belongs to each spawn, so two exits show that neither was left running.
  EXPECT_TRUE(eventually([&] { return log_.count_containing("Health check loop exited") >= 2u; }));
}

// ---- The manager alone: idle ticks on an injected clock, the idle time-out, the search ------------------------

TEST_F(SidecarFixture, IdleTimeEqualToTheLimitKeepsTheHelperAndOneSecondMoreStopsIt) {
  env_.set("LLAMA_IDLE_TIMEOUT", "120");
  // Shared between the test and the callback, so moving the time forward here is seen by the
  // manager.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  SidecarTimings timings;
  timings.now = [now] { return *now; };
  auto created = SidecarManager::create(nullptr, timings);
  ASSERT_TRUE(created) << created.error();
  auto m = *created;
  EXPECT_EQ(m->idle_timeout_secs(), 120u);
  ASSERT_TRUE(m->spawn(app_data_ / "models" / "summary" / "Qwen3.5-2B-Q4_K_M.gguf"));
  const auto gen = m->generation();
  *now += 120s;
  // True means the loop may go on: 120 s is the limit itself, not past it.
  EXPECT_TRUE(m->idle_tick(gen));
  EXPECT_GT(m->helper_pid(), 0);
  *now += 1s;
  // At 121 s the tick stops the helper and returns false, which ends the loop.
  EXPECT_FALSE(m->idle_tick(gen));
  EXPECT_EQ(m->helper_pid(), -1);
  EXPECT_EQ(log_.count_containing("Sidecar idle for 121s (timeout: 120s), shutting down"), 1u);
  // A loop of an earlier spawn ends at its next tick; a running exchange counts as activity.
  ASSERT_TRUE(m->spawn(app_data_ / "models" / "summary" / "Qwen3.5-2B-Q4_K_M.gguf"));
  // The old number ends the tick without touching the new helper, which the current number's tick
  // below still finds in order.
  EXPECT_FALSE(m->idle_tick(gen));
  EXPECT_FALSE(m->health_tick(gen));
  EXPECT_TRUE(m->idle_tick(m->generation()));
  m->shutdown();
  EXPECT_EQ(log_.count_containing("Sidecar shutdown complete"), 2u);
  m->shutdown();  // nothing running: the cells are emptied all the same
  EXPECT_EQ(log_.count_containing("Sidecar shutdown complete"), 3u);
  EXPECT_EQ(m->send_request("{}", 1s).error().message, "Sidecar not running");
}

TEST(IdleTimeout, DecimalWithAnOptionalPlusElseThreeHundred) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t expected;
  };
  // The largest 64-bit value is accepted and one more overflows into the default. "0" is a valid
  // limit and not a request for the default.
  for (const auto& c : {Case{"120", 120}, Case{"+120", 120}, Case{"0", 0}, Case{"18446744073709551615", UINT64_MAX},
                        Case{"-5", 300}, Case{"abc", 300}, Case{"", 300}, Case{"+", 300}, Case{"-", 300},
                        Case{"12 ", 300}, Case{"18446744073709551616", 300}, Case{std::nullopt, 300}}) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    EXPECT_EQ(parse_idle_timeout(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt), c.expected);
  }
}

TEST(HelperSearch, OverrideThenExecutableFolderThenResourcesThenTheBuildTree) {
  util::testing::TempDir tmp("cz-helper-search");
  auto make = [&](const fs::path& path, bool executable = true) {
    fs::create_directories(path.parent_path());
    util::testing::write_file(path, "#!/bin/sh\n");
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return path;
  };
  auto exe = tmp.path() / "exe";
  auto res = tmp.path() / "res";
  fs::create_directories(exe);
  fs::create_directories(res);
  // The override, target and build tree are left unset, so only these two folders can supply a
  // result.
  HelperSearch search{.exe_dir = exe, .resource_dir = res.string()};
  EXPECT_EQ(find_helper(search).error(), HELPER_NOT_FOUND);

  // Never chosen: ".d" names, non-executable files, folders, names too short.
  make(exe / "llama-helper.d");
  make(exe / ("llama-helper-" + std::string(build_target_triple()) + ".d"));
  make(exe / "llama-helper-aaa", false);
  fs::create_directories(exe / "llama-helper-dir");
  // One character short of the required name.
  make(exe / "llama-helpe");
  EXPECT_EQ(find_helper(search).error(), HELPER_NOT_FOUND);

  // The listing rule takes the first qualifying name in byte order.
  make(res / "llama-helper-zz");
  // "llama-helper" is a prefix of "llama-helper-zz" and so sorts before it, though it was created
  // later.
  make(res / "llama-helper");
  EXPECT_EQ(*find_helper(search), res / "llama-helper");
  // The order of folders comes before the order of names: this file wins although "llama-helper"
  // in the resource folder would sort first.
  make(exe / "llama-helper-b");
  EXPECT_EQ(*find_helper(search), exe / "llama-helper-b");
  // The exact name wins over the listing; TARGET chooses it.
  auto exact = make(exe / ("llama-helper-" + std::string(build_target_triple())));
  EXPECT_EQ(*find_helper(search), exact);
  auto other = make(exe / "llama-helper-aarch64-apple-darwin");
  // The file for the build's own triple is still there, so the result shows that the target
  // replaces it in the exact name.
  search.target = "aarch64-apple-darwin";
  EXPECT_EQ(*find_helper(search), other);

  // The override, when it names an existing path; an empty or missing one is passed over.
  search.helper_env = "";
  EXPECT_EQ(*find_helper(search), other);
  search.helper_env = (tmp.path() / "missing").string();
  EXPECT_EQ(*find_helper(search), other);
  auto chosen = make(tmp.path() / "chosen");
  search.helper_env = chosen.string();
  EXPECT_EQ(*find_helper(search), chosen);

  // The development build tree: <root>/build/src/llama-helper-<triple>, the root two levels above src/llm.
  HelperSearch dev{.dev_source_dir = (tmp.path() / "repo" / "src" / "llm").string()};
  fs::create_directories(tmp.path() / "repo" / "src" / "llm");
  EXPECT_EQ(find_helper(dev).error(), HELPER_NOT_FOUND);
  auto built = make(tmp.path() / "repo" / "build" / "src" / ("llama-helper-" + std::string(build_target_triple())));
  EXPECT_EQ(*find_helper(dev), built);
  // A relative path of one component has no folder two levels up, which is a different error from
  // a helper that was not found.
  dev.dev_source_dir = "llm";
  EXPECT_EQ(find_helper(dev).error(), "Failed to determine project root");
}

}  // namespace
}  // namespace corvane::llm
