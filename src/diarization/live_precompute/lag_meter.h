// The precompute worker's throughput gauge: how fast the engine took the recording's audio over the last window
// of at least 30 seconds, as the "[DIAR_LAG]" line
//   "[DIAR_LAG] window_s=30.0 consumed_s=30.0 rate_x=1.00 queue_s=6.0 precomputed_s=30.0 sealed=false"
// (window length; 16 kHz samples consumed in the window and in all, in seconds; their ratio, 0 for an empty
// window; the queued chunks times 0.6 s). Times come from the caller. One owner; no internal locking.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane::diarization::live_precompute {

class LagMeter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds WINDOW{30};
  static constexpr double CHUNK_SECONDS = 0.6;

  explicit LagMeter(Clock::time_point now) : window_start_(now) {}

  // Counts samples pushed into the engine, in the window and in all.
  void add(std::uint64_t samples) {
    consumed_ += samples;
    precomputed_ += samples;
  }
  std::uint64_t precomputed() const { return precomputed_; }

  // The line once a whole window has passed; it then starts a new window (the total is kept).
  std::optional<std::string> poll(Clock::time_point now, std::size_t queued_chunks, bool sealed);
  // The line of the current window, whatever its length.
  std::string line(Clock::time_point now, std::size_t queued_chunks, bool sealed) const;

 private:
  std::uint64_t consumed_ = 0;
  std::uint64_t precomputed_ = 0;
  Clock::time_point window_start_;
};

}  // namespace corvane::diarization::live_precompute
