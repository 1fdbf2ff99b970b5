// The page's calls in the real web view: what becomes of their answers in the shell's memory, and the words of a
// call the shell refuses before any command runs.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shell/dispatcher.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/tests/gtk_test_support.h"
#include "util/testing/temp_dir.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizers' allocator figure (sanitizer/allocator_interface.h, which GCC does not ship).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace corvane::shell::gtk {
namespace {

namespace fs = std::filesystem;
using testing::pump_until;

const bool kPageCallsEnvironment = testing::prepare_gtk_environment();

// Bytes the process's allocator holds for the program now, of every thread. Under the sanitizers their own
// allocator counts them (glibc's figures read nothing there).
std::size_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// A page that says it has loaded; each test drives it with scripts.
constexpr const char* kPage = R"html(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
  window.corvane.invoke('report', {key: 'loaded', value: ''});
</script></body></html>)html";

// About the size of a transcript row's answer.
const std::string kAnswer(1000, 'a');

// What the page reported, by key: written on the command's thread, read on the test's.
class Reports {
 public:
  void put(std::string key, std::string value) {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::move(key), std::move(value));
  }
  std::optional<std::string> get(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto found = values_.find(key);
    return found == values_.end() ? std::nullopt : std::optional<std::string>(found->second);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> values_;
};

struct PageCallsTest : ::testing::Test {
  util::testing::TempDir dir{"gtk-page-calls"};
  Reports reports;
  std::unique_ptr<GtkShell> shell;

  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
    util::testing::write_file(dir / "ui" / "index.html", kPage);
    fs::copy_file(fs::path(CORVANE_SOURCE_DIR) / "ui" / "bridge.js", dir / "ui" / "bridge.js");

    auto table = std::make_shared<CommandTable>();
    ASSERT_TRUE(table->add(command("long_answer", CommandMode::Task, 1, [] { return kAnswer; })));
    ASSERT_TRUE(table->add(command(
        "report", CommandMode::Immediate, 1,
        [this](std::string key, std::string value) { reports.put(std::move(key), std::move(value)); },
        Arg<std::string>{"key"}, Arg<std::string>{"value"})));
    ShellHooks hooks;
    hooks.app_data_dir = [data = dir / "data"] { return Result<fs::path>(data); };
    hooks.invoke_handler = Dispatcher(table).handler();
    GtkShellOptions options;
    options.page_folder = dir / "ui";
    options.worker_threads = 2;
    auto built = GtkShell::build(std::move(hooks), options);
    ASSERT_TRUE(built) << built.error();
    shell = std::move(*built);
  }

  // Runs `body` with the main window's page loaded, inside the shell's event loop.
  void with_page(const std::function<void(Window&)>& body) {
    shell->run_on_main_thread([this, body] {
      // A failed assertion leaves this function early; the loop must end all the same.
      std::unique_ptr<GtkShell, void (*)(GtkShell*)> exit(shell.get(), [](GtkShell* s) { s->request_exit(0); });
      auto main = shell->create_window(main_window_config());
      ASSERT_TRUE(main) << main.error();
      ASSERT_TRUE(pump_until([&] { return reports.get("loaded").has_value(); })) << "the page never loaded";
      body(**main);
    });
    shell->run([](Shell&, RunEvent&) {});
  }

  // Has the page ask long_answer `calls` times, 50 at once, and waits until every answer has come and was whole.
  void answer_calls(Window& page, int calls, const std::string& key) {
    const std::string script =
        "(async () => { let whole = 0;"
        "  for (let done = 0; done < " + std::to_string(calls) + "; done += 50) {"
        "    const answers = await Promise.all(Array.from({length: 50}, () => window.corvane.invoke('long_answer')));"
        "    whole += answers.filter((a) => a.length === " + std::to_string(kAnswer.size()) + ").length;"
        "  }"
        "  await window.corvane.invoke('report', {key: '" + key + "', value: String(whole)}); })();";
    ASSERT_TRUE(page.eval_script(script));
    ASSERT_TRUE(pump_until([&] { return reports.get(key).has_value(); })) << "the answers never all came";
    EXPECT_EQ(reports.get(key), std::to_string(calls));
  }
};

// Every answer goes to the page as a function call's arguments; once the page has it, the shell holds none of it.
// A kept answer shows as at least its own text per call in every round; what WebKit and the loop set up once (a
// table that grows, a pool) lands in one round at most, so the smaller of two rounds' growth is the one judged.
TEST_F(PageCallsTest, TheShellKeepsNothingOfTheAnswersItSent) {
  constexpr int kRounds = 2;
  constexpr int kCallsPerRound = 2000;
  std::vector<std::size_t> heap;
  with_page([&](Window& page) {
    // A first round fills what stays for good (caches, pools) before anything is measured.
    answer_calls(page, 500, "warm");
    heap.push_back(live_heap_bytes());
    for (int round = 0; round < kRounds; ++round) {
      answer_calls(page, kCallsPerRound, "round " + std::to_string(round));
      // Answers sent last may still wait for their call's completion on the loop.
      for (int i = 0; i < 200; ++i) g_main_context_iteration(nullptr, FALSE);
      heap.push_back(live_heap_bytes());
    }
  });
  ASSERT_EQ(heap.size(), kRounds + 1u);
  std::size_t least_growth = SIZE_MAX;
  std::string figures;
  for (int round = 0; round < kRounds; ++round) {
    const std::size_t growth = heap[round + 1] > heap[round] ? heap[round + 1] - heap[round] : 0;
    least_growth = std::min(least_growth, growth);
    figures += " " + std::to_string(growth);
  }
  EXPECT_LT(least_growth / kCallsPerRound, kAnswer.size() / 2)
      << "bytes the heap grew by in each round of " << kCallsPerRound << " answers:" << figures;
}

// A message the shell cannot read is refused as such: nothing of it (its token, its origin) could be known, so it is
// not blamed on its origin. A readable call without the page's token still is.
TEST_F(PageCallsTest, ACallThatCannotBeReadIsRefusedInWordsThatSaySo) {
  struct Case {
    const char* key;
    const char* call;  // an expression giving the promise of the call
    const char* refusal;
  };
  // Each would-be call reports under "ran" if it ever reached its command.
  const std::string refused = caller_refused_message("report");
  const Case cases[] = {
      {"lone surrogate", "window.corvane.invoke('report', {key: 'ran', value: 'a\\ud800b'})",
       "The call could not be read: unexpected end of hex escape at line 1 column "},
      {"too deep",
       "window.corvane.invoke('report', {key: 'ran', value: JSON.parse('['.repeat(130) + ']'.repeat(130))})",
       "The call could not be read: recursion limit exceeded at line 1 column "},
      {"not text", "channel.postMessage(5)", "The call could not be read: the message is not text"},
      {"not an object", "channel.postMessage('[1]')", "The call could not be read: the message is not a JSON object"},
      {"no token",
       "channel.postMessage(JSON.stringify({token: '', kind: 'invoke', id: 'x', cmd: 'report',"
       "  args: {key: 'ran', value: ''}}))",
       refused.c_str()},
  };
  with_page([&](Window& page) {
    for (const auto& c : cases) {
      // A refusal comes as an Error; its words are its message.
      const std::string script = std::string("(() => { const channel = window.webkit.messageHandlers.corvane;") +
                                 "  const report = (value) => window.corvane.invoke('report', {key: '" + c.key +
                                 "', value: String(value)});  " + c.call +
                                 ".then((r) => report('answered ' + r),"
                                 "      (e) => report(e instanceof Error ? e.message : e)); })();";
      ASSERT_TRUE(page.eval_script(script)) << c.key;
      ASSERT_TRUE(pump_until([&] { return reports.get(c.key).has_value(); })) << c.key;
    }
  });
  for (const auto& c : cases) {
    const std::string seen = reports.get(c.key).value_or("");
    // The position in the message depends on the page's token and the call's id; the words do not.
    EXPECT_EQ(seen.substr(0, std::string_view(c.refusal).size()), c.refusal) << c.key << ": " << seen;
  }
  EXPECT_EQ(reports.get("ran"), std::nullopt);
}

}  // namespace
}  // namespace corvane::shell::gtk
