// Test support for the engine and its commands: catalogue folders holding the tiny generated models (one set of
// ONNX files made once per test binary and copied under the names each quantisation's list wants), a catalogue
// whose minimum sizes those files meet, and a way to run a task to its end.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "parakeet_engine/parakeet_engine.h"
#include "parakeet_engine/tests/model_fixture.h"
#include "shell/runtime.h"
#include "util/testing/temp_dir.h"

namespace corvane::parakeet_engine::testing {

inline constexpr const char* V3_INT8 = "parakeet-tdt-0.6b-v3-int8";
inline constexpr const char* V2_INT8 = "parakeet-tdt-0.6b-v2-int8";
inline constexpr const char* V3_FP32 = "parakeet-tdt-0.6b-v3-fp32";

// The test vocabulary with token 1 spelling `word`: the audio of `word_audio()` then reads `word`.
inline std::string vocab_with_word(const std::string& word) {
  const std::string vocab = TEST_VOCAB;
  const std::string hel = "\u2581Hel";
  const std::size_t at = vocab.find(hel);
  return vocab.substr(0, at) + "\u2581" + word + vocab.substr(at + hel.size());
}

// One frame of token 1, then the end.
inline std::vector<float> word_audio() { return ScoreFrames().frame(1, 1).samples(); }

// The built-in catalogue with every minimum size at one byte.
inline Catalogue tiny_catalogue() {
  Catalogue catalogue = Catalogue::built_in();
  for (auto* files : {&catalogue.int8_files, &catalogue.fp32_files}) {
    for (auto& file : *files) file.min_size = 1;
  }
  return catalogue;
}

// Writes a loadable model into `folder` with the file names of `quantization` and token 1 reading `word`.
inline void install_model(const std::filesystem::path& folder, QuantizationType quantization,
                          const std::string& word) {
  static const ModelFolder generated;  // the python generator runs once per binary
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  const bool int8 = quantization == QuantizationType::Int8;
  const auto copy = [&](const char* from, const char* to) {
    fs::copy_file(generated.path() / from, folder / to, fs::copy_options::overwrite_existing);
  };
  copy("encoder-model.onnx", int8 ? "encoder-model.int8.onnx" : "encoder-model.onnx");
  copy("decoder_joint-model.onnx", int8 ? "decoder_joint-model.int8.onnx" : "decoder_joint-model.onnx");
  copy("nemo128.onnx", "nemo128.onnx");
  if (!int8) util::testing::write_file(folder / "encoder-model.onnx.data", "unused");
  util::testing::write_file(folder / "vocab.txt", vocab_with_word(word));
}

// A sparse file of `size` bytes (and its folders): a model file that passes the size checks without the disk.
inline void sparse(const std::filesystem::path& file, std::uintmax_t size) {
  std::filesystem::create_directories(file.parent_path());
  util::testing::write_file(file, "");
  std::filesystem::resize_file(file, size);
}

// Runs a task on the runtime and waits for its result.
template <class T>
T run(shell::Runtime& runtime, shell::Task<T> task) {
  return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
}

}  // namespace corvane::parakeet_engine::testing
