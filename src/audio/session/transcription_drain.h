// The transcription drain: the stop's wait for live transcription to finish the chunks still queued, which the
// user may cut short. The stop sequence calls `begin` (a fresh cancellation token, stored as the active drain),
// waits on it and calls `finish`; the interface command `end_transcription_drain` calls `request_end`, which
// cancels the active drain if there is one. At most one drain is active at a time; the lock is held only for the
// swap or the cancel, so `request_end` may run on any thread while the stop waits.
//
// A quit signal bounds the drain (`bound_for_quit`): a session manager kills the process after its own time-out,
// so a stop for a quit gives live transcription QUIT_DRAIN_LIMIT, counted from the later of the drain's begin and
// the signal, and then ends the drain as the person would (the chunks left are a gap "ended_by_user"). The bound
// stays for the rest of the process (the process is quitting); a stop the person asked for without a quit keeps
// its whole drain.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "shell/dispatcher.h"

namespace corvane::audio::session {

class Cells;

// A shared cancellation flag; copies share it. `on_cancel` callbacks run once, on the cancelling thread (at once
// when already cancelled), so a waiter can be woken.
class CancellationToken {
 public:
  CancellationToken();
  void cancel() const;
  bool is_cancelled() const;
  void on_cancel(std::function<void()> callback) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

namespace transcription_drain {

inline constexpr std::chrono::seconds QUIT_DRAIN_LIMIT{5};

CancellationToken begin();
void finish();
// Cancels the active drain; whether there was one.
bool request_end();
// queued - completed (floored at 0): logs "[TX_DRAIN] end=ended_by_user ...", adds it to the cells'
// incomplete-chunk count and returns it.
std::uint64_t note_ended_by_user(Cells& cells, std::uint64_t queued, std::uint64_t completed);

// A quit signal arrived at `now` (the first one counts); any thread.
void bound_for_quit(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// When the quit signal arrived; none without one.
std::optional<std::chrono::steady_clock::time_point> quit_bound_since();
// Whether a drain that began at `began` has used its time under a quit's bound by `now`; false without a quit.
bool past_quit_bound(std::chrono::steady_clock::time_point began, std::chrono::steady_clock::time_point now);
// Back to no quit (tests).
void reset_quit_bound();

// end_transcription_drain: true when a drain was running and has been told to end.
shell::CommandEntry end_transcription_drain_command();

}  // namespace transcription_drain
}  // namespace corvane::audio::session
