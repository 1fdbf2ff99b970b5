#include "util/program_launch.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "util/let_go.h"
#include "util/log.h"

namespace corvane::util {

namespace {
constexpr std::string_view kLogTarget = "corvane::util::program_launch";
}

std::optional<std::filesystem::path> find_program_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr || name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    if (!folder.empty()) {
      std::filesystem::path candidate = std::filesystem::path(folder) / name;
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

namespace {

constexpr std::size_t KEPT_ERROR_BYTES = 4096;

// The program lives on its own; the thread, let go, only reaps it, however long it runs. Without a thread the
// guard's last holder ends the program (the guard kills and reaps it), so no zombie is left either way.
void reap_in_background(std::shared_ptr<ChildGuard> child) {
  auto reaping = let_go("reap-child", [child] {
    while (!child->wait_for(std::chrono::hours(1))) {
    }
  });
  if (!reaping) CZ_WARN("A started program cannot be reaped in the background: {}", reaping.error());
}

// A child's standard error, read to its end by a thread of its own, keeping its first bytes.
struct ErrorOutput {
  std::mutex mutex;
  std::condition_variable ended_changed;
  std::string kept;
  bool ended = false;
};

void read_error_output(std::shared_ptr<ChildGuard> child, std::shared_ptr<ErrorOutput> output) {
  const int fd = child->stderr_fd();
  auto reading = let_go("child-stderr", [child, output, fd] {
    char buffer[1024];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(output->mutex);
      output->kept.append(buffer, std::min(static_cast<std::size_t>(n), KEPT_ERROR_BYTES - output->kept.size()));
    }
    {
      std::lock_guard lock(output->mutex);
      output->ended = true;
    }
    output->ended_changed.notify_all();
  });
  if (!reading) {
    // Nothing reads the pipe: what the program writes there is not kept, and the watch does not wait for it.
    std::lock_guard lock(output->mutex);
    output->ended = true;
  }
}

}  // namespace

Status launch_detached(const std::vector<std::string>& argv) {
  auto child = ChildGuard::spawn(argv);
  if (!child) return fail(child.error());
  reap_in_background(std::make_shared<ChildGuard>(std::move(*child)));
  return ok();
}

Result<EarlyOutcome> launch_and_watch(const std::vector<std::string>& argv, std::chrono::milliseconds wait) {
  auto spawned = ChildGuard::spawn(argv, {.inherit_stderr = false, .pipe_stderr = true});
  if (!spawned) return fail(spawned.error());
  // Shared by the reader, the caller and (when it outlives the wait) the reaper: the guard, which would kill a
  // child still running, goes only after the last of them.
  auto child = std::make_shared<ChildGuard>(std::move(*spawned));
  auto output = std::make_shared<ErrorOutput>();
  read_error_output(child, output);
  EarlyOutcome outcome;
  outcome.status = child->wait_for(wait);
  if (!outcome.status) {
    reap_in_background(std::move(child));
    return outcome;
  }
  // What it wrote before it ended is in the pipe already; a program it started may hold the pipe open, so the
  // reading is given only a moment more.
  std::unique_lock lock(output->mutex);
  output->ended_changed.wait_for(lock, std::chrono::milliseconds(250), [&] { return output->ended; });
  outcome.error_output = output->kept;
  return outcome;
}

}  // namespace corvane::util
