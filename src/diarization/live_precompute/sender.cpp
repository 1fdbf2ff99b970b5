/*
 * Turns each outcome of a non-blocking queue push into counter updates, with the degraded flag
 * acting as a one-way switch that stops later sends.
 */
#include "diarization/live_precompute/sender.h"

#include "util/log.h"

namespace corvane::diarization::live_precompute {
namespace {
constexpr std::string_view kLogTarget = "corvane::diarization::live_precompute";
}  // namespace

void LiveDiarizationSender::try_send(audio::session::AudioChunk chunk) const {
  if (counters_->degraded.load(std::memory_order_acquire)) return;
  switch (sender_.try_send(std::move(chunk))) {
    case shell::SendResult::Sent: return;
    case shell::SendResult::Full:
      counters_->dropped.fetch_add(1, std::memory_order_acq_rel);
      if (counters_->degrade()) {
        CZ_WARN("[diarization-staging] bounded queue overflowed; disabling staged fast path for this recording");
      }
      return;
    case shell::SendResult::Closed:
      // A chunk can pass the recorder's own sealed check and still meet the closed queue, so the
      // flag is read again before the closure is treated as a worker failure.
      if (counters_->sealed.load(std::memory_order_acquire)) return;
      if (counters_->degrade()) {
        CZ_WARN("[diarization-staging] staging worker channel closed early; falling back to post-stop batch "
                "diarization");
      }
      return;
  }
}

}  // namespace corvane::diarization::live_precompute
