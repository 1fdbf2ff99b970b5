// The stop of a 65 s recording on the scripted audio host (worker faked, real pipeline, saver and ffmpeg): from
// the stop's first phase to "recording-stopping-finished" the goal is under 3,000 ms, of which the save under
// 2,000 ms. Read the "total_ms" and "save_ms" counters (the stop's own phase marks).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "audio/session/facade.h"
#include "audio/session/start/start_road.h"
#include "audio/session/stop/stop_road.h"
#include "audio/tests/recording_road_support.h"
#include "audio/tests/session_test_support.h"
#include "util/log.h"

namespace {

using namespace corvane;
using namespace corvane::audio::session;
namespace fs = std::filesystem;

// Length of the recording in the scripted host's time; the loop that plays it takes about a tenth
// of that in real time.
constexpr auto RECORDED = std::chrono::seconds(65);

// Both figures stay at -1 when the start or the stop fails, so a negative total_ms tells the
// caller there is no measurement.
struct Run {
  double total_ms = -1;
  double save_ms = -1;
};

Run record_and_stop(const fs::path& root) {
  auto host = audio::testing::desk_host();
  SessionOwner owner(true);
  // Handed to the start services here and joined after the stop; a std::thread still joinable when
  // destroyed would terminate the program.
  std::thread worker;

  auto start = audio::testing::faked_worker_start_services(owner, host, root, worker);

  StopRoadServices stop;
  stop.core_finalize = [] { return false; };
  stop.recordings_root = [root](shell::Shell&) { return root; };
  stop.finalize = [](shell::Shell&, const StopFinalization&) {};
  stop.save_loss_report = [] { return std::optional<SaveLossReport>{}; };
  StopRoad road(owner, stop);
  StopServices facade_services;
  facade_services.stop_sequence = road.sequence();
  StopFacade facade(owner, facade_services);

  auto starter = std::make_shared<StartRoad>(owner, start);
  auto shell = audio::testing::session_shell(root / "appdata", {start_recording_command(starter)});
  Run run;
  if (auto started = shell->invoke("start_recording", util::OrderedJson::object()); !started) return run;
  // 65 s in steps of 20 ms makes 3,250 steps; with a 2 ms sleep in each, the loop lasts at least
  // 6.5 s of real time.
  for (auto t = std::chrono::milliseconds(0); t < RECORDED; t += std::chrono::milliseconds(20)) {
    host->advance(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto stopped = audio::testing::run_task<util::Result<util::OrderedJson>>(
      *shell, [&] { return facade.stop_recording_command(*shell); });
  if (worker.joinable()) worker.join();
  if (!stopped) return run;
  // The durations are differences between phase marks, so the recording loop and the pause before
  // the stop don't count in them.
  const auto marks = stop_phase::marks().read();
  run.total_ms = static_cast<double>(marks[stop_phase::StoppingFinished] - marks[stop_phase::GuardAcquired]);
  run.save_ms = static_cast<double>(marks[stop_phase::SaveDone] - marks[stop_phase::SaveStarted]);
  return run;
}

void BM_StopAfter65Seconds(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / ("stop_road_bench_" + std::to_string(::getpid()));
  Run last;
  for (auto _ : state) {
    // Only the folder's preparation is left out of the timing. The benchmark's own time still
    // includes the start and the played recording, so it is not the stop's duration.
    state.PauseTiming();
    fs::remove_all(root);
    fs::create_directories(root);
    state.ResumeTiming();
    last = record_and_stop(root);
  }
  fs::remove_all(root);
  if (last.total_ms < 0) state.SkipWithError("the recording did not start or stop");
  state.counters["total_ms"] = last.total_ms;
  state.counters["save_ms"] = last.save_ms;
  // The goals are reported beside the measured values for comparison; exceeding them does not fail
  // the benchmark.
  state.counters["total_goal_ms"] = 3000;
  state.counters["save_goal_ms"] = 2000;
}

BENCHMARK(BM_StopAfter65Seconds)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
