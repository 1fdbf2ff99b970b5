// The description of a 30-minute WebM written through a pipe, as a browser records one: it declares no length,
// so the duration comes from counting the decode. Goal: the resident set grows by under 50 MB while the file is
// described (holding its decoded samples would take 345 MB). Counters: "rss_growth_mb" (peak resident set during
// the call minus the resident set before it), "goal_rss_growth_mb", "duration_seconds".
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "import/source_check.h"
#include "process_memory.h"
#include "util/process.h"

namespace {
namespace fs = std::filesystem;

fs::path make_piped_webm() {
  const fs::path file = fs::temp_directory_path() / "corvane-import-duration-bench-30min.webm";
  if (fs::exists(file)) return file;
  auto child = corvane::util::ChildGuard::spawn(
      {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=48000:duration=1800", "-c:a", "libopus", "-b:a", "32k", "-f", "webm",
       "pipe:1"},
      {.pipe_stdout = true, .pipe_stderr = true});
  if (!child) return {};
  auto out = std::move(*child).wait_with_output();
  if (!out || !out->status.exited() || out->status.code() != 0) return {};
  std::ofstream(file, std::ios::binary) << out->stdout_data;
  return file;
}

void BM_DescribePipedWebm30Min(benchmark::State& state) {
  const auto file = make_piped_webm();
  if (file.empty()) {
    state.SkipWithError("could not make the 30-minute WebM with /usr/bin/ffmpeg");
    return;
  }
  // The decoder's temporary WAV goes to the application data of a private folder, not the user's.
  const fs::path config_home = fs::temp_directory_path() / "corvane-import-duration-bench-config";
  fs::create_directories(config_home);
  ::setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
  double growth = 0.0;
  double duration = 0.0;
  for (auto _ : state) {
    corvane::bench::reset_peak();  // the peak resident set starts again from the current one
    const double before = corvane::bench::status_mib("VmRSS");
    auto info = corvane::import::validate_audio_file(file);
    if (!info) {
      state.SkipWithError(info.error().c_str());
      return;
    }
    growth = corvane::bench::status_mib("VmHWM") - before;
    duration = info->duration_seconds;
  }
  state.counters["rss_growth_mb"] = growth;
  state.counters["goal_rss_growth_mb"] = 50.0;
  state.counters["duration_seconds"] = duration;
}
BENCHMARK(BM_DescribePipedWebm30Min)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
