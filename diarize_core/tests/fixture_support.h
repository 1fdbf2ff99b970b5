// Test support of diarize_core: archives written by numpy through make_npz.py, the golden tables beside the
// tests, a capture of the "[segmentor]" lines and the timeline tests' segment spans and frame times.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "diarize_core/clustering/clustering_setup.h"
#include "diarize_core/diarization_result.h"
#include "diarize_core/clustering/plda_setup.h"
#include "diarize_core/segmentor_output.h"
#include "diarize_core/timeline_frames.h"
#include "util/process.h"
#include "util/testing/temp_dir.h"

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

// A suite whose tests cluster in PLDA space: numpy-made 256 → 128 transforms with the built-in variances, made
// once per suite.
class PldaSpaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new util::testing::TempDir("cz-plda-space");
    run_make_npz({"pair", (tmp_->path() / "pair").string(), "256", "128", "31"});
    auto params = compute_plda_params(tmp_->path() / "pair/f4/xvec_transform.npz", tmp_->path() / "pair/f4/plda.npz");
    ASSERT_TRUE(params) << params.error().chain();
    transforms_ = new PldaParams(with_builtin_psi(std::move(*params)));
  }
  static void TearDownTestSuite() {
    delete transforms_;
    delete tmp_;
    transforms_ = nullptr;
    tmp_ = nullptr;
  }

  static ClusteringSetup setup() { return ClusteringSetup{.transforms = *transforms_}; }

 private:
  inline static util::testing::TempDir* tmp_ = nullptr;
  inline static PldaParams* transforms_ = nullptr;
};

// A timeline segment reduced to what the timeline tests compare.
struct SegmentSpan {
  std::size_t speaker;
  double start;
  double end;
  bool operator==(const SegmentSpan&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const SegmentSpan& s) {
  return os << "{" << s.speaker << ", " << s.start << ", " << s.end << "}";
}

// The time at which timeline frame `frame` starts, rounded as the timelines round their segments' ends.
inline double frame_start(std::size_t frame) {
  return round_millis(static_cast<double>(frame) * TIMELINE_FRAME_SECONDS);
}

}  // namespace corvane::diarize_core::testing
