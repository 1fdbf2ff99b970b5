// The recovery of an interrupted hour: 120 checkpoints of 30 s (one hour of audio) checked one by one with
// ffmpeg, joined into audio.mp4 and published. Goal: at most 15 s. The checkpoints are encoded once with ffmpeg
// into a cache folder of the build tree (about a minute the first time) and copied into a fresh meeting folder
// before every timed round.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/ffmpeg/encode.h"
#include "audio/recording/audio_recovery.h"
#include "audio/recording/incremental_saver.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane::audio;

constexpr std::uint32_t kCheckpoints = 120;
constexpr double kGoalSeconds = 15.0;

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "recovery_bench: {}\n", what);
  std::exit(1);
}

// Checkpoint i holds 30 s of a tone of its own, so no two files are alike.
void encode_checkpoint(const fs::path& dir, std::uint32_t index) {
  std::vector<float> samples(recording::CHECKPOINT_SECONDS * 16'000);
  const double hz = 220.0 + index;
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.25f * static_cast<float>(std::sin(2.0 * M_PI * hz * static_cast<double>(i) / 16'000.0));
  auto r = ffmpeg::encode_single_audio(ffmpeg::sample_bytes(samples), 16'000, 1,
                                       dir / recording::checkpoint_file_name(index), fs::path("/usr/bin/ffmpeg"));
  if (!r) die(fmt::format("checkpoint {}: {}", index, r.error()));
}

// The cached checkpoints, made on every core the first time; "complete" marks a finished set.
fs::path cached_checkpoints() {
  const fs::path dir = fs::path(CORVANE_BINARY_DIR) / "bench-cache" / "recovery-checkpoints";
  if (fs::exists(dir / "complete")) return dir;
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::atomic<std::uint32_t> next{0};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) {
    workers.emplace_back([&] {
      for (std::uint32_t i = next++; i < kCheckpoints; i = next++) encode_checkpoint(dir, i);
    });
  }
  for (auto& w : workers) w.join();
  std::ofstream(dir / "complete") << kCheckpoints << "\n";
  return dir;
}

void BM_Recover120Checkpoints(benchmark::State& state) {
  const fs::path cache = cached_checkpoints();
  const fs::path base = fs::temp_directory_path() / fmt::format("cz-recovery-bench-{}", ::getpid());
  double worst = 0.0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path folder = base / fmt::format("Hour_2025-03-04_09-07-{:02}", round++);
    fs::create_directories(folder / ".checkpoints");
    for (std::uint32_t i = 0; i < kCheckpoints; ++i)
      fs::copy_file(cache / recording::checkpoint_file_name(i),
                    folder / ".checkpoints" / recording::checkpoint_file_name(i));
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    auto recovered = recording::recover_audio_from_checkpoints(folder);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.PauseTiming();
    if (!recovered) die(recovered.error());
    if (recovered->status != "success" || recovered->chunk_count != kCheckpoints)
      die(fmt::format("{} with {} chunks: {}", recovered->status, recovered->chunk_count, recovered->message));
    worst = std::max(worst, secs);
    fs::remove_all(folder);
    state.ResumeTiming();
  }
  fs::remove_all(base);
  state.counters["worst_s"] = worst;
  state.counters["goal_s"] = kGoalSeconds;
  fmt::print(stderr, "recovery of {} checkpoints ({} min of audio): worst {:.2f} s against the {:.0f} s goal ({})\n",
             kCheckpoints, kCheckpoints * recording::CHECKPOINT_SECONDS / 60, worst, kGoalSeconds,
             worst <= kGoalSeconds ? "met" : "missed");
}
BENCHMARK(BM_Recover120Checkpoints)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

}  // namespace
