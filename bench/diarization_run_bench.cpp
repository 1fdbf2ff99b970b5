// One meeting's whole diarization run, cold, end to end: a 60-minute meeting (audio.mp4 of two alternating
// voices, 1,000 transcript rows with 10,000 stored words, a real migrated database file) through
// run_batch_diarization_with_words on the random-weight models of the real sizes (made once into the deps cache by
// make_diarize_bench_models.py): decoding, the engine, binding, planning, the artifact and the database write.
// CORVANE_DIARIZATION_RUN_BENCH_SECONDS sets another meeting length.
//
// Counters:
//   over_bare    the run's time / the same engine's process_cancellable alone on the run's samples (goal: ≤ 1.2)
//   peak_rss_mb  the process's peak resident memory after the run (goal: under 1536)
//   run_s, bare_s
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "audio/ffmpeg/encode.h"
#include "database/database_manager.h"
#include "diarization/audio_input.h"
#include "diarization/resources.h"
#include "diarization/service.h"
#include "diarization/service/batch_run.h"
#include "diarization/service/persist.h"
#include "diarize_bench_models.h"
#include "two_voice_audio.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using Clock = std::chrono::steady_clock;

// With the default hour, 3600 s over 1,000 rows gives rows of 3.6 s, and ten words in each gives
// slots of 0.36 s.
constexpr std::size_t kRows = 1'000;
constexpr std::size_t kWordsPerRow = 10;

// Elapsed seconds on the steady clock, so a change of the system time during a long run cannot
// bend a figure.
double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Fills a database whose tables already exist: the meeting first, then its rows, one statement
// each. It stops at the first failed insert and hands back that error's text.
util::Status write_rows(const database::Pool& pool, double seconds) {
  if (auto m = pool.execute("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES "
                            "('m1', 'Bench', 'T', 'T', 'Bench_2025-01-01_09-00')",
                            {});
      !m) {
    return util::fail(m.error().text());
  }
  const double row_len = seconds / kRows;
  for (std::size_t r = 0; r < kRows; ++r) {
    std::vector<speech::WordTiming> words;
    for (std::size_t w = 0; w < kWordsPerRow; ++w) {
      // Rows lie end to end over the whole recording, and a word fills 80 % of its slot, which
      // leaves a short gap before the next. In a 3600 s meeting, word 3 of row 2 starts at 7.2 +
      // 1.08 = 8.28 s and ends at 8.568 s.
      const double start = r * row_len + w * row_len / kWordsPerRow;
      words.push_back(speech::WordTiming{fmt::format("word{}", w), start, start + row_len / kWordsPerRow * 0.8, 0.9f});
    }
    // The four-digit padding makes the ids sort as text in time order, row0000 to row0999.
    auto inserted = pool.execute(
        "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, words) "
        "VALUES (?, 'm1', 'ten words', 'T', ?, ?, ?)",
        {fmt::format("row{:04}", r), r * row_len, (r + 1) * row_len,
         *diarization::service::words_json(words)});
    if (!inserted) return util::fail(inserted.error().text());
  }
  return {};
}

void BM_DiarizationRun(benchmark::State& state) {
  const fs::path models = bench::diarize_bench_models();
  if (models.empty()) {
    state.SkipWithError("the benchmark models could not be made");
    return;
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("cz-diarization-run-bench-{}", ::getpid());
  // Leftovers under the same process number must go first, because linking a model onto an
  // existing name fails.
  fs::remove_all(dir);
  const fs::path app_data = dir / "data";
  // The last part of this path must equal the folder_path stored by write_rows, and its parent is
  // what the run gets as recordings_root.
  const fs::path folder = dir / "recordings/Bench_2025-01-01_09-00";
  fs::create_directories(folder);
  const double seconds = corvane::bench::seconds_from_env("CORVANE_DIARIZATION_RUN_BENCH_SECONDS");
  if (!bench::install_diarize_bench_models(models, app_data)) {
    state.SkipWithError("could not install the models");
    return;
  }
  {
    // The inner block frees the generated samples before the run starts; an hour at 16,000 floats
    // a second is about 230 MB.
    const std::vector<float> samples = corvane::bench::two_voice_audio(seconds);
    if (auto encoded = audio::ffmpeg::encode_single_audio(audio::ffmpeg::sample_bytes(samples), 16000, 1,
                                                          folder / "audio.mp4");
        !encoded) {
      state.SkipWithError(encoded.error().c_str());
      return;
    }
  }
  auto manager = database::DatabaseManager::open((dir / "corvane_meetings.sqlite").string(),
                                                 (dir / "corvane_meetings.db").string());
  if (!manager) {
    state.SkipWithError(manager.error().text().c_str());
    return;
  }
  if (auto rows = write_rows(manager->pool(), seconds); !rows) {
    state.SkipWithError(rows.error().c_str());
    return;
  }

  for (auto _ : state) {
    shell::Runtime runtime(2, 2);
    std::promise<diarization::service::RunResult> done;
    // The clock starts once the runtime exists, so making it is not part of run_s.
    const auto start = Clock::now();
    // The task refers to locals of this iteration, so the blocking get below also keeps them alive
    // until the result is handed over.
    runtime.spawn_task([&]() -> shell::Task<void> {
      auto run = diarization::service::run_batch_diarization_with_words(
          runtime, std::nullopt, manager->pool(), "m1", app_data, folder, diarization::make_cancel_flag(), {},
          std::nullopt, false, {.recordings_root = dir / "recordings"});
      done.set_value(co_await std::move(run));
    });
    auto outcome = done.get_future().get();
    const double run = since(start);
    // Read before the second engine is built: a peak never falls again, so a later reading would
    // count that engine and its samples too.
    const double peak = corvane::bench::peak_rss_mb();
    if (!outcome) {
      state.SkipWithError(outcome.error().chain().c_str());
      return;
    }

    // The bare engine on the same samples: built the same way, then process_cancellable alone is timed.
    auto paths = diarization::resolve_model_paths(app_data);
    // Decoding the meeting file again gives the engine what came out of the encoder, not the
    // voices as generated.
    auto decoded = diarization::decode_meeting_waveform(folder / "audio.mp4");
    if (!paths || !decoded) {
      state.SkipWithError("the bare engine's inputs failed");
      return;
    }
    auto engine = diarization::build_diarize_core_engine(*paths, diarization::build_segmentor_config(*paths, {}));
    if (!engine) {
      state.SkipWithError(engine.error().chain().c_str());
      return;
    }
    // Decoding and engine building stay outside this clock, so their cost in the full run shows up
    // in over_bare.
    const auto bare_start = Clock::now();
    auto bare_result = (*engine)(decoded->samples, {}, [] { return true; });
    const double bare = since(bare_start);
    benchmark::DoNotOptimize(bare_result);

    // Only the full run is reported as the benchmark's time; the comparison after it is left out.
    state.SetIterationTime(run);
    state.counters["audio_s"] = seconds;
    state.counters["run_s"] = run;
    state.counters["bare_s"] = bare;
    // A run of 120 s against 100 s for the bare engine gives 1.2, just at the goal.
    state.counters["over_bare"] = run / bare;
    state.counters["peak_rss_mb"] = peak;
    state.counters["speakers"] = static_cast<double>(outcome->speaker_count);
    state.counters["assigned_rows"] = static_cast<double>(outcome->assigned_row_count);
  }
  // The pool is closed before the folder holding its database file is deleted.
  manager->pool().close();
  fs::remove_all(dir);
}
// One iteration, since the set-up lies outside the loop and a second pass would meet the first
// one's results in the database. Manual time makes the benchmark use the value from
// SetIterationTime.
BENCHMARK(BM_DiarizationRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
