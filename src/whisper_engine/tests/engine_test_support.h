// Test support of the Whisper engine: running an engine task to its end from a test, and the random-weight
// models of the project's generator, made once per build tree (several test processes may ask at once: the
// first one writes under a lock, the others wait and reuse its file).
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>

#include "audio/tests/speech_fixture.h"
#include "shell/runtime.h"
#include "whisper_engine/whisper_engine.h"

namespace corvane::whisper_engine::testing {

template <class T>
T run(shell::Runtime& runtime, shell::Task<T> task) {
  auto future = boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future);
  return future.get();
}

// The generator's preset "micro", "tiny" or "base" (seed 0), cached in the build tree. A terse model decodes
// " the" and ends at once, which keeps every call short; the others decode a full window of noise.
inline std::filesystem::path generated_model(const std::string& preset, bool terse = false) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(CORVANE_BINARY_DIR) / "test-models";
  fs::create_directories(folder);
  const std::string stem = "whisper-" + preset + (terse ? "-terse" : "");
  const fs::path model = folder / (stem + ".bin");
  const fs::path lock_path = folder / (stem + ".lock");
  const int lock = ::open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + lock_path.string());
  std::error_code ec;
  if (!fs::exists(model, ec)) {
    const fs::path partial = folder / (stem + ".partial");
    std::vector<std::string> argv{"/usr/bin/python3", CORVANE_MAKE_GGML_WHISPER, partial.string(), preset};
    if (terse) argv.push_back("--terse");
    if (!audio::testing::run_tool(argv)) {
      ::close(lock);
      throw std::runtime_error("the model generator failed for " + preset);
    }
    fs::rename(partial, model);
  }
  ::close(lock);
  return model;
}

// An engine of the low tier on two cores that reports its acceleration nowhere: what the other areas' tests of
// the real engine use.
inline EngineOptions low_tier_options() {
  EngineOptions options;
  HardwareProfile profile;
  profile.cpu_cores = 2;
  profile.performance_tier = PerformanceTier::Low;
  options.profile = profile;
  options.acceleration_sink = [](const AccelerationReport&) {};
  return options;
}

// A file of `size` bytes that starts with `head` and is otherwise a hole.
inline void write_sparse(const std::filesystem::path& path, std::uintmax_t size, const std::string& head) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << head;
  }
  std::filesystem::resize_file(path, size);
}

}  // namespace corvane::whisper_engine::testing
