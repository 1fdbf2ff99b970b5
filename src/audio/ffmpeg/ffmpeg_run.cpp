/*
 * Drives one child process from a single thread, in two phases under one deadline. The first is a
 * poll loop that writes the input and collects both outputs as each pipe becomes ready; it ends
 * when no pipe is left open. The second waits for the exit status. Both wake at least once per
 * slice to look at the cancel signals and the clock, and both leave through the same stop step
 * when either says so.
 */
#include "audio/ffmpeg/ffmpeg_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "audio/capture/resource_registry.h"
#include "util/durable_write.h"

namespace corvane::audio::ffmpeg {
namespace {

using Clock = std::chrono::steady_clock;
// The longest sleep in poll or wait_for, and so the bound on how late a cancel is noticed.
constexpr std::chrono::milliseconds kSlice{50};

// One write to a pipe with SIGPIPE blocked on this thread (and a pending one consumed), so a closed reader
// gives EPIPE instead of ending the process.
ssize_t write_no_sigpipe(int fd, std::string_view data, int& err) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::write(fd, data.data(), data.size());
  // Saved at once, because the signal calls below may overwrite errno.
  err = errno;
  if (n < 0 && err == EPIPE) {
    timespec zero{0, 0};
    // The blocked SIGPIPE is now pending and must be taken before the old mask returns, or it
    // would be delivered at that moment. The zero timeout keeps this from waiting.
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return n;
}

}  // namespace

util::Result<RunOutcome> run_bounded(const std::vector<std::string>& argv, std::optional<std::string_view> input,
                                     const RunLimits& limits) {
  auto cancelled = [&] {
    return (limits.canceller && limits.canceller->cancelled()) ||
           (limits.cancel_flag && limits.cancel_flag->load(std::memory_order_acquire));
  };
  RunOutcome out;
  // Looked at before the spawn, so a cancelled owner starts no further child.
  if (cancelled()) {
    out.end = RunOutcome::End::Cancelled;
    return out;
  }
  auto spawned = util::ChildGuard::spawn(
      argv, {.pipe_stdin = input.has_value(), .pipe_stdout = true, .inherit_stderr = false, .pipe_stderr = true});
  if (!spawned) return util::fail(spawned.error());
  util::ChildGuard child = std::move(*spawned);
  // The registration ends with the run.
  capture::ResourceRegistry registry(false);
  // Declared after the registry and the child, so on every return it is destroyed before them.
  capture::ResourceGuard registration;
  if (!limits.registry_owner.empty())
    registration = registry.register_resource(capture::ResourceKind::ChildProcess, limits.registry_owner,
                                              fmt::format("pid={}", child.pid()));
  const auto deadline = Clock::now() + limits.limit;

  std::string_view rest = input.value_or(std::string_view{});
  if (input) {
    // POLLOUT promises only some room. A blocking write of a large block would sleep until the
    // child had read it all, while the child might itself be stuck on a full output pipe that
    // nobody drains.
    const int fd = child.stdin_fd();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (rest.empty()) child.close_stdin();
  }
  struct Stream {
    int fd;
    std::string* sink;
    bool open = true;
  };
  Stream streams[2] = {{child.stdout_fd(), &out.stdout_data}, {child.stderr_fd(), &out.stderr_data}};
  char buffer[16384];

  // Whatever output was collected up to the kill stays in the outcome, so the caller can still log
  // it.
  auto stop = [&](RunOutcome::End end) {
    child.kill();
    out.end = end;
    return out;
  };

  while (true) {
    if (cancelled()) return stop(RunOutcome::End::Cancelled);
    const auto now = Clock::now();
    if (now >= deadline) return stop(RunOutcome::End::TimedOut);
    std::vector<pollfd> fds;
    const bool writing = child.stdin_fd() >= 0;
    if (writing) fds.push_back({child.stdin_fd(), POLLOUT, 0});
    for (const auto& s : streams) {
      if (s.open) fds.push_back({s.fd, POLLIN, 0});
    }
    if (fds.empty()) break;
    // The cast cuts off fractions, so 1 ms is added: with 0.4 ms left poll would otherwise get 0
    // and spin. 20.7 ms left gives 21 ms, 3 s left gives the 50 ms slice.
    const auto wait = std::min(kSlice, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                                           std::chrono::milliseconds(1));
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) return stop(RunOutcome::End::TimedOut);
    if (ready <= 0) continue;
    std::size_t at = 0;
    if (writing) {
      // Any event counts, not only POLLOUT: when the reader is gone poll reports an error, and the
      // write attempt turns it into an error code that can be reported.
      if (fds[0].revents != 0) {
        int err = 0;
        const ssize_t n = write_no_sigpipe(child.stdin_fd(), rest, err);
        if (n > 0) {
          rest.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && err != EAGAIN && err != EINTR) {
          out.write_error = util::os_error_text(err);
          // Dropping the rest closes the input just below, but the loop goes on draining the
          // outputs, where the child may explain why it stopped reading.
          rest = {};
        }
        if (rest.empty()) child.close_stdin();
      }
      at = 1;
    }
    for (auto& s : streams) {
      if (!s.open) continue;
      // The slots follow the order in which they were pushed. This holds because a stream's open
      // flag changes only after its own slot has been used.
      const short revents = fds[at++].revents;
      if (revents == 0) continue;
      // One read per round: poll has reported this pipe, so the read does not wait, and anything
      // left over is reported again in the next round.
      const ssize_t n = ::read(s.fd, buffer, sizeof buffer);
      if (n > 0) {
        s.sink->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        s.open = false;
      }
    }
  }
  // Both outputs ended: the child is exiting (or closed them and lingers); wait within the same limit.
  while (true) {
    if (cancelled()) return stop(RunOutcome::End::Cancelled);
    const auto now = Clock::now();
    if (now >= deadline) return stop(RunOutcome::End::TimedOut);
    const auto wait = std::min(kSlice, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                                           std::chrono::milliseconds(1));
    // No status means the slice passed with the child still running; cancel and deadline are then
    // looked at again.
    if (auto status = child.wait_for(wait)) {
      out.status = *status;
      out.end = RunOutcome::End::Exited;
      return out;
    }
  }
}

}  // namespace corvane::audio::ffmpeg
