// A Parakeet model download of 1 GiB over loopback through the real download path (ModelDownloads, the libcurl
// client, the partial file, its sync and rename). Goal: the downloading process grows by at most 32 MiB of
// resident memory while it runs. The bytes are generated on the fly by a server in a child process, so the figures
// are the client's alone; the downloaded folder lives in a temporary folder removed at the end.
//
// Counters: "rss_growth_mib" (the highest resident set seen during the download, sampled and from VmHWM, less the
// resident set just before it), "throughput_mib_s", "goal_met" (1 or 0), and "verified" (1 when every byte read
// back matches what the server sent).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "parakeet_engine/model_download.h"
#include "parakeet_engine/parakeet_engine.h"
#include "shell/runtime.h"
#include "download_support.h"
#include "util/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::parakeet_engine;
using namespace corvane::bench;

constexpr std::uint64_t kEncoderBytes = 1ull << 30;
constexpr std::uint64_t kSmallFileBytes = 4096;
constexpr double kGoalMiB = 32.0;
constexpr const char* kModel = "parakeet-tdt-0.6b-v3-int8";

// ---- The benchmark ---------------------------------------------------------------------------------------------

void BM_DownloadOneGiBOverLoopback(benchmark::State& state) {
  util::testing::TempDir tmp("cz-parakeet-download-bench");
  Catalogue catalogue = Catalogue::built_in();
  ExpectedSizes sizes;
  std::map<std::string, std::uint64_t> served;
  for (auto& file : catalogue.int8_files) {
    file.min_size = 1;
    const std::uint64_t size = file.name == INT8_ENCODER_FILE ? kEncoderBytes : kSmallFileBytes;
    sizes.v3_int8[file.name] = size;
    served["/hub3/" + file.name] = size;
  }
  PatternServer server(served);
  if (!server.running()) return state.SkipWithError("the loopback server did not start");

  for (auto _ : state) {
    shell::Runtime runtime{2, 2};
    auto made = ParakeetEngine::new_with_models_dir(tmp.path(), catalogue);
    if (!made) return state.SkipWithError(made.error().c_str());
    auto engine = *made;
    DownloadOptions options;
    options.sources = {server.base("/hub3"), server.base("/hub2"), ""};
    options.sizes = sizes;
    engine->downloads().set_options(options);
    boost::asio::co_spawn(runtime.executor(), engine->discover_models(), boost::asio::use_future).get();

    std::uint64_t total = 0;
    for (const auto& [path, size] : served) total += size;
    const fs::path folder = tmp.path() / "parakeet" / kModel;
    fs::remove_all(folder);

    std::size_t reports = 0;
    DownloadWatch watch;
    auto done = boost::asio::co_spawn(
                    runtime.executor(),
                    engine->downloads().download_model(kModel, [&reports](DetailedDownloadProgress) { ++reports; }),
                    boost::asio::use_future)
                    .get();
    watch.stop();
    if (!done) return state.SkipWithError(done.error().c_str());
    watch.report(state, "parakeet_download_bench", total, kGoalMiB, reports,
                 matches_pattern(folder / INT8_ENCODER_FILE, kEncoderBytes));
    fs::remove_all(folder);
  }
}
BENCHMARK(BM_DownloadOneGiBOverLoopback)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
