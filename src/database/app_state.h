// The application state that every database-using part of the program reaches the database through, and the
// launch routine that opens the database and registers that state.
//
// When no database file exists (a first launch), start-up creates and registers nothing; it only tells the page,
// about half a second later, with the event "first-launch-detected" (payload null, to every window, once).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "database/database_manager.h"
#include "database/pool.h"
#include "shell/runtime.h"
#include "shell/shell.h"
#include "util/result.h"

namespace corvane::database {

// Registered once with the shell's state registry; the first registration wins.
struct AppState {
  DatabaseManager database_manager;
};

inline constexpr std::string_view FIRST_LAUNCH_EVENT = "first-launch-detected";
inline constexpr std::chrono::milliseconds FIRST_LAUNCH_NOTICE_DELAY{500};

// Runs `task` once after `delay` without blocking the caller.
using DelayedTaskScheduler = std::function<void(std::chrono::nanoseconds delay, std::function<void()> task)>;

// A launch repair step; contains and logs its own failures.
using LaunchRepairStep = std::function<void(const Pool&)>;

struct StartupOptions {
  // Empty: the shell runtime's timer.
  DelayedTaskScheduler schedule_after;
  // Run in order on the new pool before the state is registered.
  std::vector<LaunchRepairStep> repair_steps;
};

// True when the database file can be reached (an empty or non-database file counts as present).
bool database_file_present(const std::filesystem::path& app_data_dir);
// True when the database file is there, not empty, and does not begin with SQLite's file header: some other
// file took its place, and no open will ever read it.
bool database_file_is_foreign(const std::filesystem::path& app_data_dir);
// What the user is told when start-up ends on such a file: it names the file in a form the path redaction keeps
// and says what to do.
std::string foreign_database_message();

// Opens the database (when its file exists), runs the repair steps and registers `AppState`; on a first launch
// schedules the first-launch notice instead. Blocking: callers on the runtime run it on the blocking pool.
// Errors: "failed to get app data dir", or "Failed to initialize database manager: " and the open's text.
util::Status initialize_database_on_startup(shell::Shell& shell, StartupOptions options = {});

// The same on the shell's task runtime: the routine runs on the blocking pool and the awaiting task resumes with
// its answer.
shell::Task<util::Status> initialize_database_on_startup_async(shell::Shell& shell, StartupOptions options = {});

// Emits the first-launch event once; answers "Failed to emit first-launch-detected event" when it cannot.
util::Status emit_first_launch_detected(shell::EventEmitter& emitter);

}  // namespace corvane::database
