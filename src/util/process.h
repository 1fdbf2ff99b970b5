// Child processes, spawned from an argument vector (never through a shell) with posix_spawn, and owned by a
// ChildGuard: the guard kills and reaps its child when it is destroyed, so no child outlives its owner unseen.
//
//   auto child = util::ChildGuard::spawn({"/usr/bin/helper", "--serve"}, {.pipe_stdin = true});
//   child->write_stdin("{\"type\":\"shutdown\"}\n");
//   if (!child->wait_for(std::chrono::seconds(3))) child->kill();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace corvane::util {

struct SpawnOptions {
  bool pipe_stdin = false;   // else /dev/null
  bool pipe_stdout = false;  // else /dev/null
  bool inherit_stderr = true;  // else /dev/null
};

// How a child ended, as waitpid reports it.
struct ExitStatus {
  int raw = 0;
  bool exited() const;
  int code() const;    // exit code when exited()
  int signal() const;  // terminating signal otherwise
  // "exit status: N" or "signal: N".
  std::string text() const;
};

class ChildGuard {
 public:
  // Spawns argv[0] (a path, not looked up on PATH) with the given arguments and the current environment.
  static Result<ChildGuard> spawn(const std::vector<std::string>& argv, SpawnOptions options = {});

  ChildGuard() = default;
  ChildGuard(ChildGuard&& other) noexcept;
  ChildGuard& operator=(ChildGuard&& other) noexcept;
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard();  // kill() and reap

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }

  // Writes all of `data` to the child's standard input (pipe_stdin). A child that closed its end gives an error.
  Status write_stdin(std::string_view data);
  void close_stdin();
  // The read end of the child's standard output (pipe_stdout), or -1.
  int stdout_fd() const { return stdout_fd_; }

  // Waits up to `timeout` for the child to end; answers its status, or nullopt while it still runs.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  // SIGKILL and reap. Does nothing once the child has been reaped.
  void kill();
  std::optional<ExitStatus> status() const { return status_; }

 private:
  void release_fds();
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::optional<ExitStatus> status_;
};

}  // namespace corvane::util
