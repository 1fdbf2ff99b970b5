// Child processes, spawned from an argument vector (never through a shell) with posix_spawn, and owned by a
// ChildGuard: the guard kills and reaps its child when it is destroyed, so no child outlives its owner unseen.
// A guard may also hold a registration (a resource-registry entry, typically), which it releases once the child
// is reaped, so a registry never lists a child that is gone nor loses one that still runs. util knows nothing of
// what the registration is: any move-only object can be held.
//
//   auto child = util::ChildGuard::spawn({"/usr/bin/helper", "--serve"}, {.pipe_stdin = true});
//   child->write_stdin("{\"type\":\"shutdown\"}\n");
//   if (!child->wait_for(std::chrono::seconds(3))) child->kill();
//
//   auto run = util::ChildGuard::spawn(argv, {.pipe_stdout = true, .pipe_stderr = true});
//   auto output = std::move(*run).wait_with_output();   // both pipes read to their end, then the exit status
//
//   auto line = child->read_stdout_line(std::chrono::seconds(5));   // one line of a line protocol, or a time-out
//
//   auto done = std::move(*run).wait_with_output_for(std::chrono::seconds(15));   // nullopt: killed at the limit
//
// A guard is used by one thread at a time, with one exception for line protocols: the writing side
// (write_stdin, close_stdin), the reading side (read_stdout_line) and the process side (wait_for, kill) touch
// separate parts of the guard, so one thread each may use them at once. wait_with_output and kill block until the
// child is reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/result.h"

namespace corvane::util {

struct SpawnOptions {
  bool pipe_stdin = false;   // else /dev/null, or this process's standard input with inherit_stdin
  bool inherit_stdin = false;
  bool pipe_stdout = false;  // else /dev/null
  bool inherit_stderr = true;  // else /dev/null
  bool pipe_stderr = false;    // a pipe to the parent; takes precedence over inherit_stderr
  // Variables set in the child's environment (replacing one of the same name); the rest is inherited. A child's
  // own search path is {"PATH", joined folders}.
  std::vector<std::pair<std::string, std::string>> environment;
};

// One read of a line from a child's standard output.
struct LineRead {
  enum class End { Line, EndOfStream, TimedOut };
  End end = End::Line;
  // Line: the bytes up to and including the "\n" (or up to the end of the stream when it ends without one).
  std::string line;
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

// What a finished child left: its status and everything it wrote to its piped standard output and error.
struct ChildOutput {
  ExitStatus status;
  std::string stdout_data;
  std::string stderr_data;
};

// An opaque move-only holder of whatever must live exactly as long as a child (destroyed on reset or with it).
class ChildRegistration {
 public:
  ChildRegistration() = default;
  template <class T>
    requires(!std::same_as<std::decay_t<T>, ChildRegistration>)
  explicit ChildRegistration(T value) : held_(std::make_unique<Model<std::decay_t<T>>>(std::move(value))) {}
  ChildRegistration(ChildRegistration&&) noexcept = default;
  ChildRegistration& operator=(ChildRegistration&&) noexcept = default;

  explicit operator bool() const { return held_ != nullptr; }
  void reset() { held_.reset(); }

 private:
  struct Concept {
    virtual ~Concept() = default;
  };
  template <class T>
  struct Model final : Concept {
    explicit Model(T v) : value(std::move(v)) {}
    T value;
  };
  std::unique_ptr<Concept> held_;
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
  ~ChildGuard();  // kill() and reap, close the pipes, release the registration

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }

  // Writes all of `data` to the child's standard input (pipe_stdin). A child that closed its end gives an error.
  Status write_stdin(std::string_view data);
  void close_stdin();
  // The write end of the child's standard input (pipe_stdin), or -1 (closed, or not a pipe).
  int stdin_fd() const { return stdin_fd_; }
  // The read ends of the child's standard output (pipe_stdout) and error (pipe_stderr), or -1.
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }

  // Holds `registration` until the child is reaped (replacing and releasing any earlier one); released at once
  // when the child was reaped already.
  void set_registration(ChildRegistration registration);
  bool registered() const { return static_cast<bool>(registration_); }

  // Consumes the guard's child: closes its standard input, reads both output pipes to their end together (so a
  // full pipe cannot stall the child), then waits for its exit. The registration is released after the reap. An
  // I/O error of the reads is returned (the child is then killed and reaped). A guard whose child was taken
  // already: "the child was already taken by wait_with_output".
  Result<ChildOutput> wait_with_output() &&;
  // The same with a time limit: the pipes are read while the child runs, so a child that writes more than a pipe
  // holds never stalls into the limit. A child still running (or still holding its pipes open) at the limit is
  // killed and reaped, and the answer is nullopt.
  Result<std::optional<ChildOutput>> wait_with_output_for(std::chrono::milliseconds timeout) &&;

  // Reads the child's standard output (pipe_stdout) up to and including the next "\n", waiting at most
  // `timeout`. Bytes read past the line are kept for the next call; so are those of a line that timed out, so a
  // read may be resumed in slices. EndOfStream: the child closed its output and nothing was left. A read error is
  // returned as its text.
  Result<LineRead> read_stdout_line(std::chrono::milliseconds timeout);

  // Waits up to `timeout` for the child to end; answers its status, or nullopt while it still runs.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  // SIGKILL and reap, then release the registration. Does nothing more once the child has been reaped.
  void kill();
  std::optional<ExitStatus> status() const { return status_; }

 private:
  void release_fds();
  Result<std::optional<ChildOutput>> collect(std::optional<std::chrono::steady_clock::time_point> deadline);
  void take_from(ChildGuard& other) noexcept;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<ExitStatus> status_;
  std::string stdout_pending_;  // read from stdout past the last line handed out
  ChildRegistration registration_;
};

}  // namespace corvane::util
