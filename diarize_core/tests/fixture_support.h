// Test support of diarize_core: archives written by numpy through make_npz.py, the golden tables beside the
// tests, and a capture of the "[segmentor]" lines.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "diarize_core/segmentor_output.h"
#include "util/process.h"

namespace corvane::diarize_core::testing {

// Runs make_npz.py with `args`; fails the test when the script does not succeed.
inline void run_make_npz(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/python3", CORVANE_MAKE_NPZ};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = util::ChildGuard::spawn(argv, {.pipe_stdout = true, .pipe_stderr = true});
  ASSERT_TRUE(child) << child.error();
  auto output = std::move(*child).wait_with_output();
  ASSERT_TRUE(output) << output.error();
  ASSERT_TRUE(output->status.exited() && output->status.code() == 0) << output->stderr_data;
}

inline std::filesystem::path golden_dir() {
  return std::filesystem::path(CORVANE_SOURCE_DIR) / "diarize_core" / "tests" / "golden";
}

// A table of whitespace-separated floats, one row a line.
inline std::vector<std::vector<float>> read_table(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::vector<float>> rows;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<float> row;
    for (float v; fields >> v;) row.push_back(v);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Every "[segmentor]" line printed while it lives.
class PrintCapture {
 public:
  PrintCapture() {
    previous_ = set_segmentor_print_hook([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~PrintCapture() { set_segmentor_print_hook(std::move(previous_)); }
  PrintCapture(const PrintCapture&) = delete;
  PrintCapture& operator=(const PrintCapture&) = delete;

  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  SegmentorPrintHook previous_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace corvane::diarize_core::testing
