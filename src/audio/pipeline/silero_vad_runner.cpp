/*
 * Cuts a 16 kHz stream into model windows, scores each one for speech, and turns the scores into
 * start and end transitions. The model carries its recurrent state and context from call to call,
 * so windows have to arrive in stream order and each runner loads a model of its own. Positions
 * are absolute sample counts since the first sample; a history buffer keeps the recent audio from
 * which a finished segment is copied. The model path override is global and guarded by a mutex.
 */
#include "audio/pipeline/silero_vad_runner.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "audio/common/onnx_environment.h"
#include "config/resource_paths.h"
#include "util/log.h"
#include "util/log_redact.h"

#ifndef CORVANE_SILERO_VAD_MODEL
#define CORVANE_SILERO_VAD_MODEL ""
#endif

namespace corvane::audio::pipeline {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::pipeline::silero_vad_runner";
constexpr std::int64_t SAMPLES_PER_MS = 16;

std::mutex g_model_path_mutex;
std::filesystem::path g_model_path_override;

double to_ms(std::int64_t samples) { return static_cast<double>(samples) / static_cast<double>(SAMPLES_PER_MS); }
}  // namespace

std::filesystem::path silero_vad_model_path() {
  // The lock covers the return too, since the override is copied out while another thread may be
  // replacing it.
  std::lock_guard lock(g_model_path_mutex);
  if (!g_model_path_override.empty()) return g_model_path_override;
  // An installed program carries its model beside itself, not where the build left it.
  if (auto registered = config::resource_paths(); registered && !registered->vad_model.empty()) {
    return registered->vad_model;
  }
  return std::filesystem::path(CORVANE_SILERO_VAD_MODEL);
}

void set_silero_vad_model_path(const std::filesystem::path& path) {
  std::lock_guard lock(g_model_path_mutex);
  g_model_path_override = path;
}

// ---- The bare model -------------------------------------------------------------------------------------------

struct SileroModel::Impl {
  Ort::Session session{nullptr};
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // The first CONTEXT floats are the previous window's tail, the next WINDOW floats the new audio.
  // All start as zero, so the first window runs behind 64 zeros and a zero state.
  std::array<float, CONTEXT + WINDOW> input{};
  std::array<float, 2 * 128> state{};
  // Separate from `state` so that a run does not write the tensor it is reading.
  std::array<float, 2 * 128> next_state{};
  float probability = 0.0f;
  std::int64_t sample_rate = 16000;
  std::array<std::int64_t, 2> input_shape{1, static_cast<std::int64_t>(CONTEXT + WINDOW)};
  std::array<std::int64_t, 3> state_shape{2, 1, 128};
  std::array<std::int64_t, 2> output_shape{1, 1};
};

SileroModel::SileroModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SileroModel::~SileroModel() = default;

util::Result<std::unique_ptr<SileroModel>> SileroModel::load(const std::filesystem::path& model) {
  std::error_code ec;
  // The error_code overload doesn't throw, so a path that cannot be queried ends up as not found,
  // like an empty one.
  if (model.empty() || !std::filesystem::is_regular_file(model, ec))
    return util::fail(fmt::format("Silero VAD model not found: {}", model.string()));
  auto env = common::onnx_environment();
  if (!env) return util::fail(env.error());
  try {
    auto impl = std::make_unique<Impl>();
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    options.SetExecutionMode(ORT_SEQUENTIAL);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    // A window's tensors are a few kilobytes: the allocator serves them as well as an arena would, which would
    // keep its own chunks resident beside the model for as long as the recording runs. Same probabilities.
    options.DisableCpuMemArena();
    impl->session = Ort::Session(**env, model.c_str(), options);
    return std::unique_ptr<SileroModel>(new SileroModel(std::move(impl)));
  } catch (const std::exception& e) {
    return util::fail(e.what());
  }
}

util::Result<float> SileroModel::probability(std::span<const float, WINDOW> window) {
  Impl& m = *impl_;
  std::copy(window.begin(), window.end(), m.input.begin() + CONTEXT);
  try {
    static constexpr const char* in_names[] = {"input", "state", "sr"};
    static constexpr const char* out_names[] = {"output", "stateN"};
    // These tensors wrap the buffers of Impl without copying, so Run reads and writes the members
    // directly. The sample rate has a null shape of zero dimensions, which makes it a scalar.
    std::array<Ort::Value, 3> inputs{
        Ort::Value::CreateTensor<float>(m.memory, m.input.data(), m.input.size(), m.input_shape.data(), 2),
        Ort::Value::CreateTensor<float>(m.memory, m.state.data(), m.state.size(), m.state_shape.data(), 3),
        Ort::Value::CreateTensor<std::int64_t>(m.memory, &m.sample_rate, 1, nullptr, 0)};
    std::array<Ort::Value, 2> outputs{
        Ort::Value::CreateTensor<float>(m.memory, &m.probability, 1, m.output_shape.data(), 2),
        Ort::Value::CreateTensor<float>(m.memory, m.next_state.data(), m.next_state.size(), m.state_shape.data(),
                                        3)};
    m.session.Run(Ort::RunOptions{nullptr}, in_names, inputs.data(), inputs.size(), out_names, outputs.data(),
                  outputs.size());
  } catch (const std::exception& e) {
    return util::fail(e.what());
  }
  // Taken over only after a successful run: a failed one returns above with the state and the
  // context as they were.
  m.state = m.next_state;
  // The next window runs with this window's tail in front.
  std::copy(m.input.end() - CONTEXT, m.input.end(), m.input.begin());
  return m.probability;
}

// ---- The runner -----------------------------------------------------------------------------------------------

namespace {

class SileroVadRunner final : public VadRunner {
 public:
  // Turns the millisecond settings into samples, the unit of the windows: 250 ms of minimum speech
  // become 4000 samples, which takes 8 speech windows (7 x 512 = 3584 is too few, 8 x 512 = 4096
  // enough).
  SileroVadRunner(std::unique_ptr<SileroModel> model, const VadRunnerSettings& s)
      : model_(std::move(model)),
        positive_(s.positive_threshold),
        negative_(s.negative_threshold),
        redemption_(static_cast<std::int64_t>(s.redemption_ms) * SAMPLES_PER_MS),
        min_speech_(static_cast<std::int64_t>(s.min_speech_ms) * SAMPLES_PER_MS),
        pre_pad_(static_cast<std::int64_t>(s.pre_speech_pad_ms) * SAMPLES_PER_MS),
        post_pad_(static_cast<std::int64_t>(s.post_speech_pad_ms) * SAMPLES_PER_MS) {}

  util::Result<std::vector<VadTransition>> process_chunk(std::span<const float> chunk) override {
    history_.insert(history_.end(), chunk.begin(), chunk.end());
    received_ += static_cast<std::int64_t>(chunk.size());
    std::vector<VadTransition> out;
    constexpr auto W = static_cast<std::int64_t>(SileroModel::WINDOW);
    // Chunks and windows don't line up: after a first chunk of 480 samples nothing runs, after a
    // second the 960 samples allow one window and leave 448 waiting.
    while (windowed_ + W <= received_) {
      // history_[0] sits at history_origin_, so absolute positions need that offset. trim_history
      // does not move the origin past windowed_, which keeps this window inside the buffer.
      const float* first = history_.data() + (windowed_ - history_origin_);
      auto p = model_->probability(std::span<const float, SileroModel::WINDOW>(first, SileroModel::WINDOW));
      if (!p) return util::fail(p.error());
      step(*p, windowed_, windowed_ + W, out);
      windowed_ += W;
    }
    trim_history();
    return out;
  }

 private:
  // Candidate is an onset not yet reported: it becomes Triggered with a SpeechStart, or drops back
  // to Idle without any transition.
  enum class State { Idle, Candidate, Triggered };

  void step(float p, std::int64_t w0, std::int64_t w1, std::vector<VadTransition>& out) {
    switch (state_) {
      case State::Idle:
        if (p >= positive_) {
          state_ = State::Candidate;
          candidate_start_ = w0;
          speech_ = 0;
          silence_run_ = 0;
          on_speech_window(w0, w1, out);
        }
        break;
      case State::Candidate:
        if (p >= positive_) {
          on_speech_window(w0, w1, out);
        } else if (p < negative_) {
          // Scores between the two thresholds count neither as speech nor as silence here. With
          // 0.3 and 0.2, a 0.25 leaves both counters as they are. speech_ also survives pauses
          // shorter than the redemption time.
          silence_run_ += w1 - w0;
          if (silence_run_ >= redemption_) state_ = State::Idle;  // too short to count as speech
        }
        break;
      case State::Triggered:
        // Once triggered, the lower threshold is enough to hold the segment open, so that same
        // 0.25 now counts as speech and clears the silence run.
        if (p >= negative_) {
          silence_run_ = 0;
          last_speech_end_ = w1;
        } else {
          silence_run_ += w1 - w0;
          if (silence_run_ >= redemption_) end_speech(w1, out);
        }
        break;
    }
  }

  void on_speech_window(std::int64_t w0, std::int64_t w1, std::vector<VadTransition>& out) {
    speech_ += w1 - w0;
    silence_run_ = 0;
    last_speech_end_ = w1;
    if (speech_ < min_speech_) return;
    state_ = State::Triggered;
    // The padded start may reach neither before the stream nor into the previous segment. A
    // candidate at 5120 with 4800 samples of padding gives 320, but if the previous segment ended
    // at 1000 the start is 1000.
    segment_start_ = std::max({std::int64_t{0}, previous_end_, candidate_start_ - pre_pad_});
    out.push_back({.kind = VadTransition::Kind::SpeechStart, .start_ms = to_ms(segment_start_)});
  }

  void end_speech(std::int64_t now, std::vector<VadTransition>& out) {
    // The padding runs from the last speech window and cannot pass the window just scored. With
    // speech ending at 10240, a redemption of 6400 samples needs 13 silent windows, so now is
    // 16896; a padding of 6400 then gives 16640, or 1040 ms.
    const std::int64_t end = std::min(now, last_speech_end_ + post_pad_);
    VadTransition t{.kind = VadTransition::Kind::SpeechEnd, .start_ms = to_ms(segment_start_), .end_ms = to_ms(end)};
    // Clamped to the retained history, so the copy below cannot leave the buffer.
    const auto from = static_cast<std::size_t>(std::max<std::int64_t>(segment_start_ - history_origin_, 0));
    const auto to = static_cast<std::size_t>(std::max<std::int64_t>(end - history_origin_, 0));
    t.samples.assign(history_.begin() + static_cast<std::ptrdiff_t>(std::min(from, history_.size())),
                     history_.begin() + static_cast<std::ptrdiff_t>(std::min(to, history_.size())));
    out.push_back(std::move(t));
    previous_end_ = end;
    state_ = State::Idle;
  }

  // Keeps what a later segment can still reach: the padding before the next window while idle, everything
  // from the candidate's padded start while speech is under way.
  void trim_history() {
    std::int64_t keep_from = windowed_ - pre_pad_;
    // A confirmed start can still lie pre_pad_ before the candidate, so those samples must outlast
    // the wait for confirmation.
    if (state_ == State::Candidate) keep_from = std::min(keep_from, candidate_start_ - pre_pad_);
    if (state_ == State::Triggered) keep_from = std::min(keep_from, segment_start_);
    keep_from = std::max(keep_from, history_origin_);
    // Drop in larger steps so that the erase cost stays small per chunk.
    if (keep_from - history_origin_ < 16000) return;
    // The erase and the origin have to move together, or every later index into history_ would be
    // off.
    history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(keep_from - history_origin_));
    history_origin_ = keep_from;
  }

  std::unique_ptr<SileroModel> model_;
  float positive_, negative_;
  std::int64_t redemption_, min_speech_, pre_pad_, post_pad_;

  std::vector<float> history_;
  std::int64_t history_origin_ = 0;  // absolute sample index of history_[0]
  std::int64_t received_ = 0;        // samples given to the runner
  std::int64_t windowed_ = 0;        // samples already run through the model

  State state_ = State::Idle;
  std::int64_t candidate_start_ = 0;
  std::int64_t segment_start_ = 0;
  std::int64_t speech_ = 0;
  std::int64_t silence_run_ = 0;
  std::int64_t last_speech_end_ = 0;
  std::int64_t previous_end_ = 0;
};

}  // namespace

util::Result<std::unique_ptr<VadRunner>> create_silero_vad_runner(const VadRunnerSettings& settings) {
  // The window size, the rate handed to the model and the millisecond conversion are all fixed to
  // 16 samples per ms.
  if (settings.sample_rate != 16000)
    return util::fail(fmt::format("Silero VAD runs at 16000 Hz, not {} Hz", settings.sample_rate));
  const auto path = silero_vad_model_path();
  auto model = SileroModel::load(path);
  if (!model) return util::fail(model.error());
  CZ_DEBUG("Silero VAD model loaded from {}", util::redact_path(path));
  return std::unique_ptr<VadRunner>(std::make_unique<SileroVadRunner>(std::move(*model), settings));
}

VadRunnerFactory default_vad_runner_factory() { return &create_silero_vad_runner; }

}  // namespace corvane::audio::pipeline
