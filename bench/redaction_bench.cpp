// The per-line pass runs for every log message: a line with nothing to redact must cost a scan and no copy,
// also with the remembered-name set at its 256-name bound.
#include <benchmark/benchmark.h>

#include <string>

#include "util/log_redact.h"

namespace {

const std::string kPlainLine =
    "[TX_GAP] meeting=42 segment=17 start_ms=120340 end_ms=125900 gap_ms=5560 reason=silence engine=whisper";

void fill_remembered_names() {
  static const bool filled = [] {
    for (int i = 0; i < 256; ++i) corvane::util::hash_and_remember("Bench Device " + std::to_string(i));
    return true;
  }();
  (void)filled;
}

void BM_SanitizeNoMatch(benchmark::State& state) {
  for (auto _ : state) {
    auto out = corvane::util::sanitize_log_line(kPlainLine);
    benchmark::DoNotOptimize(out);
    if (out) state.SkipWithError("a plain line was copied");
  }
}
BENCHMARK(BM_SanitizeNoMatch);

void BM_SanitizeNoMatch256Names(benchmark::State& state) {
  fill_remembered_names();
  for (auto _ : state) {
    auto out = corvane::util::sanitize_log_line(kPlainLine);
    benchmark::DoNotOptimize(out);
    if (out) state.SkipWithError("a plain line was copied");
  }
}
BENCHMARK(BM_SanitizeNoMatch256Names);

void BM_SanitizeNameAndPath256Names(benchmark::State& state) {
  fill_remembered_names();
  const std::string line = "[AUDIO] opened Bench Device 200 for /home/alice/rec/Standup_2024-05-01_10-30/audio.mp4";
  for (auto _ : state) {
    auto out = corvane::util::sanitize_log_line(line);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SanitizeNameAndPath256Names);

}  // namespace
