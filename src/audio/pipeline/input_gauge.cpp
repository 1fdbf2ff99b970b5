/*
 * Keeps a running estimate of how long the waiting chunks will take to play, together with its
 * highest value. mark_chunk refines the average chunk length and then calls update, which stores
 * the queue depth and raises the high-water mark from delay_us.
 */
#include "audio/pipeline/input_gauge.h"

#include <bit>

namespace corvane::audio::pipeline {

std::uint64_t InputGauge::delay_us() const {
  // Chunks of two tracks cover the same time, so the total is halved: 6 chunks of 100000 us from
  // both tracks are 300000 us of delay. At least 1, to avoid dividing by zero before the first
  // chunk.
  const auto tracks = std::max<std::uint64_t>(std::popcount(tracks_seen.load(std::memory_order_relaxed)), 1);
  return avg_chunk_us.load(std::memory_order_relaxed) * depth.load(std::memory_order_relaxed) / tracks;
}

void InputGauge::update(std::uint64_t waiting, std::uint64_t now_ms) {
  depth.store(waiting, std::memory_order_relaxed);
  last_update_ms.store(now_ms, std::memory_order_relaxed);
  const std::uint64_t delay = delay_us();
  std::uint64_t mark = high_water_us.load(std::memory_order_relaxed);
  while (delay > mark) {
    // A failed exchange reloads mark, so the loop ends once another writer has stored an equal or
    // higher value.
    if (high_water_us.compare_exchange_weak(mark, delay, std::memory_order_relaxed)) {
      high_water_at_ms.store(now_ms, std::memory_order_relaxed);
      break;
    }
  }
}

void InputGauge::mark_chunk(session::DeviceType type, std::uint64_t samples, std::uint32_t rate,
                            std::uint64_t waiting, std::uint64_t now_ms) {
  tracks_seen.fetch_or(type == session::DeviceType::Microphone ? 1u : 2u, std::memory_order_relaxed);
  if (samples > 0 && rate > 0) {
    const std::uint64_t duration = samples * 1'000'000 / rate;
    const std::uint64_t previous = avg_chunk_us.load(std::memory_order_relaxed);
    // A moving average with weight 1/8 for the new chunk: 10000 before and 18000 now give (18000 +
    // 70000) / 8 = 11000. Zero means no average yet, so the first duration is taken whole.
    avg_chunk_us.store(previous == 0 ? duration : (duration + 7 * previous) / 8, std::memory_order_relaxed);
  }
  update(waiting, now_ms);
}

void InputGauge::reset() {
  depth.store(0);
  avg_chunk_us.store(0);
  last_update_ms.store(0);
  high_water_us.store(0);
  high_water_at_ms.store(0);
  tracks_seen.store(0);
}

InputGauge& pipe_in_gauge() {
  static InputGauge gauge;
  return gauge;
}

}  // namespace corvane::audio::pipeline
