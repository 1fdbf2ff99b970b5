// The exit's cancellation of long work on the runtime's blocking pool. The exit sequence trips it once, after the
// database has closed and before the task runtime stops, whose stop joins that pool ("Quit anyway" trips it as the
// person chooses): from then on every exchange of the HTTP client and of the streamed download ends as cancelled
// at its next cancel poll (at least once a second), whether or not its answer has begun to arrive, an exchange
// asked for afterwards ends before it connects, a whisper.cpp run stops at its next abort check (between the
// steps of its graphs) and an ONNX Runtime run is told to terminate. So a request to a provider that accepts and
// never answers, or a transcription still running, cannot hold the quit for its own limit. What a caller keeps of
// work cancelled this way (a download's part file, a summary left for the next launch's repair) is the caller's.
//
// Never cleared in a running program: the process is going down. One process-wide atomic; any thread.
#pragma once

#include <cstdint>
#include <functional>

namespace corvane::util {

// Trips the cancellation (idempotent), then runs the live watches' callbacks.
void cancel_for_exit();
// Whether the exit has tripped it.
bool cancelled_for_exit();
// Back to not tripped (tests).
void reset_exit_cancel();

// For work that cannot poll the cancellation (an ONNX Runtime run is told to terminate): `on_cancel` runs once if
// the exit trips it while the watch lives, on the tripping thread, or at once on this one when it has already
// tripped. It must be quick and must not make or end a watch. Once the destructor returns it is not running and
// never runs again.
class ExitCancelWatch {
 public:
  explicit ExitCancelWatch(std::function<void()> on_cancel);
  ~ExitCancelWatch();
  ExitCancelWatch(const ExitCancelWatch&) = delete;
  ExitCancelWatch& operator=(const ExitCancelWatch&) = delete;

 private:
  std::uint64_t id_;
};

}  // namespace corvane::util
