// How long a start takes from the "start_recording" command to "recording-started", on the scripted audio host
// with the start's fixed waits played for real: the 300 ms audio-route wake, the 50 ms pause before the streams
// open and the microphone check's poll at its longest (100 ms). The goal is 800 ms; the remainder above the
// 450 ms of fixed waits is the start's own work (settings, meeting folder, pipeline, streams, listener, row).
// Each iteration starts on a fresh owner and shell; the stop and the shell's end are not measured.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "audio/session/start/start_road.h"
#include "audio/tests/recording_road_support.h"
#include "audio/tests/session_test_support.h"

namespace {

using namespace corvane;
using namespace corvane::audio::session;

constexpr auto kGoal = std::chrono::milliseconds(800);
constexpr auto kMicCheckPoll = std::chrono::milliseconds(100);

StartServices bench_services(std::shared_ptr<audio::testing::FakeHost> host, std::filesystem::path root) {
  StartServices s;
  s.verify_microphone = [] {
    std::this_thread::sleep_for(kMicCheckPoll);
    return util::ok();
  };
  s.acquire_guard = []() -> util::Result<std::shared_ptr<void>> { return std::shared_ptr<void>(); };
  s.auto_save = [](shell::Shell&) { return true; };
  s.recordings_root = [root](shell::Shell&) { return root; };
  s.transcript_settings = [](shell::Shell&) { return TranscriptSettings{}; };
  s.insert_row = [](shell::Shell&, const std::string&, const std::string&, const std::optional<std::string>&) {
    return util::ok();
  };
  s.neighbours = RecordingNeighbours{};
  s.system_audio_permission = [] { return audio::capture::SystemAudioPermission::Granted; };
  s.manager_deps = [host] {
    auto d = audio::testing::scripted_manager_deps(host);
    d.wake = [](const std::string&, audio::capture::ResourceRegistry) {
      std::this_thread::sleep_for(START_WAKE_SILENCE);
      return util::ok();
    };
    d.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
    return d;
  };
  return s;
}

void BM_StartCommandToRecordingStarted(benchmark::State& state) {
  auto root = std::filesystem::temp_directory_path() / ("start_road_bench_" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  double worst = 0.0;
  for (auto _ : state) {
    auto host = audio::testing::desk_host();
    SessionOwner owner(true);
    auto road = std::make_shared<StartRoad>(owner, bench_services(host, root));
    auto shell = audio::testing::session_shell(root / "appdata", {start_recording_command(road)});
    util::OrderedJson args = {{"micDeviceName", "Desk Mic"}, {"meetingName", "Bench"}};

    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> started;
    (void)shell->listeners().listen("recording-started", [&](const util::OrderedJson&) {
      std::lock_guard lock(mutex);
      started = std::chrono::steady_clock::now();
    });
    const auto begun = std::chrono::steady_clock::now();
    auto reply = shell->invoke("start_recording", args);
    std::optional<std::chrono::steady_clock::time_point> ended;
    {
      std::lock_guard lock(mutex);
      ended = started;
    }
    if (!reply || !ended) {
      state.SkipWithError("the start did not reach recording-started");
      break;
    }
    const double ms = std::chrono::duration<double, std::milli>(*ended - begun).count();
    state.SetIterationTime(ms / 1000.0);
    worst = std::max(worst, ms);

    if (auto manager = owner.take_manager()) {
      manager->stop_streams_and_force_flush();
      manager.reset();
    }
  }
  state.counters["worst_ms"] = worst;
  state.counters["goal_ms"] = static_cast<double>(kGoal.count());
  std::printf("start_recording -> recording-started: worst %.1f ms against the %lld ms goal (fixed waits %lld ms)%s\n",
              worst, static_cast<long long>(kGoal.count()),
              static_cast<long long>((START_WAKE_SILENCE + PRE_OPEN_PAUSE + kMicCheckPoll).count()),
              worst <= static_cast<double>(kGoal.count()) ? "" : "  ABOVE THE GOAL");
  std::filesystem::remove_all(root);
}

BENCHMARK(BM_StartCommandToRecordingStarted)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
