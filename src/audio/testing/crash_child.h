// Test support for crash tests that run a recording in a child process (the test binary re-run with one test
// selected) and SIGKILL it: the child's one-number report lines on its stdout, and a raw-track feed whose two
// tracks are claimed and anchored alike. Test-only; never linked into the program.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/recording/truth_feed.h"
#include "util/process.h"

namespace corvane::audio::testing {

// Written by the child: one line, no buffering (the kill must not lose it).
inline void report(std::string_view line) { (void)!::write(STDOUT_FILENO, line.data(), line.size()); }

// The number on the last whole line that holds only digits (the child's test framework prints its own lines);
// none before the first report.
inline std::optional<std::uint64_t> last_report(const std::string& out) {
  std::optional<std::uint64_t> found;
  std::size_t begin = 0;
  for (auto nl = out.find('\n'); nl != std::string::npos; begin = nl + 1, nl = out.find('\n', begin)) {
    const std::string line = out.substr(begin, nl - begin);
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) found = std::stoull(line);
  }
  return found;
}
inline bool has_report(const std::string& out) { return last_report(out).has_value(); }

// The child's output read until `done` accepts it, the output ends or the time is up.
inline std::string read_reports(util::ChildGuard& child, std::chrono::steady_clock::time_point until,
                                const std::function<bool(const std::string&)>& done) {
  std::string out;
  while (std::chrono::steady_clock::now() < until && !done(out)) {
    pollfd p{child.stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(child.stdout_fd(), buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// A feed whose two tracks are claimed, attached with one clock anchor each at sample 0, and pushed the same
// samples.
struct BothTracks {
  recording::TruthFeed feed;
  std::uint64_t mic = feed.claim(capture::Track::Mic);
  std::uint64_t system = feed.claim(capture::Track::System);
  bool attach(const std::filesystem::path& dir) {
    if (!feed.attach(dir)) return false;
    feed.push(capture::Track::Mic, mic, capture::AnchorEvent::sync(1'000'000'000, 0, 0), 0);
    feed.push(capture::Track::System, system, capture::AnchorEvent::sync(1'000'000'000, 0, 0), 0);
    return true;
  }
  void push(const std::vector<float>& samples) {
    feed.push(capture::Track::Mic, mic, samples, samples.size());
    feed.push(capture::Track::System, system, samples, samples.size());
  }
};

}  // namespace corvane::audio::testing
