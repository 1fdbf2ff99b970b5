/*
 * Splits the pipeline thread's elapsed time among stages and turns the sums into one log line per
 * window. `charge` bills the time since the previous mark, so it is called after a stretch of
 * work, not before it. `tick` and `finish` both report through `finish_at`, which also clears the
 * sums.
 */
#include "audio/pipeline/stage_clock.h"

#include <fmt/format.h>

#include "util/log.h"

namespace corvane::audio::pipeline {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::pipeline::stage_clock";

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}
}  // namespace

StageClock::StageClock(Now now) : now_(std::move(now)) {
  last_mark_ = now_();
  window_start_ = last_mark_;
}

void StageClock::charge(Stage stage) {
  const Instant now = now_();
  // With the mark at 100 ms, a charge at 130 ms adds 30 ms and the next one at 135 ms adds 5 ms.
  if (now > last_mark_) stages_[static_cast<std::size_t>(stage)] += now - last_mark_;
  last_mark_ = now;
}

void StageClock::tick() {
  const Instant now = now_();
  // The cast truncates: 29.9 s counts as 29 and does not report yet.
  if (std::chrono::duration_cast<std::chrono::seconds>(now - window_start_) < REPORT_EVERY) return;
  CZ_INFO("{}", finish_at(now));
}

void StageClock::finish() { CZ_INFO("{}", finish_at(now_())); }

std::string StageClock::finish_at(Instant now) {
  auto at = [this](Stage s) { return stages_[static_cast<std::size_t>(s)]; };
  // A new stage has to be added to this sum and to the size of `stages_`.
  const std::chrono::nanoseconds busy =
      at(Stage::Aec) + at(Stage::Vad) + at(Stage::Mix) + at(Stage::Save) + at(Stage::Tx) + at(Stage::Diar) +
      at(Stage::Other);
  const double window_s = std::chrono::duration<double>(now - window_start_).count();
  std::string text = fmt::format(
      "[PIPE_STAGES] window_s={:.1f} chunks={} busy_ms={} wait_ms={} aec_ms={} vad_ms={} mix_ms={} save_ms={} "
      "tx_ms={} diar_ms={}",
      window_s, chunks_, whole_ms(busy), whole_ms(at(Stage::Wait)), whole_ms(at(Stage::Aec)),
      whole_ms(at(Stage::Vad)), whole_ms(at(Stage::Mix)), whole_ms(at(Stage::Save)), whole_ms(at(Stage::Tx)),
      whole_ms(at(Stage::Diar)));
  chunks_ = 0;
  stages_.fill(std::chrono::nanoseconds{0});
  // `last_mark_` is left alone, so time not yet charged falls into the new window.
  window_start_ = now;
  return text;
}

}  // namespace corvane::audio::pipeline
