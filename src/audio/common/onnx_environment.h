// The one ONNX Runtime environment of the process. Every ONNX session (the speech detector's model, the Parakeet
// engine's encoder and decoder) is created against it, so the runtime's global thread pools and logger exist
// once. Built on first use, thread-safe; never destroyed, so a thread let go of at the exit may still use it.
//
// Errors: "Failed to create ONNX Runtime environment: {}" when the runtime cannot start (the failure is kept, so
// later callers get the same answer without a second attempt).
#pragma once

#include <onnxruntime_cxx_api.h>

#include "util/result.h"

namespace corvane::audio::common {

util::Result<Ort::Env*> onnx_environment();

}  // namespace corvane::audio::common
