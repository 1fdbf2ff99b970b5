// The exit sequence, run once on the exit event: the reliability heartbeat is disarmed, a capture still live is
// stopped (its threads joined, at most 5 s; every quit road normally stops the recording before) or a stop still
// saving waited for (at most 8 s, the window answering; past it what the stop holds is written raw and its save
// abandoned, exit_capture.h), background jobs are
// cancelled and drained (at most 10 s, not at all after a force quit) and the jobs' pipeline listeners removed
// (a job still waiting then ends while the runtime runs), the launch's audio rebuild is stopped (its
// ffmpeg children killed, at most 5 s for its thread), the retries of meetings held after a full disk end, the
// database's write-ahead log is
// checkpointed and its pool closed (bounded), every outgoing request and whisper.cpp run still going is cancelled
// (so that none holds the runtime's blocking pool, which its stop joins), the local model helper is stopped (killed at once while it
// generates, else asked to stop and killed after 3 s). The crash-evidence marker records the clean end later,
// once the shell and its runtime are gone (`mark_clean_exit`, called by the program's entry through RunEvents):
// a crash while they end must not leave the next launch a clean verdict.
#pragma once

#include <chrono>

#include "app/neighbours.h"
#include "audio/session/stop/exit_capture.h"
#include "database/database_manager.h"
#include "shell/shell.h"

namespace corvane::app {

inline constexpr std::chrono::milliseconds POOL_CLOSE_LIMIT{5000};
inline constexpr std::chrono::milliseconds REBUILD_STOP_LIMIT{5000};

struct ExitOptions {
  // How long the pool's closing may wait for connections still lent out.
  std::chrono::milliseconds pool_close_limit = POOL_CLOSE_LIMIT;
  // How long the launch's audio rebuild may take to stop (its ffmpeg children are killed at once).
  std::chrono::milliseconds rebuild_stop_limit = REBUILD_STOP_LIMIT;
  // How long a capture still live at the exit may take to stop.
  std::chrono::milliseconds capture_stop_limit = audio::session::EXIT_CAPTURE_STOP_LIMIT;
  // The pause between polls of the job drain; a real sleep when empty.
  Sleeper sleep;
  // Records the clean end; crash_evidence::mark_clean_exit when empty.
  std::function<void()> mark_clean_exit;
};

// Checkpoints and closes the database, waiting at most `limit` for the pool to close. False (and a Warn line)
// when the limit passed; the close then finishes on its own thread.
bool cleanup_database_bounded(const database::DatabaseManager& manager, std::chrono::milliseconds limit);

// The cleanup steps (live capture, jobs, the launch's audio rebuild, held saves, database, outgoing requests,
// helper) in order; none stops the others.
void exit_cleanup(shell::Shell& shell, const ExitOptions& options);

// The whole sequence: heartbeat, the log lines, exit_cleanup.
void run_exit_sequence(shell::Shell& shell, Neighbours& neighbours, const ExitOptions& options);

// Records the clean end (ExitOptions::mark_clean_exit, else the crash-evidence marker). Only once nothing of the
// exit can crash any more: after the shell, and with it the runtime and the tasks still suspended in it, is gone.
void mark_clean_exit(const ExitOptions& options);

}  // namespace corvane::app
