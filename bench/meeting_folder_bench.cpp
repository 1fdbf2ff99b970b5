// The meeting folder's writers at recording sizes: one transcript upsert (list change plus both files rewritten)
// at 100, 1,000 and 5,000 segments, on a memory-backed folder so the flushes cost nothing and the serialisation is
// what is measured (goal: at most 10 ms at 5,000); one 30 s checkpoint encode through ffmpeg (goal: at most 1 s);
// the merge of 120 checkpoints, one hour of audio (goal: at most 2 s).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/ffmpeg/encode.h"
#include "audio/recording/incremental_saver.h"
#include "audio/recording/transcript_sink.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane::audio;

fs::path scratch(const std::string& name) {
  fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  fs::path dir = base / ("cz-bench-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

recording::TranscriptSegment segment(std::uint64_t seq) {
  recording::TranscriptSegment s;
  s.id = "seg_" + std::to_string(seq);
  s.text = "a sentence of about the usual length that a speaker says in one breath, number " + std::to_string(seq);
  s.audio_start_time = static_cast<double>(seq) * 3.0;
  s.audio_end_time = s.audio_start_time + 2.5;
  s.duration = 2.5;
  s.wall_clock_rfc3339 = "2025-03-14T09:26:53.589793+00:00";
  s.sequence_id = seq;
  return s;
}

std::vector<float> tone(std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = 0.25f * static_cast<float>(std::sin(i * 0.0628));
  return out;
}

void BM_TranscriptUpsert(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const fs::path dir = scratch("upsert");
  recording::TranscriptSink sink{dir, "Bench", "2025-03-14T09:26:53+00:00",
                                 std::make_shared<recording::SegmentList>()};
  {
    auto guard = sink.segments->lock();
    for (std::uint64_t i = 1; i <= n; ++i) guard->items.push_back(segment(i));
  }
  std::uint64_t seq = n;
  for (auto _ : state) sink.upsert(segment(seq));  // replaces the last one: the list stays at n
  fs::remove_all(dir);
}
BENCHMARK(BM_TranscriptUpsert)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_CheckpointEncode30s(benchmark::State& state) {
  const fs::path dir = scratch("encode");
  const auto samples = tone(480'000);
  for (auto _ : state) {
    auto r = ffmpeg::encode_single_audio(ffmpeg::sample_bytes(samples), 16000, 1, dir / "c.mp4", "/usr/bin/ffmpeg");
    if (!r) state.SkipWithError(r.error().c_str());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_CheckpointEncode30s)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Merge120Checkpoints(benchmark::State& state) {
  const fs::path dir = scratch("merge");
  const auto samples = tone(480'000);
  auto first = ffmpeg::encode_single_audio(ffmpeg::sample_bytes(samples), 16000, 1,
                                           dir / recording::checkpoint_file_name(0), "/usr/bin/ffmpeg");
  if (!first) {
    state.SkipWithError(first.error().c_str());
    return;
  }
  for (std::uint32_t i = 1; i < 120; ++i) fs::copy_file(dir / recording::checkpoint_file_name(0),
                                                        dir / recording::checkpoint_file_name(i));
  for (auto _ : state) {
    auto r = recording::merge_checkpoint_files(dir, dir / "audio.mp4", 120, fs::path("/usr/bin/ffmpeg"));
    if (!r) state.SkipWithError(r.error().c_str());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_Merge120Checkpoints)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
