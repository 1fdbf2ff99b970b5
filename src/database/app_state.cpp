/*
 * Decides at launch whether the database is opened or a first-launch notice is scheduled, and
 * offers checks on the file itself. Start-up looks for the file first: without one it leaves the
 * state unregistered and just schedules the event; with one it opens the manager, lends its pool
 * to the repair steps and then hands the manager to the shell's state. The async form runs the
 * same routine on the blocking pool. The delayed notice and the blocking work hold the shell by
 * reference, so it must outlive both.
 */
#include "database/app_state.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "shell/runtime.h"
#include "shell/state.h"
#include "util/log.h"

namespace corvane::database {

namespace {
constexpr std::string_view kLogTarget = "corvane::database::app_state";

DelayedTaskScheduler runtime_scheduler(shell::Shell& shell) {
  return [&shell](std::chrono::nanoseconds delay, std::function<void()> task) {
    shell.runtime().spawn_task([delay, task = std::move(task)]() -> shell::Task<void> {
      co_await shell::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay));
      task();
    });
  };
}
}  // namespace

bool database_file_present(const std::filesystem::path& app_data_dir) {
  // Follows links: a dangling link is no database.
  struct stat st{};
  return ::stat((app_data_dir / DATABASE_FILE_NAME).c_str(), &st) == 0;
}

bool database_file_is_foreign(const std::filesystem::path& app_data_dir) {
  // The length is spelled out because the header ends in a NUL byte: built from the bare literal,
  // the view would stop at 15 characters and never equal 16 bytes read.
  constexpr std::string_view header{"SQLite format 3\0", 16};
  // O_NONBLOCK keeps this open from waiting for a writer when a FIFO sits at the path; the
  // regular-file test below then turns it away.
  const int fd = ::open((app_data_dir / DATABASE_FILE_NAME).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    ::close(fd);
    return false;
  }
  char head[16] = {};
  std::size_t got = 0;
  // A read may give fewer bytes than asked. A file of 5 bytes ends the loop with got at 5, and the
  // shorter view compares unequal, so it counts as foreign.
  while (got < sizeof head) {
    const ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return std::string_view(head, got) != header;
}

std::string foreign_database_message() {
  return fmt::format(
      "The database file \"{}\" in the application data folder is not a Corvane Zyle database (it was replaced "
      "or overwritten). Move it aside or restore it from a backup, then start Corvane Zyle again; the file was "
      "left as it is.",
      DATABASE_FILE_NAME);
}

util::Status emit_first_launch_detected(shell::EventEmitter& emitter) {
  if (auto r = emitter.emit(FIRST_LAUNCH_EVENT, util::OrderedJson(nullptr)); !r) {
    return util::fail("Failed to emit first-launch-detected event");
  }
  CZ_INFO("Emitted first-launch-detected after delay");
  return {};
}

util::Status initialize_database_on_startup(shell::Shell& shell, StartupOptions options) {
  auto dir = shell.app_data_dir();
  if (!dir) return util::fail("failed to get app data dir");

  if (!database_file_present(*dir)) {
    CZ_INFO("First launch detected - deferring database initialization to onboarding");
    auto schedule = options.schedule_after ? std::move(options.schedule_after) : runtime_scheduler(shell);
    schedule(FIRST_LAUNCH_NOTICE_DELAY, [&shell] {
      if (auto r = emit_first_launch_detected(shell); !r) CZ_WARN("{}", r.error());
    });
    return {};
  }

  auto manager = DatabaseManager::new_from_app_handle(shell);
  if (!manager) return util::fail("Failed to initialize database manager: " + manager.error().text());

  // The steps borrow the manager's pool, so they must run before the manager is moved into the
  // state below.
  for (const auto& step : options.repair_steps) {
    if (step) step(manager->pool());
  }

  shell.state().manage(std::make_shared<AppState>(AppState{std::move(*manager)}));
  CZ_INFO("Database initialized successfully");
  return {};
}

shell::Task<util::Status> initialize_database_on_startup_async(shell::Shell& shell, StartupOptions options) {
  // Named, not a temporary inside the co_await expression (shell/runtime.h's coroutine-temporary rule).
  auto work = [&shell, options = std::move(options)]() mutable {
    return initialize_database_on_startup(shell, std::move(options));
  };
  auto pending = shell.runtime().spawn_blocking(std::move(work));
  co_return co_await std::move(pending);
}

}  // namespace corvane::database
