// Work on a thread of its own that its caller waits for only so long, then lets go: a stop at the program's exit
// (a capture's, the database pool's, the launch's audio rebuild's), a worker stopped within a limit (a track or
// live thread), a look-up or a reaper nobody waits for at all. The one way this program lets a thread go.
//
//   if (!util::run_bounded("exit-capture", [manager] { manager->stop_streams_and_force_flush(); }, 5s)) ...;
//
//   auto started = util::BoundedThread::start("corvane-live", [queue] { run_live(*queue); });
//   ... later: if (!thread.join_within(limit)) CZ_WARN("... letting it go");
//
// THE RULE. A thread let go of runs on past its caller, maybe past main's return while static destruction runs,
// maybe until the process ends under it. So it touches only
//   - what it owns: captured by value or by shared ownership (a shared_ptr, a copy of a pool handle), never a
//     reference into its caller's frame nor an object another owner destroys;
//   - what is never destroyed: the log facade, the exit cancellation, and statics made for the process's whole
//     life (`static auto* reporter = new QueueReporter;`), never a function-local or namespace-scope static with
//     a destructor, which static destruction ends while the thread may still use it.
// Code such a thread may reach keeps its statics that way (the audio queue gauges and their reporter, say).
//
// An exception escaping the work is caught and logged on its thread. Any thread may call any of these; the first
// `join_within` or `join_until` of a BoundedThread takes its thread, later ones find none.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "util/result.h"

namespace corvane::util {

class BoundedThread {
 public:
  BoundedThread();  // no thread
  // Starts `work` on a thread named `name` (cut to 15 bytes). An error text when no thread could be started; the
  // work has then not run.
  static Result<BoundedThread> start(std::string_view name, std::function<void()> work);
  BoundedThread(BoundedThread&&) noexcept;
  BoundedThread& operator=(BoundedThread&&) noexcept;  // a thread held before is let go
  ~BoundedThread();                                    // a thread nobody waited for is let go

  // A thread is held (started and not yet taken by a join).
  bool running() const;
  // The work has returned (or no thread is held): a join now does not wait.
  bool finished() const;
  // Joins the thread when its work returns within `limit` (or by `deadline`); otherwise lets it go and answers
  // false. True when no thread was held.
  bool join_within(std::chrono::milliseconds limit);
  bool join_until(std::chrono::steady_clock::time_point deadline);

 private:
  struct Held;
  std::unique_ptr<Held> held_;
};

// Runs `work` on a thread named `name` and waits at most `limit` for it: true when it returned in time, false when
// it did not (it runs on, let go) or no thread could be started (an error line says so; the work has not run).
bool run_bounded(std::string_view name, std::function<void()> work, std::chrono::milliseconds limit);

// Runs `work` on a thread named `name` that nobody waits for. The error when no thread could be started.
Status let_go(std::string_view name, std::function<void()> work);

}  // namespace corvane::util
