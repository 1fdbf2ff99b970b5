#include "audio/common/onnx_environment.h"

#include <memory>
#include <mutex>
#include <string>

namespace corvane::audio::common {

util::Result<Ort::Env*> onnx_environment() {
  // Never destroyed (util/let_go.h's rule): a speech or diarization thread let go of at the exit may still run a
  // session against it while static destruction runs.
  static std::once_flag once;
  static Ort::Env* env = nullptr;
  static const std::string* error = nullptr;
  std::call_once(once, [] {
    try {
      env = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "corvane");
    } catch (const std::exception& e) {
      error = new std::string(std::string("Failed to create ONNX Runtime environment: ") + e.what());
    }
  });
  if (!env) return util::fail(error ? *error : std::string("Failed to create ONNX Runtime environment"));
  return env;
}

}  // namespace corvane::audio::common
