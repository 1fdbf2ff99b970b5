#include "audio/common/onnx_environment.h"

#include <memory>
#include <mutex>
#include <string>

namespace corvane::audio::common {

util::Result<Ort::Env*> onnx_environment() {
  static std::once_flag once;
  static std::unique_ptr<Ort::Env> env;
  static std::string error;
  std::call_once(once, [] {
    try {
      env = std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_WARNING, "corvane");
    } catch (const std::exception& e) {
      error = std::string("Failed to create ONNX Runtime environment: ") + e.what();
    }
  });
  if (!env) return util::fail(error);
  return env.get();
}

}  // namespace corvane::audio::common
