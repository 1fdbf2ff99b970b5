// The quit guard: every quit the user asks of the application (the tray's Quit, the window menu's Quit and
// Ctrl+Q, `force_quit_app`) raises the shell's exit request, and `handle_exit_requested` lets it through or
// refuses it by one gate. The gate refuses while a recording is starting, running, stopping or poisoned, while
// background jobs have not ended, while a recordings operation (move, delete all, retention sweep, import)
// holds the recordings folder, or while a stopped meeting's audio is held in memory until its disk has room (a
// quit would lose it); a refusal prevents the exit, brings the main window forward and sends the page
// "quit-blocked-by-active-work" with what is in progress. The page may then call `force_quit_app`, which sets
// FORCE_QUIT_REQUESTED (never cleared): every later gate lets the quit through and the exit's job drain is
// skipped. A recording is still stopped before that exit (capture off, its threads joined, the meeting saved),
// without the stop's wait for live transcription and for at most FORCE_QUIT_STOP_LIMIT (a stop still saving then
// is waited for by the exit, exit_capture.h): a process that ends with capture live crashes in its exit and loses
// what was recorded since the last checkpoint.
//
// Quit signals (SIGTERM, SIGINT) are never refused: a session manager kills the process after its time-out, so
// refusing would lose what a stop saves. `QuitSignals` stops a running recording through the stop facade first
// (with the stop's own limits, so the meeting is saved, except that live transcription gets only
// QUIT_DRAIN_LIMIT: transcription_drain.h) and then raises an exit request that passes the gate; a second signal
// within SECOND_SIGNAL_WINDOW quits at once, as a forced quit (the exit then waits for the first one's stop to
// save the audio, exit_capture.h).
//
// Concurrency: the gate runs on the thread that delivers run events (the main thread) and never waits on the
// job table: the count is the manager's `active_jobs()`, and the per-job log lines come only from a list that
// answers within SNAPSHOT_LIST_LIMIT. The phase word and the transfer flags are read lock-free.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/session/stop/stop_facade.h"
#include "shell/dispatcher.h"
#include "shell/runtime.h"
#include "shell/shell.h"
#include "util/force_quit.h"
#include "util/json.h"

namespace corvane::desktop::quit_guard {

using util::FORCE_QUIT_REQUESTED;

inline constexpr std::string_view QUIT_BLOCKED_EVENT = "quit-blocked-by-active-work";
inline constexpr std::chrono::milliseconds SNAPSHOT_LIST_LIMIT{200};
inline constexpr std::chrono::seconds SECOND_SIGNAL_WINDOW{10};

struct QuitBlockedPayload {
  bool has_recording = false;
  std::size_t active_job_count = 0;
  bool has_transfer = false;
  std::optional<std::string> transfer_kind;  // none when has_transfer is false
  std::vector<std::string> held_audio;       // the names of the meetings whose audio waits for room on the disk
  double held_audio_in_memory_s = 0.0;       // how much of that audio a quit loses (only in memory), in seconds
  bool held_audio_rebuilt = true;            // whether the next launch rebuilds the rest of it from the disk
};
// {"has_recording","active_job_count","has_transfer","transfer_kind","held_audio","held_audio_in_memory_s",
// "held_audio_rebuilt"} in that order.
util::OrderedJson to_json(const QuitBlockedPayload& payload);

// 1 "transfer", 2 "delete_all", 3 "retention", 4 "import", anything else "other".
std::string_view transfer_kind_text(std::uint8_t code);

struct GateDecision {
  enum class Kind { ForceQuit, NoActiveWork, Blocked } kind = Kind::NoActiveWork;
  QuitBlockedPayload payload;  // Blocked only
};

GateDecision evaluate_gate(shell::Shell& shell);
// Where the gate reads the session's phase word; unset: the process-wide session owner (tests replace it).
void set_phase_source(std::function<std::uint64_t()> phase_word);

// The exit request's handler (run events): passes or prevents it.
void handle_exit_requested(shell::Shell& shell, shell::RunEvent& request);

// The command force_quit_app: sets FORCE_QUIT_REQUESTED, ends a stop's wait for live transcription, and starts
// stop_then_force_exit with the process's own services; answers at once.
shell::CommandEntry force_quit_command();

// What a quit signal reaches; unset members use the process's own.
struct QuitSignalServices {
  // Default: the stop facade's stop (origin MainWindow, completion "recording-stop-complete").
  std::function<shell::Task<util::Result<audio::session::StopOutcome>>(shell::Shell&)> stop;
  // Default: the process-wide session owner's phase word.
  std::function<std::uint64_t()> phase_word;
  // Default: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

inline constexpr std::chrono::milliseconds SIGNAL_STOP_POLL{100};
// How long a force quit waits for a live recording's stop before it asks for the exit all the same.
inline constexpr std::chrono::seconds FORCE_QUIT_STOP_LIMIT{5};

// The force quit's road to the exit: a live recording is stopped through `services.stop` (waiting for a start or
// a stop in progress to end; the stop road skips its wait for live transcription once FORCE_QUIT_REQUESTED is
// set), for at most FORCE_QUIT_STOP_LIMIT, then the shell is asked to exit. Unset services use the process's own;
// `services` must outlive the task.
shell::Task<void> stop_then_force_exit(shell::Shell& shell, const QuitSignalServices& services);

class QuitSignals {
 public:
  explicit QuitSignals(QuitSignalServices services = {});

  // One SIGTERM or SIGINT: the first stops a live recording (waiting for a stop or a start in progress to
  // end), then asks the shell to exit; one within SECOND_SIGNAL_WINDOW of the first sets FORCE_QUIT_REQUESTED
  // and asks the shell to exit at once. Any thread; does not wait.
  void on_signal(shell::Shell& shell, int signal_number);
  // Forgets an earlier signal.
  void reset();
  // The services in use, defaults filled in.
  const QuitSignalServices& services() const { return services_; }

 private:
  shell::Task<void> stop_then_exit(shell::Shell& shell);

  QuitSignalServices services_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> first_;
};

// The process-wide handler of quit signals.
QuitSignals& quit_signals();

// Whether a quit signal asked for the exit in progress (the gate then lets it through).
bool quit_signalled();
// Back to no signal received: the flag, the drain's quit bound and the process-wide handler's first signal (tests).
void reset_quit_signal();

}  // namespace corvane::desktop::quit_guard
