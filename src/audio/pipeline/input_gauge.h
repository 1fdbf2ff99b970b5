// The queue gauge of the pipeline's input ("PIPE_IN"): how many chunks wait for the pipeline and how much audio
// that is. The pipeline thread writes it on every loop turn and every data chunk; any thread reads it (the
// reliability reports). Plain fields are relaxed stores; the seen-track mask is an atomic OR and the high-water
// delay an atomic maximum, whose time is stored only by the update that raised it.
#pragma once

#include <atomic>
#include <cstdint>

#include "audio/session/audio_chunk.h"

namespace corvane::audio::pipeline {

struct InputGauge {
  std::atomic<std::uint64_t> depth{0};
  std::atomic<std::uint64_t> avg_chunk_us{0};
  std::atomic<std::uint64_t> last_update_ms{0};
  std::atomic<std::uint64_t> high_water_us{0};
  std::atomic<std::uint64_t> high_water_at_ms{0};
  std::atomic<std::uint32_t> tracks_seen{0};  // bit 1 microphone, bit 2 system

  // A loop turn: `depth` chunks wait at `now_ms`.
  void update(std::uint64_t waiting, std::uint64_t now_ms);
  // A data chunk of `samples` at `rate` from `type`, then `update`.
  void mark_chunk(session::DeviceType type, std::uint64_t samples, std::uint32_t rate, std::uint64_t waiting,
                  std::uint64_t now_ms);
  // The estimated delay of the waiting chunks in microseconds.
  std::uint64_t delay_us() const;
  void reset();
};

// The process-wide gauge of the running recording's pipeline.
InputGauge& pipe_in_gauge();

}  // namespace corvane::audio::pipeline
