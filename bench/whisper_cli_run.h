// The reference program of the Whisper benchmarks: whisper-cli (built by scripts/setup-deps.sh from the same
// whisper.cpp tree) on a WAV file, timed from spawn to exit, with its peak resident memory read while it runs.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "util/process.h"

namespace corvane::bench {

// A process's high-water mark of resident memory in MiB ("VmHWM"), or 0 once it has gone.
inline double vm_hwm_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

struct CliRun {
  double seconds = 0.0;
  double peak_rss_mb = 0.0;
  std::string error;
};

// whisper-cli at its defaults with `threads`; its peak memory is read while it runs (the mark only grows).
inline CliRun run_whisper_cli(const std::filesystem::path& model, const std::filesystem::path& wav, int threads) {
  using Clock = std::chrono::steady_clock;
  CliRun out;
  const std::vector<std::string> argv{CORVANE_WHISPER_CLI, "-m", model.string(), "-f", wav.string(), "-t",
                                      std::to_string(threads)};
  const auto start = Clock::now();
  auto child = util::ChildGuard::spawn(argv, {.inherit_stderr = false});
  if (!child) {
    out.error = "cannot start whisper-cli: " + child.error();
    return out;
  }
  std::optional<util::ExitStatus> status;
  for (int i = 0; i < 60000 && !status; ++i) {  // at most ten minutes
    out.peak_rss_mb = std::max(out.peak_rss_mb, vm_hwm_mb(child->pid()));
    status = child->wait_for(std::chrono::milliseconds(10));
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!status) {
    out.error = "whisper-cli did not finish within ten minutes";
  } else if (!status->exited() || status->code() != 0) {
    out.error = "whisper-cli failed (" + status->text() + "); run it by hand: " + argv[0] + " -m " + argv[2] +
                " -f " + argv[4];
  }
  return out;
}

}  // namespace corvane::bench
