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

    const bool peak_reset = reset_peak();
    const std::uint64_t before_kib = status_kib("VmRSS");
    std::size_t reports = 0;
    RssSampler sampler;
    const auto started = std::chrono::steady_clock::now();
    auto done = store->download_model_detailed(kModel, [&reports](llm::DownloadProgress) { ++reports; });
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::uint64_t sampled_kib = sampler.stop();
    const std::uint64_t hwm_kib = peak_reset ? status_kib("VmHWM") : 0;
    if (!done) return state.SkipWithError(done.error().c_str());

    const std::uint64_t peak_kib = std::max(sampled_kib, hwm_kib);
    const double growth_mib = static_cast<double>(peak_kib > before_kib ? peak_kib - before_kib : 0) / 1024.0;
    const double throughput = static_cast<double>(kModelBytes) / (1024.0 * 1024.0) / elapsed;
    const bool verified = matches_pattern(file, kModelBytes);
    state.counters["rss_before_mib"] = static_cast<double>(before_kib) / 1024.0;
    state.counters["rss_growth_mib"] = growth_mib;
    state.counters["throughput_mib_s"] = throughput;
    state.counters["goal_met"] = growth_mib <= kGoalMiB ? 1 : 0;
    state.counters["verified"] = verified ? 1 : 0;
    fmt::print(stderr,
               "builtin_model_download_bench: {:.1f} MiB in {:.2f} s = {:.0f} MiB/s; resident before {:.1f} MiB, "
               "growth {:.1f} MiB (sampled peak {:.1f}, VmHWM {}), goal {:.0f} MiB {}; {} progress reports; bytes "
               "{}\n",
               static_cast<double>(kModelBytes) / (1024.0 * 1024.0), elapsed, throughput,
               static_cast<double>(before_kib) / 1024.0, growth_mib, static_cast<double>(sampled_kib) / 1024.0,
               peak_reset ? fmt::format("{:.1f}", static_cast<double>(hwm_kib) / 1024.0) : "not resettable",
               kGoalMiB, growth_mib <= kGoalMiB ? "met" : "MISSED", reports, verified ? "verified" : "DIFFER");
    fs::remove(file);
  }
}
BENCHMARK(BM_BuiltinModelDownloadOneGiB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
