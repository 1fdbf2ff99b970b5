// Test support of diarize_core: the stand-in ONNX models of make_test_models.py, made once per test binary, and
// the sessions and PLDA files that the engine tests build on.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "diarize_core/ort_session.h"
#include "util/process.h"
#include "util/testing/temp_dir.h"

namespace corvane::diarize_core::testing {

inline void run_script(const std::vector<std::string>& argv) {
  auto child = util::ChildGuard::spawn(argv, {.pipe_stdout = true, .pipe_stderr = true});
  if (!child) throw std::runtime_error(child.error());
  auto output = std::move(*child).wait_with_output();
  if (!output || !output->status.exited() || output->status.code() != 0)
    throw std::runtime_error(argv[1] + " failed: " + (output ? output->stderr_data : output.error()));
}

// The folder of the generated models (seg.onnx, backbone.onnx, ... as the script's help lists them).
inline const std::filesystem::path& test_models() {
  static util::testing::TempDir dir("cz-diarize-models");
  static const bool made = [] {
    run_script({"/usr/bin/python3", CORVANE_MAKE_DIARIZE_MODELS, dir.path().string()});
    return true;
  }();
  (void)made;
  return dir.path();
}

inline OrtSession session_of(const std::string& model, unsigned threads = 1) {
  auto session = create_ort_session(test_models() / model, threads, false);
  if (!session) throw std::runtime_error(session.error().chain());
  return std::move(*session);
}

}  // namespace corvane::diarize_core::testing
