// Live transcription against the reference command-line program on the same meeting-like file, in one run.
//
// The audio: eight spoken sentences of 8.7 s (espeak-ng), each followed by 6 s of silence: 117.6 s, about 41 %
// silence. The live road feeds it in 30 ms blocks to the recording's speech detector (vad_config.json's defaults),
// the segment emitter hands each speech segment to the live worker over the chunk channel, and the worker
// transcribes them on the Whisper engine with the generated tiny model, loaded once before the clock starts.
// The reference is whisper-cli (built by scripts/setup-deps.sh from the same whisper.cpp tree) on the same
// samples written as a 16-bit WAV file, at its defaults but for the thread count, which is set to the engine's.
// Its time runs from spawn to exit and so includes its own model load.
//
// Counters: live_s and whisper_cli_s (wall times, the better of two rounds), ratio = whisper_cli_s / live_s
// (goal: at least 1.3), the peak resident sets of this process (peak_rss_mb: engine, detector and audio) and of
// whisper-cli (cli_peak_rss_mb), the memory goal (goal_rss_mb: 1.5x whisper-cli's peak plus the detector model's
// size), the detector's segment count, the updates the worker emitted and a digest of their texts (text_digest:
// equal before and after a change that must keep the results). The thread count follows the cores this process
// may use, so `taskset -c 0,1` runs both sides on 2 threads. Times depend on the machine's load: run it on a
// quiet machine.
//
// The model is the tiny layout with random weights; no real weights are fetched, so neither side decodes real
// text and the figure shows the two extremes of the decoding cost, not a real meeting's:
//   - by default terse weights (a full encoder pass, then " the" and the end): both sides pay the real encoder
//     cost and almost nothing for decoding. Every call encodes a whole 30 s window, so the live road's one call
//     per speech segment costs more than whisper-cli's one call per 30 s of file.
//   - LIVE_WHISPER_BENCH_WEIGHTS=noisy: plain random weights, whose decoder writes long runs of noise tokens
//     (and whose low scores make whisper.cpp retry at higher temperatures); decoding dominates, so the silence the
//     detector leaves out saves the most. This run takes about ten minutes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/pipeline/silero_vad_runner.h"
#include "audio/pipeline/speech_segments.h"
#include "audio/session/cells.h"
#include "speech/convert.h"
#include "transcription/live/whisper_adapter.h"
#include "transcription/live/worker.h"
#include "shell/headless/headless_shell.h"
#include "util/allocator_policy.h"
#include "util/durable_write.h"
#include "util/process.h"
#include "util/testing/temp_dir.h"
#include "whisper_engine/tests/engine_test_support.h"
#include "whisper_engine/acceleration.h"
#include "whisper_engine/whisper_engine.h"
#include "whisper_cli_run.h"

namespace {

// The allocator as the program bounds it at its start, before the process's second thread.
[[maybe_unused]] const bool kAllocatorBound = (corvane::util::bound_process_allocator(), true);

namespace fs = std::filesystem;
namespace tx = corvane::transcription;
namespace pipeline = corvane::audio::pipeline;
using namespace corvane;
using Clock = std::chrono::steady_clock;

constexpr std::size_t RATE = 16000;
constexpr std::size_t SENTENCE_SAMPLES = 8700 * RATE / 1000;  // 8.7 s
constexpr std::size_t SILENCE_SAMPLES = 6 * RATE;

const char* const SENTENCES[] = {
    "Good morning everyone, thank you for joining the weekly planning meeting about the new release.",
    "Let us start with the numbers for this quarter, which came in a little above what we expected.",
    "The support team closed most of the open tickets, but the backlog of feature requests keeps growing.",
    "We should decide today whether the mobile version ships in March or waits for the next cycle.",
    "Marketing asked for two more weeks to prepare the launch material and the updated screenshots.",
    "I think the safest plan is to freeze the features now and spend the rest of the month on testing.",
    "Does anyone have concerns about the database migration or the changes to the login screen?",
    "Great, then let us write down the action items and meet again next Tuesday at the same time.",
};

// Eight sentences cut (or repeated) to 8.7 s, each followed by 6 s of silence; empty when espeak-ng or sox fail.
std::vector<float> meeting_audio() {
  std::vector<float> out;
  for (const char* text : SENTENCES) {
    const auto spoken = audio::testing::spoken_16k(text);
    if (spoken.empty()) return {};
    for (std::size_t i = 0; i < SENTENCE_SAMPLES; ++i) out.push_back(spoken[i % spoken.size()]);
    out.insert(out.end(), SILENCE_SAMPLES, 0.0f);
  }
  // Both sides get exactly the samples the 16-bit file holds.
  for (auto& s : out) s = static_cast<float>(static_cast<int>(std::clamp(s, -1.0f, 1.0f) * 32767.0f)) / 32767.0f;
  return out;
}

double peak_rss_mb_self() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

using bench::CliRun;
using bench::run_whisper_cli;

struct LiveRun {
  double seconds = 0.0;
  std::uint64_t segments = 0;
  std::size_t updates = 0;
  std::uint32_t text_digest = 0;  // of the updates' texts in order, to tell that a change kept them
  std::string error;
};

// FNV-1a over the texts, each closed by a NUL.
std::uint32_t digest_of(const std::vector<std::string>& texts) {
  std::uint32_t h = 2166136261u;
  for (const auto& text : texts) {
    for (unsigned char c : text) h = (h ^ c) * 16777619u;
    h = (h ^ 0u) * 16777619u;
  }
  return h;
}

// The detector, the emitter and the worker as a recording drives them, as fast as the machine allows.
LiveRun run_live(const std::vector<float>& audio, const fs::path& models_dir) {
  LiveRun out;
  auto app = shell::HeadlessShell::build({});
  if (!app) {
    out.error = app.error();
    return out;
  }
  auto& runtime = (*app)->runtime();
  auto created = whisper_engine::WhisperEngine::new_with_models_dir(runtime, models_dir);
  if (!created) {
    out.error = created.error();
    return out;
  }
  auto engine = *created;
  whisper_engine::testing::run(runtime, engine->discover_models());
  if (auto loaded = whisper_engine::testing::run(runtime, engine->load_model("tiny", false)); !loaded) {
    out.error = loaded.error();
    return out;
  }
  audio::session::Cells cells;
  tx::LiveTranscriptionHooks hooks;
  auto handle = tx::whisper_engine_handle(engine);
  hooks.select_engine = [handle](shell::Shell&) -> shell::Task<util::Result<tx::TranscriptionEngine>> {
    co_return tx::TranscriptionEngine::whisper(handle);
  };
  hooks.cells = [&cells]() -> audio::session::Cells& { return cells; };
  hooks.language = [] { return std::optional<std::string>("en"); };
  tx::set_live_transcription_hooks(std::move(hooks));
  tx::reset_transcription_session_state();

  auto vad = pipeline::create_vad(static_cast<std::uint32_t>(RATE), true,
                                  pipeline::smoothed_settings(config::vad_config::VadConfigData{}), 500);
  if (!vad) {
    out.error = vad.error().display();
    return out;
  }
  const auto start = Clock::now();
  auto [sender, receiver] = audio::session::make_chunk_channel();
  auto task = tx::start_transcription_task(**app, std::move(receiver));
  pipeline::SegmentEmitter emitter(std::move(sender));
  constexpr std::size_t BLOCK = 480;
  for (std::size_t off = 0; off < audio.size() && out.error.empty(); off += BLOCK) {
    const std::size_t n = std::min(BLOCK, audio.size() - off);
    auto segments = vad->process_audio(std::span(audio).subspan(off, n));
    if (!segments) {
      out.error = segments.error();
    } else {
      emitter.emit_legacy(std::move(*segments), false);
    }
  }
  if (auto rest = vad->flush(); rest) emitter.emit_legacy(std::move(*rest), true);
  out.segments = emitter.accounting().sent;
  emitter.close();
  const auto outcome = task.blocking_join();
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!outcome.completed()) out.error = "the live worker did not complete: " + outcome.failure;
  std::vector<std::string> texts;
  for (const auto& e : (*app)->events()) {
    if (e.event != "transcript-update") continue;
    ++out.updates;
    texts.push_back(e.payload.value("text", std::string()));
  }
  out.text_digest = digest_of(texts);
  tx::set_live_transcription_hooks({});
  tx::reset_transcription_session_state();
  return out;
}

void BM_LiveRoadAgainstWhisperCli(benchmark::State& state) {
  if (!fs::exists(CORVANE_WHISPER_CLI)) {
    return state.SkipWithError("whisper-cli is missing: run scripts/setup-deps.sh");
  }
  const auto audio = meeting_audio();
  if (audio.empty()) return state.SkipWithError("espeak-ng and sox are needed");
  util::testing::TempDir folder("cz-live-whisper-bench");
  const char* weights = std::getenv("LIVE_WHISPER_BENCH_WEIGHTS");
  const bool noisy = weights != nullptr && std::string_view(weights) == "noisy";
  const fs::path model = whisper_engine::testing::generated_model("tiny", !noisy);
  fs::create_symlink(model, folder.path() / "ggml-tiny.bin");
  const fs::path wav = folder.path() / "meeting.wav";
  if (auto written = util::durable_atomic_write(wav, util::unique_temp_name("meeting.wav"),
                                                speech::convert::f32_to_wav_bytes(audio, static_cast<std::uint32_t>(RATE)));
      !written) {
    return state.SkipWithError(written.error().c_str());
  }
  // The engine's thread count (whisper.cpp's default over the cores this process may use); the reference gets
  // the same number.
  const int threads = whisper_engine::whisper_thread_count(audio::capture::hardware_profile());

  // The better of two rounds each, taken alternately so a change in the machine's load hits both (one round of
  // the slow noisy weights).
  CliRun cli{.seconds = 1e300};
  LiveRun live{.seconds = 1e300};
  for (auto _ : state) {
    for (int round = 0; round < (noisy ? 1 : 2); ++round) {
      auto cli_round = run_whisper_cli(model, wav, threads);
      if (!cli_round.error.empty()) return state.SkipWithError(cli_round.error.c_str());
      if (cli_round.seconds < cli.seconds) cli = cli_round;
      auto live_round = run_live(audio, folder.path());
      if (!live_round.error.empty()) return state.SkipWithError(live_round.error.c_str());
      if (live_round.seconds < live.seconds) live = live_round;
    }
  }
  const double audio_s = static_cast<double>(audio.size()) / RATE;
  state.counters["audio_s"] = audio_s;
  state.counters["threads"] = threads;
  state.counters["segments"] = static_cast<double>(live.segments);
  state.counters["updates"] = static_cast<double>(live.updates);
  state.counters["live_s"] = live.seconds;
  state.counters["whisper_cli_s"] = cli.seconds;
  state.counters["ratio"] = cli.seconds / live.seconds;
  // The goal: this process's peak within 1.5x whisper-cli's plus what the detector's own model weighs.
  std::error_code ec;
  const double detector_mb = static_cast<double>(fs::file_size(pipeline::silero_vad_model_path(), ec)) / 1048576.0;
  const double goal_mb = 1.5 * cli.peak_rss_mb + (ec ? 0.0 : detector_mb);
  state.counters["peak_rss_mb"] = peak_rss_mb_self();
  state.counters["cli_peak_rss_mb"] = cli.peak_rss_mb;
  state.counters["goal_rss_mb"] = goal_mb;
  state.counters["text_digest"] = static_cast<double>(live.text_digest);
  state.SetLabel(noisy ? "noisy weights" : "terse weights");
  const double silence_percent = 100.0 * 8 * SILENCE_SAMPLES / static_cast<double>(audio.size());
  std::printf("%s weights, audio %.1f s (%.0f %% silence), %d threads on %u usable cores: live road %.2f s "
              "(%llu segments, %zu updates, texts %08x), whisper-cli %.2f s, ratio %.2fx (goal 1.3x); peak RSS %.0f MB "
              "here, %.0f MB whisper-cli (goal %.0f MB = 1.5x + %.1f MB detector model)\n",
              noisy ? "noisy" : "terse", audio_s, silence_percent, threads, audio::capture::usable_core_count(),
              live.seconds, static_cast<unsigned long long>(live.segments), live.updates, live.text_digest,
              cli.seconds, cli.seconds / live.seconds, peak_rss_mb_self(), cli.peak_rss_mb, goal_mb, detector_mb);
}
BENCHMARK(BM_LiveRoadAgainstWhisperCli)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
