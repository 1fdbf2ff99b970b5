// Test support: a model folder of tiny generated stand-in models (make_test_models.py beside this file) and the
// waveforms that steer them. Through those models sample 128·t + k of the waveform is joint score k at encoder
// frame t, so a test writes the scores of every decoding step into the audio.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/process.h"
#include "util/testing/temp_dir.h"

namespace corvane::parakeet_engine::testing {

// Ids: 0 blank, 1 "▁Hel", 2 "lo", 3 "▁world", 4 ".", 5 "▁ab", 6 "▁", 7 "cd".
inline constexpr const char* TEST_VOCAB =
    "<blk> 0\n\u2581Hel 1\nlo 2\n\u2581world 3\n. 4\n\u2581ab 5\n\u2581 6\ncd 7\n";
inline constexpr std::size_t TEST_VOCAB_SIZE = 8;
inline constexpr std::size_t FEATURE_BINS = 128;

class ModelFolder {
 public:
  // `options` as make_test_models.py reads them; the default is 13 scores (8 tokens, 5 durations).
  explicit ModelFolder(const nlohmann::json& options = nlohmann::json::object(), const std::string& vocab = TEST_VOCAB)
      : dir_("cz-parakeet") {
    const std::string script = std::string(CORVANE_SOURCE_DIR) + "/src/parakeet_engine/tests/make_test_models.py";
    auto child = util::ChildGuard::spawn({"/usr/bin/python3", script, dir_.path().string(), options.is_null() ? std::string("{}") : options.dump()},
                                         {.pipe_stdout = true, .pipe_stderr = true});
    if (!child) throw std::runtime_error(child.error());
    auto output = std::move(*child).wait_with_output();
    if (!output || !output->status.exited() || output->status.code() != 0)
      throw std::runtime_error("make_test_models.py failed: " + (output ? output->stderr_data : output.error()));
    util::testing::write_file(dir_.path() / "vocab.txt", vocab);
  }

  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  util::testing::TempDir dir_;
};

// The waveform of a sequence of encoder frames, each with its joint scores.
class ScoreFrames {
 public:
  explicit ScoreFrames(std::size_t vocab_size = TEST_VOCAB_SIZE) : vocab_size_(vocab_size) {}

  // A frame whose best token is `token` and, with duration bins, whose best duration is `duration`.
  ScoreFrames& frame(std::int32_t token, std::size_t duration = 0) {
    std::vector<float> scores(FEATURE_BINS, 0.0f);
    scores[static_cast<std::size_t>(token)] = 1.0f;
    scores[vocab_size_ + duration] = 1.0f;
    frames_.push_back(std::move(scores));
    return *this;
  }
  // A frame with its scores given outright (the rest zero).
  ScoreFrames& scores(const std::vector<float>& values) {
    std::vector<float> scores(FEATURE_BINS, 0.0f);
    std::copy(values.begin(), values.end(), scores.begin());
    frames_.push_back(std::move(scores));
    return *this;
  }
  ScoreFrames& blanks(std::size_t count, std::size_t duration = 1) {
    for (std::size_t i = 0; i < count; ++i) frame(0, duration);
    return *this;
  }

  std::vector<float> samples() const {
    std::vector<float> out;
    for (const auto& f : frames_) out.insert(out.end(), f.begin(), f.end());
    return out;
  }

 private:
  std::size_t vocab_size_;
  std::vector<std::vector<float>> frames_;
};

}  // namespace corvane::parakeet_engine::testing
