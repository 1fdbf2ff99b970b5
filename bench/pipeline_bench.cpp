// The live pipeline at full speed: 60 s of two-track speech in channel mode (real speech detectors and echo
// canceller), fed as 512-sample chunks through the pipeline thread. The goal: the "[PIPE_STAGES]" busy time
// under 10 % of the audio time (5 % of one core per track). Read the "busy_per_audio" counter.
#include <benchmark/benchmark.h>

#include <cmath>
#include <mutex>
#include <numbers>
#include <regex>
#include <string>
#include <vector>

#include "audio/pipeline/pipeline_manager.h"
#include "audio/session/recording_state.h"
#include "audio/tests/speech_fixture.h"
#include "util/log.h"

namespace {
using namespace corvane;
using namespace corvane::audio;

// Feeds two generated tracks through a pipeline manager and takes the cost from the pipeline's own
// log lines, not from the benchmark's clock. Both tracks are built before the loop; a temporary
// log sink then collects the busy times while microphone and system chunks are sent in turn,
// without pacing. The flush has to come before the stop, and the former sink and filter go back
// before the function ends. At these sizes a track is 960,000 samples, exactly 1,875 chunks.
constexpr std::size_t RATE = 16000;
constexpr std::size_t SECONDS = 60;
constexpr std::size_t CHUNK = 512;

// Speech repeated to 60 s; tone bursts when the speech tools are missing.
std::vector<float> track(const std::string& text, double tone_hz, std::size_t offset) {
  std::vector<float> voice = audio::testing::spoken_16k(text);
  if (voice.empty()) {
    voice.resize(RATE * 2, 0.0f);
    for (std::size_t i = 0; i < RATE; ++i) {
      voice[i] = 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * tone_hz * i / RATE));
    }
  }
  std::vector<float> out(RATE * SECONDS, 0.0f);
  const std::size_t period = voice.size() * 2;  // speech, then as much silence
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The offset shifts where a track enters its cycle. With the tone fallback the period is
    // 64,000 samples: offset 0 sounds from 0 to 1 s, offset 48,000 starts in the pause and sounds
    // from 1 to 2 s.
    const std::size_t at = (i + offset) % period;
    if (at < voice.size()) out[i] = voice[at];
  }
  return out;
}

void BM_PipelineChannelMode(benchmark::State& state) {
  const auto mic = track("The quarterly numbers look better than we expected this time.", 220.0, 0);
  const auto sys = track("Thanks, could you share the slides with the whole team afterwards?", 330.0, RATE * 3);

  std::mutex mutex;
  double busy_ms = 0.0;
  const std::regex busy(R"(\[PIPE_STAGES\].* busy_ms=(\d+))");
  // The sink holds references to locals of this function, so it must be replaced before they go
  // out of scope. The busy times of all matching lines are summed.
  auto previous_sink = util::exchange_log_sink([&](const util::LogRecord& r) {
    std::string message(r.message);
    std::smatch m;
    if (std::regex_search(message, m, busy)) {
      std::lock_guard lock(mutex);
      busy_ms += std::stod(m[1].str());
    }
  });
  auto previous_filter =
      util::exchange_log_filter([](util::LogLevel level, std::string_view) { return level >= util::LogLevel::Info; });

  for (auto _ : state) {
    auto recording = session::RecordingState::create();
    auto [tx, tx_rx] = session::make_chunk_channel();
    auto [mixed, mixed_rx] = session::make_chunk_channel();
    pipeline::PipelineStartArgs args;
    args.state = recording;
    args.transcription = tx;
    args.mixed = mixed;
    args.speaker_id.emplace();
    pipeline::AudioPipelineManager manager;
    if (auto started = manager.start(std::move(args)); !started) {
      state.SkipWithError(started.error().c_str());
      // Leaves the loop instead of returning, so the former sink and filter are still restored
      // below.
      break;
    }
    for (std::size_t off = 0; off + CHUNK <= mic.size(); off += CHUNK) {
      // The time of the chunk's end in seconds, 0.032 for the first one; both sides of a step
      // carry the same value.
      const double t = static_cast<double>(off + CHUNK) / RATE;
      for (const auto* side : {&mic, &sys}) {
        session::AudioChunk c;
        c.data.assign(side->begin() + off, side->begin() + off + CHUNK);
        c.timestamp = t;
        c.device_type = side == &mic ? session::DeviceType::Microphone : session::DeviceType::System;
        (void)recording->send_audio_chunk(std::move(c));
      }
    }
    manager.force_flush(std::chrono::seconds(120));
    recording->set_audio_sender(std::nullopt);
    (void)manager.stop();
    while (tx_rx.try_receive()) {
    }
    while (mixed_rx.try_receive()) {
    }
  }
  util::set_log_sink(std::move(previous_sink));
  util::set_log_filter(std::move(previous_filter));
  const double audio_ms = static_cast<double>(SECONDS) * 1000.0 * static_cast<double>(state.iterations());
  // The audio time counts the 60 s once, not per track: 3,000 ms busy in one iteration gives 0.05.
  state.counters["busy_per_audio"] = audio_ms > 0 ? busy_ms / audio_ms : 0.0;
}

BENCHMARK(BM_PipelineChannelMode)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
