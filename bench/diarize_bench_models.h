// The diarization benchmarks' model set: the random-weight models of the real sizes that make_diarize_bench_models.py
// makes once into the deps cache, linked into an application-data folder under the installed names (the
// embedding model is not loaded in shared-backbone mode, so the backbone stands in for it).
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include "diarization/resources.h"
#include "diarization/traits.h"
#include "generated_models.h"

namespace corvane::bench {

// The generated folder, or an empty path when the script failed.
inline std::filesystem::path diarize_bench_models() {
  return generated_model_folder("diarize-bench-models-v1", "make_diarize_bench_models.py");
}

inline bool install_diarize_bench_models(const std::filesystem::path& from, const std::filesystem::path& app_data) {
  namespace fs = std::filesystem;
  const fs::path to = app_data / diarization::INSTALLED_MODELS_FOLDER;
  fs::create_directories(to);
  const std::pair<std::string_view, std::string_view> files[] = {
      {diarization::SEGMENTATION_MODEL_FILE, "segmentation.onnx"},
      {diarization::EMBEDDING_MODEL_FILE, "backbone.onnx"},
      {diarization::PLDA_FILE, "plda.npz"},
      {diarization::XVEC_TRANSFORM_FILE, "xvec_transform.npz"},
      {diarization::BACKBONE_MODEL_FILE, "backbone.onnx"},
      {diarization::FC_WEIGHTS_FILE, "fc.npz"}};
  std::error_code ec;
  for (const auto& [name, source] : files) {
    fs::create_symlink(from / source, to / name, ec);
    if (ec) return false;
  }
  return true;
}

}  // namespace corvane::bench
