// Test support for the PulseAudio tests: whether the test services' daemon is there, a private daemon for tests
// that change modules or defaults (started with the modules given, reachable through PULSE_SERVER while it
// lives), `pactl` against it, and a tone detector.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/process.h"

namespace corvane::audio::testing {

inline bool test_pulse_available() {
  const char* flag = std::getenv("CORVANE_TEST_PULSE");
  return flag && std::string(flag) == "1";
}

class PrivatePulseDaemon {
 public:
  explicit PrivatePulseDaemon(const std::vector<std::string>& modules) {
    char pattern[] = "/tmp/corvane-pa.XXXXXX";
    dir_ = mkdtemp(pattern);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(dir_ / "home");
    socket_ = (dir_ / "native").string();
    // No display and no session bus: the daemon must not try to start a bus of its own.
    std::vector<std::string> argv = {"/usr/bin/env",
                                     "-u",
                                     "DISPLAY",
                                     "DBUS_SESSION_BUS_ADDRESS=disabled:",
                                     "XDG_RUNTIME_DIR=" + dir_.string(),
                                     "HOME=" + (dir_ / "home").string(),
                                     "pulseaudio",
                                     "-n",
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--disable-shm=yes",
                                     "-L",
                                     "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1"};
    for (const auto& m : modules) {
      argv.push_back("-L");
      argv.push_back(m);
    }
    util::SpawnOptions options;
    options.inherit_stderr = false;
    auto child = util::ChildGuard::spawn(argv, options);
    if (!child) return;
    child_.emplace(std::move(*child));
    for (int i = 0; i < 100 && !std::filesystem::exists(socket_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!std::filesystem::exists(socket_)) return;
    // The socket appears before the daemon has loaded every module: wait until it answers with all of them.
    bool answered = false;
    for (int i = 0; i < 200 && !answered; ++i) {
      auto loaded = pactl({"list", "short", "modules"});
      answered = loaded && count_lines(*loaded) >= modules.size() + 1;
      if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!answered) return;
    if (const char* old = std::getenv("PULSE_SERVER")) previous_ = old;
    setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
    ready_ = true;
  }
  ~PrivatePulseDaemon() {
    if (previous_) {
      setenv("PULSE_SERVER", previous_->c_str(), 1);
    } else {
      unsetenv("PULSE_SERVER");
    }
    child_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool ready() const { return ready_; }
  // The daemon's process id (to stop and continue it), -1 when it did not start.
  pid_t pid() const { return child_ ? child_->pid() : -1; }

  static std::size_t count_lines(const std::string& text) {
    std::size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
  }

  // Runs pactl against this daemon; answers its standard output or none on failure.
  std::optional<std::string> pactl(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"/usr/bin/pactl", "--server=unix:" + socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    util::SpawnOptions options;
    options.pipe_stdout = true;
    options.inherit_stderr = false;
    auto child = util::ChildGuard::spawn(argv, options);
    if (!child) return std::nullopt;
    auto output = std::move(*child).wait_with_output();
    if (!output || !output->status.exited() || output->status.code() != 0) return std::nullopt;
    return output->stdout_data;
  }

 private:
  std::filesystem::path dir_;
  std::string socket_;
  std::optional<util::ChildGuard> child_;
  std::optional<std::string> previous_;
  bool ready_ = false;
};

// The share of a block's energy at `hz` (Goertzel), 0..1 for a pure tone (about 0.5 for a tone with others).
inline double tone_share(const std::vector<float>& samples, double rate, double hz) {
  if (samples.empty()) return 0.0;
  double coeff = 2.0 * std::cos(2.0 * std::numbers::pi * hz / rate);
  double s1 = 0, s2 = 0, energy = 0;
  for (float x : samples) {
    double s0 = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
    energy += double(x) * x;
  }
  double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  if (energy <= 1e-12) return 0.0;
  return 2.0 * power / (energy * samples.size());
}

// Samples collected from a callback, with a way to read the latest ones.
class SampleSink {
 public:
  void add(const float* data, std::size_t n) {
    std::lock_guard lock(mutex_);
    samples_.insert(samples_.end(), data, data + n);
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }
  std::vector<float> last(std::size_t n) const {
    std::lock_guard lock(mutex_);
    if (samples_.size() < n) return samples_;
    return {samples_.end() - static_cast<std::ptrdiff_t>(n), samples_.end()};
  }
  // Waits (bounded) until at least `n` samples arrived.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return size() >= n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<float> samples_;
};

}  // namespace corvane::audio::testing
