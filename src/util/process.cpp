/*
 * Starts a child with posix_spawn, talks to it over pipes and reaps it. A successful spawn hands
 * the process id and the parent's pipe ends to a guard. While status_ is empty the child still has
 * to be waited for; once it is set, kill and wait_for leave the process id alone. Both consuming
 * waits go through collect, which drains the pipes before it waits for the exit. Destruction,
 * assignment over a guard and a passed limit go through kill, which blocks until a running child
 * is reaped.
 */
#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <utility>

#include "util/durable_write.h"

extern char** environ;

namespace corvane::util {
namespace {

// Calls the kernel directly by number. Where the headers lack that number it answers -1, which
// sends wait_for to its sleeping loop.
int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  // The -1 makes a second close harmless; otherwise it could hit an unrelated descriptor that was
  // given the same number.
  fd = -1;
}

}  // namespace

bool ExitStatus::exited() const { return WIFEXITED(raw); }
int ExitStatus::code() const { return WEXITSTATUS(raw); }
int ExitStatus::signal() const { return WIFSIGNALED(raw) ? WTERMSIG(raw) : 0; }
// On Linux a raw value of 256 reads as "exit status: 1" and a raw value of 9 as "signal: 9".
std::string ExitStatus::text() const {
  return exited() ? "exit status: " + std::to_string(code()) : "signal: " + std::to_string(signal());
}

Result<ChildGuard> ChildGuard::spawn(const std::vector<std::string>& argv, SpawnOptions options) {
  if (argv.empty() || argv.front().empty()) return fail("no program to spawn");
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) close_fd(*fd);
  };
  for (auto [wanted, fds] : {std::pair{options.pipe_stdin, in_pipe}, std::pair{options.pipe_stdout, out_pipe},
                             std::pair{options.pipe_stderr, err_pipe}}) {
    // Close-on-exec keeps these descriptors out of the program being started and out of other
    // children. The copies that dup2 makes on 0, 1 and 2 do not carry the flag, so the child keeps
    // just those.
    if (wanted && ::pipe2(fds, O_CLOEXEC) != 0) {
      // Saved first, because the closes may overwrite errno.
      int err = errno;
      close_all();
      return fail(os_error_text(err));
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipe_stdin) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  } else if (!options.inherit_stdin) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (options.pipe_stdout) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (options.pipe_stderr) {
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  } else if (!options.inherit_stderr) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }

  // The child starts with default signal dispositions and an empty mask, whatever this process blocks.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The list ends with a null pointer, as exec requires. The entries borrow the text of argv,
  // which outlives the call.
  args.push_back(nullptr);

  // The inherited environment with the requested variables put in place of any of the same name.
  std::vector<std::string> overrides;
  std::vector<char*> env;
  if (!options.environment.empty()) {
    for (const auto& [name, value] : options.environment) overrides.push_back(name + "=" + value);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      std::string_view existing(*entry);
      bool replaced = false;
      for (const auto& [name, value] : options.environment) {
        // The "=" must follow the name directly: an override of PATH replaces "PATH=/bin" but
        // leaves "PATHX=1" alone.
        if (existing.size() > name.size() && existing.starts_with(name) && existing[name.size()] == '=') {
          replaced = true;
        }
      }
      if (!replaced) env.push_back(*entry);
    }
    // Pointers are taken only now that overrides has stopped growing; a later push_back could move
    // the strings and leave them dangling.
    for (auto& entry : overrides) env.push_back(entry.data());
    env.push_back(nullptr);
  }

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv.front().c_str(), &actions, &attr, args.data(),
                         options.environment.empty() ? environ : env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so rc is turned into text and not errno.
  if (rc != 0) {
    close_all();
    return fail(os_error_text(rc));
  }

  ChildGuard child;
  child.pid_ = pid;
  // The child's ends must be closed here. While this process held a write end of the output pipes,
  // reading them would never reach the end of the stream, and with the read end of the input pipe
  // open a write to a vanished child would not fail.
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  child.stdin_fd_ = std::exchange(in_pipe[1], -1);
  child.stdout_fd_ = std::exchange(out_pipe[0], -1);
  child.stderr_fd_ = std::exchange(err_pipe[0], -1);
  return child;
}

// Overwrites without releasing, so this guard must hold nothing when it is called. The source is
// left with no process id and no descriptors, and its destructor then has nothing to kill or
// close.
void ChildGuard::take_from(ChildGuard& other) noexcept {
  pid_ = std::exchange(other.pid_, -1);
  stdin_fd_ = std::exchange(other.stdin_fd_, -1);
  stdout_fd_ = std::exchange(other.stdout_fd_, -1);
  stderr_fd_ = std::exchange(other.stderr_fd_, -1);
  status_ = std::exchange(other.status_, std::nullopt);
  stdout_pending_ = std::exchange(other.stdout_pending_, std::string());
  registration_ = std::move(other.registration_);
  other.registration_.reset();
}

ChildGuard::ChildGuard(ChildGuard&& other) noexcept { take_from(other); }

ChildGuard& ChildGuard::operator=(ChildGuard&& other) noexcept {
  if (this != &other) {
    // The old child is killed and reaped before its fields are overwritten, since afterwards
    // nothing would know its process id.
    kill();
    release_fds();
    registration_.reset();
    take_from(other);
  }
  return *this;
}

ChildGuard::~ChildGuard() {
  kill();
  release_fds();
  registration_.reset();
}

void ChildGuard::release_fds() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

void ChildGuard::set_registration(ChildRegistration registration) {
  registration_ = std::move(registration);
  // With no child left to reap, nothing would release the registration later, so it goes now.
  if (pid_ <= 0 || status_) registration_.reset();
}

Result<ChildOutput> ChildGuard::wait_with_output() && {
  // The child moves into this call: whatever happens below, it is reaped and unregistered before we return.
  ChildGuard owned(std::move(*this));
  auto output = owned.collect(std::nullopt);
  if (!output) return fail(output.error());
  // Both dereferences hold: collect answers nullopt only when it was given a deadline.
  return std::move(**output);
}

Result<std::optional<ChildOutput>> ChildGuard::wait_with_output_for(std::chrono::milliseconds timeout) && {
  ChildGuard owned(std::move(*this));
  // One deadline covers both the reading and the wait for the exit. On an early error the
  // destructor of owned kills and reaps the child.
  return owned.collect(std::chrono::steady_clock::now() + timeout);
}

Result<std::optional<ChildOutput>> ChildGuard::collect(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (pid_ <= 0) return fail("the child was already taken by wait_with_output");
  // A child that reads its input to the end would otherwise wait for more and never finish.
  close_stdin();
  auto left_ms = [&]() -> int {
    if (!deadline) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    // Never negative, because poll takes a negative time as no limit, and capped at 2^30 ms (about
    // 12 days) so that it fits an int.
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
  };

  ChildOutput output;
  struct Stream {
    int fd;
    std::string* sink;
  };
  std::vector<Stream> open;
  if (stdout_fd_ >= 0) open.push_back({stdout_fd_, &output.stdout_data});
  if (stderr_fd_ >= 0) open.push_back({stderr_fd_, &output.stderr_data});
  char buffer[16384];
  while (!open.empty()) {
    std::vector<pollfd> fds;
    for (const auto& s : open) fds.push_back({s.fd, POLLIN, 0});
    const int wait_ms = left_ms();
    if (deadline && wait_ms == 0) {
      kill();
      return std::optional<ChildOutput>{};
    }
    int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // Walked from the back: erasing entry i shifts only entries already handled, so fds and open
    // stay aligned for the rest.
    for (std::size_t i = fds.size(); i-- > 0;) {
      // A hang-up or error also sets revents, even though only POLLIN was asked for; the read then
      // reports the end or the error.
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(open[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        open[i].sink->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (n < 0) return fail(os_error_text(errno));
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  release_fds();

  if (deadline) {
    // With 0 ms left, wait_for still tries one reap, so a child that has already exited counts as
    // finished and not as timed out.
    if (!wait_for(std::chrono::milliseconds(left_ms()))) {
      kill();
      return std::optional<ChildOutput>{};
    }
  } else {
    int raw = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &raw, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) return fail(os_error_text(errno));
    status_ = ExitStatus{raw};
    registration_.reset();
  }
  output.status = *status_;
  return std::optional<ChildOutput>(std::move(output));
}

Status ChildGuard::write_stdin(std::string_view data) {
  if (stdin_fd_ < 0) return fail("the child's standard input is not a pipe");
  while (!data.empty()) {
    // MSG_NOSIGNAL does not apply to pipes: a closed reader gives EPIPE only while SIGPIPE is ignored or
    // blocked, so the write is done with SIGPIPE blocked on this thread and a pending one consumed.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    // May take only part of the data, so the loop goes on with the rest. It blocks while the pipe
    // is full.
    ssize_t n = ::write(stdin_fd_, data.data(), data.size());
    int err = errno;
    if (n < 0 && err == EPIPE) {
      timespec zero{0, 0};
      // The zero time takes a pending SIGPIPE without waiting. Left pending, it would be delivered
      // when the old mask returns, and by default that ends the process. err was saved beforehand
      // because this call can change errno.
      sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (n < 0) {
      if (err == EINTR) continue;
      return fail(os_error_text(err));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

void ChildGuard::close_stdin() { close_fd(stdin_fd_); }

// Looks for a line in stdout_pending_ before it touches the pipe, so a line already read is
// answered even with a zero timeout. With "a\nb" pending, the call returns "a\n" and keeps "b".
Result<LineRead> ChildGuard::read_stdout_line(std::chrono::milliseconds timeout) {
  if (stdout_fd_ < 0) return fail("the child's standard output is not a pipe");
  auto take_line = [this](std::size_t end) {
    LineRead read{LineRead::End::Line, stdout_pending_.substr(0, end)};
    stdout_pending_.erase(0, end);
    return read;
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t scanned = 0;
  char buffer[16384];
  for (;;) {
    if (auto newline = stdout_pending_.find('\n', scanned); newline != std::string::npos) return take_line(newline + 1);
    // Bytes already searched are skipped next time: after "hello" without a newline, the next
    // search starts at 5.
    scanned = stdout_pending_.size();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{stdout_fd_, POLLIN, 0};
    // Once the time is up this polls with 0, which still picks up bytes that are already waiting.
    int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (ready == 0) return LineRead{LineRead::End::TimedOut, {}};
    ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) {
      if (stdout_pending_.empty()) return LineRead{LineRead::End::EndOfStream, {}};
      // An unfinished last line is handed out as a Line; the next call finds nothing pending and
      // reports EndOfStream.
      return take_line(stdout_pending_.size());
    }
    stdout_pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

// Answers nullopt both for a child still running at the limit and for a guard without a child. A
// zero timeout makes it a plain check, as one reap is tried before the clock is looked at.
std::optional<ExitStatus> ChildGuard::wait_for(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto reap = [this](int flags) -> bool {
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, flags);
    if (r == pid_) {
      status_ = ExitStatus{raw};
      // Released only after a successful reap, so the entry lasts as long as the process does.
      registration_.reset();
      return true;
    }
    return false;
  };
  if (reap(WNOHANG)) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int pidfd = pidfd_open(pid_);
  while (!status_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (pidfd >= 0) {
      // A pidfd turns readable when the process ends, so the wait stops at once. The result of
      // poll is not needed: the reap below decides, and an interrupted wait just goes round again.
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      // Without a pidfd the child is checked every 10 ms, or sooner when less time is left.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
    reap(WNOHANG);
  }
  if (pidfd >= 0) ::close(pidfd);
  return status_;
}

void ChildGuard::kill() {
  // After a reap the system may give the same process id to another process, which must not
  // receive the signal.
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int raw = 0;
  // SIGKILL cannot be caught or ignored, so this wait needs no limit; it is repeated only when a
  // signal interrupts it.
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  status_ = ExitStatus{raw};
  registration_.reset();
}

}  // namespace corvane::util
