// The voice-activity runner on the Silero VAD v5 model, run by ONNX Runtime on the CPU with one intra-op thread.
//
// Input chunks of any length (the detectors give 480 samples) are re-framed into the model's 512-sample windows,
// each run with the previous window's last 64 samples in front; the model's recurrent state carries over. Each
// window's speech probability drives a small state machine with the settings of VadRunnerSettings: an onset is
// confirmed once its speech windows add up to the minimum speech time (then the start is reported, padded back),
// and speech ends after the redemption time of silence (then the end is reported with the segment's samples).
//
// The model file is the one `set_silero_vad_model_path` set, else the one the program registered among its
// resources (config/resource_paths.h: the installed file, or CORVANE_VAD_MODEL), else the one the build names
// (CORVANE_SILERO_VAD_MODEL). Errors: "Silero VAD model not found: {}", ONNX Runtime's messages for loading and running.
#pragma once

#include <filesystem>
#include <memory>

#include "audio/pipeline/vad_runner.h"

namespace corvane::audio::pipeline {

std::filesystem::path silero_vad_model_path();
// Replaces the model file for every later runner; an empty path puts the registered or the build's file back.
void set_silero_vad_model_path(const std::filesystem::path& path);

util::Result<std::unique_ptr<VadRunner>> create_silero_vad_runner(const VadRunnerSettings& settings);

// The factory the detectors use unless told otherwise.
VadRunnerFactory default_vad_runner_factory();

// The bare model: speech probability of consecutive 512-sample windows (with the 64-sample context kept
// internally). Used by the runner and by the benchmark that measures the runner's overhead.
class SileroModel {
 public:
  static constexpr std::size_t WINDOW = 512;
  static constexpr std::size_t CONTEXT = 64;

  static util::Result<std::unique_ptr<SileroModel>> load(const std::filesystem::path& model);
  ~SileroModel();
  util::Result<float> probability(std::span<const float, WINDOW> window);

 private:
  struct Impl;
  explicit SileroModel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::audio::pipeline
