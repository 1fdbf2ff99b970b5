// Runs one ffmpeg child to its end within a time limit: feeds it an input block through its standard input while
// draining its standard output and error (so a chatty child cannot stall the write), then waits for its exit.
// A child still running at the limit, or when its owner's `RunCanceller` is cancelled, is killed and reaped; no
// child outlives the call. A write to a child that already exited comes back as `write_error` (never a SIGPIPE).
//
// Blocking; call it on a blocking worker. The canceller may be cancelled from any thread; runs notice it within
// about 50 ms.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/process.h"
#include "util/result.h"

namespace corvane::audio::ffmpeg {

inline constexpr std::chrono::milliseconds DEFAULT_RUN_LIMIT{120'000};

// The limit of a run that reads a whole input file: two minutes plus a second for every 4 MiB of it.
constexpr std::chrono::milliseconds limit_for_input_bytes(std::uint64_t input_bytes) {
  return DEFAULT_RUN_LIMIT + std::chrono::milliseconds(static_cast<std::int64_t>(input_bytes >> 22) * 1000);
}

// Shared by every run of one owner (a saver): once cancelled, current runs are killed and later runs do not start.
class RunCanceller {
 public:
  void cancel() { cancelled_.store(true); }
  bool cancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
};

struct RunLimits {
  std::chrono::milliseconds limit = DEFAULT_RUN_LIMIT;
  std::shared_ptr<const RunCanceller> canceller;  // none: never cancelled
  const std::atomic<bool>* cancel_flag = nullptr;  // a job's own cancel flag, read like the canceller
  // Not empty: the running child is registered as a ChildProcess resource of this owner ("pid=<pid>") in a
  // registry made for the run, so a child that outlived its guard would be reported as a leak.
  std::string registry_owner;
};

struct RunOutcome {
  enum class End { Exited, TimedOut, Cancelled } end = End::Exited;
  util::ExitStatus status;  // meaningful for Exited
  std::string stdout_data;
  std::string stderr_data;
  std::string write_error;  // not empty: the input could not be written whole
};

// `argv[0]` is the program path. With `input` absent the child's standard input is /dev/null. The error is the
// spawn failure's text.
util::Result<RunOutcome> run_bounded(const std::vector<std::string>& argv, std::optional<std::string_view> input,
                                     const RunLimits& limits);

}  // namespace corvane::audio::ffmpeg
