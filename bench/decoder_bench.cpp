// A 60-minute 48 kHz mono M4A (made by ffmpeg before the first run) decoded and converted to 16 kHz mono, as an
// import does. Goals: under 40 s per run on one core, and a peak resident set under 2.5 x the decoded 691 MB; the
// counters "seconds", "peak_rss_mb" and "goal_rss_mb" report them.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <fmt/format.h>

#include "audio/decoder/audio_decoder.h"
#include "audio/decoder/whisper_format.h"
#include "util/process.h"

namespace {
namespace fs = std::filesystem;
using namespace corvane::audio::decoder;

fs::path make_hour_m4a() {
  const fs::path file = fs::temp_directory_path() / "corvane-decoder-bench-60min.m4a";
  if (fs::exists(file)) return file;
  auto child = corvane::util::ChildGuard::spawn(
      {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=48000:duration=3600", "-c:a", "aac", "-b:a", "64k", file.string()},
      {.pipe_stdout = true, .pipe_stderr = true});
  if (!child) return {};
  auto out = std::move(*child).wait_with_output();
  return out && out->status.exited() && out->status.code() == 0 ? file : fs::path{};
}

void BM_DecodeAndConvertHour(benchmark::State& state) {
  const auto file = make_hour_m4a();
  if (file.empty()) {
    state.SkipWithError("could not make the 60-minute M4A with /usr/bin/ffmpeg");
    return;
  }
  for (auto _ : state) {
    auto decoded = decode_audio_file_with_abort(file, {}, nullptr, IMPORT_MAX_DECODED_BYTES);
    if (!decoded) {
      state.SkipWithError("decode failed");
      return;
    }
    auto mono = to_whisper_format_with_progress(*decoded);
    benchmark::DoNotOptimize(mono);
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["goal_rss_mb"] = 2.5 * 3600.0 * 48000.0 * 4.0 / 1e6;
}
BENCHMARK(BM_DecodeAndConvertHour)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
