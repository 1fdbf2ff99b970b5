// Where the pipeline thread's time goes. The run loop charges each stretch of its work to one stage (the time
// since the previous charge), counts its data chunks, and calls `tick` once per loop turn; every 30 seconds, and
// once when the pipeline ends, the clock logs one Info line
//   "[PIPE_STAGES] window_s=30.0 chunks=… busy_ms=… wait_ms=… aec_ms=… vad_ms=… mix_ms=… save_ms=… tx_ms=… diar_ms=…"
// where busy is every stage but wait (the "other" stage appears only inside busy), and starts a new window.
//
// The clock is injected so that tests drive time. One owner (the pipeline thread); no locking.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace corvane::audio::pipeline {

enum class Stage { Wait, Aec, Vad, Mix, Save, Tx, Diar, Other };

class StageClock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Now = std::function<Instant()>;

  static constexpr std::chrono::seconds REPORT_EVERY{30};

  explicit StageClock(Now now = [] { return std::chrono::steady_clock::now(); });

  // Adds the time from the last mark to now to `stage`; the mark moves to now.
  void charge(Stage stage);
  void count_chunk() { ++chunks_; }

  // Logs and resets when at least 30 whole seconds passed since the window began.
  void tick();
  // The final report, when the input channel closes.
  void finish();
  // The report text for `now`; starts a new window at `now` (the last mark stays).
  std::string finish_at(Instant now);

 private:
  Now now_;
  std::uint64_t chunks_ = 0;
  std::array<std::chrono::nanoseconds, 8> stages_{};
  Instant last_mark_;
  Instant window_start_;
};

}  // namespace corvane::audio::pipeline
