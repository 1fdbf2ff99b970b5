// The Parakeet speech pipeline on random-weight models of the real sizes (int8 encoder of 24 blocks x 1024 with 8x
// subsampling, full-precision decoder of 2 LSTM layers x 640, joint to 8193 tokens + 5 durations; about 680 MB,
// written once into the deps cache by make_parakeet_bench_models.py) over 60 s of speech.
//
// Each iteration runs the whole pipeline (`ParakeetModel::transcribe_samples`) and then the bare session calls on
// the same input: the same three sessions run directly through ONNX Runtime, with the same greedy decisions and
// thus the same number of decoder steps, without the pipeline's arrays, copies and checks. Counters:
//   x_realtime        audio seconds per pipeline second (goal: 30 on 2 cores, e.g. under `taskset -c 0,1`)
//   over_bare         pipeline time / bare time (goal: at most 1.1)
//   peak_rss_mb       the process's peak resident memory with the pipeline loaded and run once (before the bare
//                     sessions load their own copy of the models)
//   emit_per_step     tokens emitted per decoder step (the joint's biases aim at one in three)
//   front_end_s       one preprocessor and encoder run alone, the rest of a pipeline run being decoder steps
//   pool_threads      the threads of each session's intra- and inter-op pools (the cores the process may use;
//                     the label gives the whole layout)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "audio/tests/speech_fixture.h"
#include "parakeet_engine/model.h"
#include "generated_models.h"

namespace {
namespace fs = std::filesystem;
using corvane::parakeet_engine::ParakeetModel;

constexpr double AUDIO_SECONDS = 60.0;
constexpr std::size_t SAMPLE_RATE = 16000;

// The model folder in the deps cache, generated on first use (a few seconds, once per machine).
fs::path model_folder() {
  return corvane::bench::generated_model_folder("parakeet-bench-models-v3", "make_parakeet_bench_models.py");
}

// A spoken sentence repeated to 60 s (a tone mix when the speech tools are missing).
std::vector<float> audio() {
  auto speech = corvane::audio::testing::spoken_16k(
      "The quarterly review moved to Thursday, and the budget numbers still need a second look before then.");
  const std::size_t n = static_cast<std::size_t>(AUDIO_SECONDS) * SAMPLE_RATE;
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = speech.empty()
                 ? 0.2f * static_cast<float>(std::sin(2.0 * std::numbers::pi * (180.0 + (i / 8000) % 7 * 40.0) *
                                                      static_cast<double>(i) / SAMPLE_RATE))
                 : speech[i % speech.size()];
  }
  return out;
}

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The same work straight on the sessions: preprocessor, encoder, then greedy token-and-duration steps.
class BareSessions {
 public:
  static std::unique_ptr<BareSessions> open(const fs::path& folder) {
    auto pre = ParakeetModel::init_session(folder, "nemo128", false);
    auto enc = ParakeetModel::init_session(folder, "encoder-model", true);
    auto dec = ParakeetModel::init_session(folder, "decoder_joint-model", true);
    if (!pre || !enc || !dec) return nullptr;
    return std::unique_ptr<BareSessions>(new BareSessions(std::move(*pre), std::move(*enc), std::move(*dec)));
  }

  struct Counts {
    std::size_t steps = 0;
    std::size_t emitted = 0;
  };

  Counts run(std::vector<float>& samples, std::size_t vocab_size, std::int32_t blank) {
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
    std::int64_t n = static_cast<std::int64_t>(samples.size());
    const std::array<std::int64_t, 2> wave_shape{1, n};
    const std::array<std::int64_t, 1> one{1};
    std::array<Ort::Value, 2> pre_in{
        Ort::Value::CreateTensor<float>(memory, samples.data(), samples.size(), wave_shape.data(), 2),
        Ort::Value::CreateTensor<std::int64_t>(memory, &n, 1, one.data(), 1)};
    const char* pre_in_names[] = {"waveforms", "waveforms_lens"};
    const char* pre_out_names[] = {"features", "features_lens"};
    auto features = pre_.Run(Ort::RunOptions{nullptr}, pre_in_names, pre_in.data(), 2, pre_out_names, 2);
    const char* enc_in_names[] = {"audio_signal", "length"};
    const char* enc_out_names[] = {"outputs", "encoded_lengths"};
    auto encoded = enc_.Run(Ort::RunOptions{nullptr}, enc_in_names, features.data(), 2, enc_out_names, 2);

    const auto shape = encoded[0].GetTensorTypeAndShapeInfo().GetShape();  // [1, D, T]
    const auto dim = static_cast<std::size_t>(shape[1]);
    const auto frames = static_cast<std::size_t>(shape[2]);
    const std::size_t length = std::min<std::size_t>(frames, static_cast<std::size_t>(encoded[1].GetTensorData<std::int64_t>()[0]));
    const float* enc = encoded[0].GetTensorData<float>();

    std::vector<float> frame(dim);
    std::vector<float> state1(2 * 640, 0.0f), state2(2 * 640, 0.0f);
    std::int32_t target = blank;
    std::int32_t target_length = 1;
    const std::array<std::int64_t, 3> frame_shape{1, static_cast<std::int64_t>(dim), 1};
    const std::array<std::int64_t, 2> target_shape{1, 1};
    const std::array<std::int64_t, 3> state_shape{2, 1, 640};
    const char* dec_in_names[] = {"encoder_outputs", "targets", "target_length", "input_states_1", "input_states_2"};
    const char* dec_out_names[] = {"outputs", "output_states_1", "output_states_2"};
    Counts counts;
    std::size_t t = 0, at_frame = 0;
    while (t < length) {
      for (std::size_t d = 0; d < dim; ++d) frame[d] = enc[d * frames + t];
      std::array<Ort::Value, 5> in{
          Ort::Value::CreateTensor<float>(memory, frame.data(), dim, frame_shape.data(), 3),
          Ort::Value::CreateTensor<std::int32_t>(memory, &target, 1, target_shape.data(), 2),
          Ort::Value::CreateTensor<std::int32_t>(memory, &target_length, 1, one.data(), 1),
          Ort::Value::CreateTensor<float>(memory, state1.data(), state1.size(), state_shape.data(), 3),
          Ort::Value::CreateTensor<float>(memory, state2.data(), state2.size(), state_shape.data(), 3)};
      auto out = dec_.Run(Ort::RunOptions{nullptr}, dec_in_names, in.data(), 5, dec_out_names, 3);
      ++counts.steps;
      const float* scores = out[0].GetTensorData<float>();
      const std::size_t y = out[0].GetTensorTypeAndShapeInfo().GetElementCount();
      const auto token = static_cast<std::int32_t>(std::max_element(scores, scores + vocab_size) - scores);
      const std::size_t duration = static_cast<std::size_t>(std::max_element(scores + vocab_size, scores + y) - (scores + vocab_size));
      if (token == blank) {
        at_frame = 0;
        t += duration >= 2 ? duration : 1;
        continue;
      }
      ++counts.emitted;
      target = token;
      std::copy_n(out[1].GetTensorData<float>(), state1.size(), state1.data());
      std::copy_n(out[2].GetTensorData<float>(), state2.size(), state2.data());
      if (duration > 0) {
        t += duration;
        at_frame = 0;
      } else if (++at_frame >= ParakeetModel::MAX_TOKENS_PER_FRAME) {
        t += 1;
        at_frame = 0;
      }
    }
    return counts;
  }

 private:
  BareSessions(Ort::Session pre, Ort::Session enc, Ort::Session dec)
      : pre_(std::move(pre)), enc_(std::move(enc)), dec_(std::move(dec)) {}
  Ort::Session pre_, enc_, dec_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_PipelineOverBareSessions(benchmark::State& state) {
  const auto folder = model_folder();
  if (folder.empty()) {
    state.SkipWithError("could not generate the benchmark models");
    return;
  }
  const auto samples = audio();
  auto model = ParakeetModel::create(folder, /*quantized=*/true);
  if (!model) {
    state.SkipWithError("could not load the benchmark models");
    return;
  }
  // One untimed run of each: the first run of a session sets up its kernels. The pipeline's peak memory is read
  // before the bare sessions load a second copy of the models.
  (void)(*model)->transcribe_samples(samples);
  const double pipeline_peak_mb = peak_rss_mb();
  auto bare = BareSessions::open(folder);
  if (!bare) {
    state.SkipWithError("could not load the benchmark models");
    return;
  }
  auto warm = samples;
  (void)bare->run(warm, (*model)->vocab_size(), (*model)->blank_idx());
  // Where the time goes: the preprocessor and encoder runs alone, once.
  const auto front_start = std::chrono::steady_clock::now();
  {
    const auto n = static_cast<std::int64_t>(samples.size());
    auto features = (*model)->preprocess({{1, n}, samples}, {{1}, {n}});
    if (features) (void)(*model)->encode(features->first, features->second);
  }
  const double front_end_s = seconds_since(front_start);

  double pipeline_s = 0.0, bare_s = 0.0;
  std::size_t tokens = 0;
  BareSessions::Counts counts;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto result = (*model)->transcribe_samples(samples);
    pipeline_s += seconds_since(start);
    if (!result) {
      state.SkipWithError(result.error().display().c_str());
      return;
    }
    tokens = result->tokens.size();
    auto input = samples;
    start = std::chrono::steady_clock::now();
    counts = bare->run(input, (*model)->vocab_size(), (*model)->blank_idx());
    bare_s += seconds_since(start);
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["x_realtime"] = AUDIO_SECONDS * runs / pipeline_s;
  state.counters["bare_x_realtime"] = AUDIO_SECONDS * runs / bare_s;
  state.counters["over_bare"] = pipeline_s / bare_s;
  state.counters["peak_rss_mb"] = pipeline_peak_mb;
  state.counters["front_end_s"] = front_end_s;
  state.counters["steps"] = static_cast<double>(counts.steps);
  state.counters["emit_per_step"] = counts.steps ? static_cast<double>(counts.emitted) / counts.steps : 0.0;
  state.counters["same_tokens"] = tokens == counts.emitted ? 1.0 : 0.0;
  // The thread layout: every session's intra- and inter-op pools follow the cores this process may use.
  const unsigned threads = ParakeetModel::pool_threads();
  state.counters["pool_threads"] = threads;
  state.SetLabel("3 sessions x (intra " + std::to_string(threads) + " + inter " + std::to_string(threads) +
                 " threads), parallel execution");
}
BENCHMARK(BM_PipelineOverBareSessions)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace
