// A built-in summary model download of 1 GiB over loopback through the real download path (ModelManager, the
// streamed libcurl GET, the 8 MiB write buffer, the partial file, its sync, signature check and rename). Goal: the
// downloading process grows by at most 32 MiB of resident memory while it runs. The bytes are generated on the
// fly by a server in a child process, so the figures are the client's alone; the models folder lives in a
// temporary folder removed at the end.
//
// Counters: "rss_growth_mib" (the highest resident set seen during the download, sampled and from VmHWM, less the
// resident set just before it), "throughput_mib_s", "goal_met" (1 or 0), and "verified" (1 when every byte read
// back matches what the server sent).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "download_support.h"
#include "llm/model_manager.h"
#include "util/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::bench;

constexpr std::uint64_t kModelBytes = 1ull << 30;
constexpr double kGoalMiB = 32.0;
constexpr const char* kModel = "qwen3.5:2b";

void BM_BuiltinModelDownloadOneGiB(benchmark::State& state) {
  util::testing::TempDir tmp("cz-builtin-download-bench");
  PatternServer server({{"/hub/model.gguf", kModelBytes}});
  if (!server.running()) return state.SkipWithError("the loopback server did not start");

  for (auto _ : state) {
    llm::DownloadOptions options;
    options.sources = {{kModel, {server.base("/hub/model.gguf"), ""}}};
    auto made = llm::ModelManager::new_with_models_dir(tmp.path() / "models" / "summary", options);
    if (!made) return state.SkipWithError(made.error().c_str());
    auto store = *made;
    if (auto ready = store->init(); !ready) return state.SkipWithError(ready.error().c_str());
    const fs::path file = store->get_model_info(kModel)->path;
    fs::remove(file);

    std::size_t reports = 0;
    DownloadWatch watch;
    auto done = store->download_model_detailed(kModel, [&reports](llm::DownloadProgress) { ++reports; });
    watch.stop();
    if (!done) return state.SkipWithError(done.error().c_str());
    watch.report(state, "builtin_model_download_bench", kModelBytes, kGoalMiB, reports,
                 matches_pattern(file, kModelBytes));
    fs::remove(file);
  }
}
BENCHMARK(BM_BuiltinModelDownloadOneGiB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
