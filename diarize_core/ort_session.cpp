/*
 * Wraps an ONNX Runtime session so that exceptions thrown while creating or running it come back
 * as DiarizeError values. A run lends the caller's samples to the runtime without copying them and
 * copies the result out, so nothing returned depends on runtime memory.
 */
#include "diarize_core/ort_session.h"

#include <fmt/format.h>

#include "audio/common/onnx_environment.h"

namespace corvane::diarize_core {
namespace {

// Built once, on first use, and shared by all sessions; C++ makes that initialisation thread-safe.
const Ort::MemoryInfo& cpu_memory() {
  static const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
  return memory;
}

// The allocated name is freed at the end of the return statement, after its text was copied into
// the result.
std::string first_output_of(Ort::Session& session) {
  if (session.GetOutputCount() == 0) return "output";
  Ort::AllocatorWithDefaultOptions allocator;
  return session.GetOutputNameAllocated(0, allocator).get();
}

}  // namespace

// The name is read from session_, not from the parameter, which has been moved from by then. This
// relies on session_ being declared before first_output_.
OrtSession::OrtSession(Ort::Session session) : session_(std::move(session)), first_output_(first_output_of(session_)) {}

DiarizeResult<FloatOutput> OrtSession::run_float(std::string_view input_name, std::span<const float> data,
                                                 std::span<const std::int64_t> shape, std::string_view output_name) {
  try {
    // A string_view need not end in a null character, so the names are copied into strings that
    // live until the run is over.
    const std::string input(input_name), output(output_name);
    const char* input_names[] = {input.c_str()};
    const char* output_names[] = {output.c_str()};
    // The tensor refers to `data` directly, so the span must stay valid until Run returns. The
    // const_cast is there because the API takes a mutable pointer even for inputs.
    Ort::Value tensor = Ort::Value::CreateTensor<float>(cpu_memory(), const_cast<float*>(data.data()), data.size(),
                                                        shape.data(), shape.size());
    auto outputs = session_.Run(Ort::RunOptions{nullptr}, input_names, &tensor, 1, output_names, 1);
    Ort::Value& value = outputs.at(0);
    const auto info = value.GetTensorTypeAndShapeInfo();
    // Has to precede the read below, which takes the buffer as floats.
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      return diarize_fail(fmt::format("output {} is not a tensor of 32-bit floats", output));
    }
    FloatOutput out{info.GetShape(), {}};
    const float* first = value.GetTensorData<float>();
    // The buffer belongs to `outputs` and goes away with it on return, hence the copy.
    out.values.assign(first, first + info.GetElementCount());
    return out;
  } catch (const std::exception& e) {
    return diarize_fail(e.what());
  }
}

DiarizeResult<OrtSession> create_ort_session(const std::filesystem::path& model, unsigned intra_threads,
                                             bool use_coreml) {
  // No CoreML on this platform: the flag is accepted and the session stays on the CPU provider.
  (void)use_coreml;
  auto env = audio::common::onnx_environment();
  if (!env) return diarize_fail(env.error());
  try {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    options.SetIntraOpNumThreads(static_cast<int>(intra_threads));
    options.SetInterOpNumThreads(1);
    // The batch run keeps more session threads busy than there are cores (segmentation beside the backbone):
    // spinning pool threads would burn the time that the other sessions need.
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    return OrtSession(Ort::Session(**env, model.c_str(), options));
  } catch (const std::exception& e) {
    return diarize_fail(e.what());
  }
}

}  // namespace corvane::diarize_core
