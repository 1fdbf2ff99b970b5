// One ONNX Runtime session of the engine's models (segmentation, backbone, per-signal embedding), created in the
// process's one runtime environment (audio::common::onnx_environment) with every graph optimisation, the given
// number of intra-op threads and one inter-op thread.
//
// Errors carry the runtime's own message text and nothing else (a missing or invalid model file, an unknown
// input name, a failed run). The CoreML flag asks for Apple's accelerator, which this platform does not have:
// it registers nothing and the session runs on the CPU.
//
// A session is movable, not copyable; one thread at a time may run it.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diarize_core/error.h"

namespace corvane::diarize_core {

// A float tensor copied out of a run: its shape and its values in storage order.
struct FloatOutput {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

class OrtSession {
 public:
  explicit OrtSession(Ort::Session session);

  // Runs the model with one float input and reads one float output by name.
  DiarizeResult<FloatOutput> run_float(std::string_view input_name, std::span<const float> data,
                                       std::span<const std::int64_t> shape, std::string_view output_name);

  // The model's first declared output, "output" when it declares none.
  const std::string& first_output_name() const { return first_output_; }

 private:
  Ort::Session session_;
  std::string first_output_;
};

DiarizeResult<OrtSession> create_ort_session(const std::filesystem::path& model, unsigned intra_threads,
                                             bool use_coreml);

}  // namespace corvane::diarize_core
