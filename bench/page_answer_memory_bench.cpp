// The window process's memory over 10,000 page answers: a page in the shell's real web view asks a command whose
// answer is 1 KB (about a transcript row's) 10,000 times, 50 calls at once, and the process's resident set and its
// allocator's live bytes are read before (after 500 answers that fill WebKit's caches) and after. An answer the
// shell kept would show as at least its own size per call; goal: "heap_kept_per_answer_b" far below the answer's
// 1,000 bytes, whatever the number of answers. "rss_growth_mb" also moves with what WebKit and its script engine
// hold in heaps of their own, outside the allocator. Needs a display (scripts/test-services.sh gives one).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "process_memory.h"
#include "shell/dispatcher.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/tests/gtk_test_support.h"

namespace {
namespace fs = std::filesystem;
using namespace corvane::shell;
using corvane::bench::status_mib;

constexpr int kWarmAnswers = 500;
constexpr int kAnswers = 10000;
const std::string kAnswer(1000, 'a');

std::size_t live_heap_bytes() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The page asks `calls` answers and then says how many it got, through "done".
std::string ask_script(int calls) {
  return "(async () => { let got = 0;"
         "  while (got < " + std::to_string(calls) + ") {"
         "    await Promise.all(Array.from({length: 50}, () => window.corvane.invoke('long_answer')));"
         "    got += 50;"
         "  }"
         "  window.corvane.invoke('done', {n: got}); })();";
}

void BM_TenThousandPageAnswers(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no display: run it through scripts/test-services.sh");
    return;
  }
  corvane::shell::gtk::testing::prepare_gtk_environment();
  std::string folder = (fs::temp_directory_path() / "page-answer-bench-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const fs::path ui = fs::path(folder) / "ui";
  fs::create_directories(ui);
  std::ofstream(ui / "index.html") << "<!doctype html><html><body><script>"
                                      "window.corvane.invoke('done', {n: 0});</script></body></html>";
  fs::copy_file(fs::path(CORVANE_SOURCE_DIR) / "ui" / "bridge.js", ui / "bridge.js");

  std::atomic<int> done{-1};
  auto table = std::make_shared<CommandTable>();
  (void)table->add(command("long_answer", CommandMode::Task, 1, [] { return kAnswer; }));
  (void)table->add(command("done", CommandMode::Immediate, 1, [&done](int n) { done = n; }, Arg<int>{"n"}));
  ShellHooks hooks;
  hooks.app_data_dir = [data = fs::path(folder) / "data"] { return Result<fs::path>(data); };
  hooks.invoke_handler = Dispatcher(table).handler();
  gtk::GtkShellOptions options;
  options.page_folder = ui;
  options.worker_threads = 2;
  auto shell = gtk::GtkShell::build(std::move(hooks), options);
  if (!shell) {
    state.SkipWithError(shell.error().c_str());
    return;
  }

  double rss_before = 0, rss_after = 0;
  std::size_t heap_before = 0, heap_after = 0;
  bool answered = true;
  for (auto _ : state) {
    (*shell)->run_on_main_thread([&] {
      auto page = (*shell)->create_window(gtk::main_window_config());
      auto ask = [&](int calls) {
        done = -1;
        answered = answered && page && (*page)->eval_script(ask_script(calls)) &&
                   gtk::testing::pump_until([&] { return done.load() >= calls; }, std::chrono::seconds(600));
      };
      answered = page && gtk::testing::pump_until([&] { return done.load() == 0; });
      ask(kWarmAnswers);
      rss_before = status_mib("VmRSS");
      heap_before = live_heap_bytes();
      ask(kAnswers);
      for (int i = 0; i < 200; ++i) g_main_context_iteration(nullptr, FALSE);
      rss_after = status_mib("VmRSS");
      heap_after = live_heap_bytes();
      (*shell)->request_exit(0);
    });
    (*shell)->run([](Shell&, RunEvent&) {});
  }
  shell->reset();
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (!answered) {
    state.SkipWithError("the page's answers did not all come");
    return;
  }
  state.counters["rss_before_mb"] = rss_before;
  state.counters["rss_after_mb"] = rss_after;
  state.counters["rss_growth_mb"] = rss_after - rss_before;
  state.counters["heap_kept_per_answer_b"] =
      heap_after > heap_before ? static_cast<double>(heap_after - heap_before) / kAnswers : 0.0;
}
BENCHMARK(BM_TenThousandPageAnswers)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
