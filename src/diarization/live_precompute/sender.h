// The live audio pipeline's hand-off to a recording's precompute worker: a bounded queue of 500 chunks (about
// 300 s of 600 ms mixed windows) and the recording's shared counters.
//
// try_send never waits, never fails and wakes no thread (the worker finds the chunk at its next look at the queue,
// precompute_worker.h); it allocates only to log one of its warnings, once per recording:
//   - a degraded recording sends nothing more;
//   - a full queue drops the chunk, counts it and degrades the recording, warning once
//     ("[diarization-staging] bounded queue overflowed; disabling staged fast path for this recording");
//   - a closed queue (the worker has ended) degrades the recording, warning once ("[diarization-staging] staging
//     worker channel closed early; falling back to post-stop batch diarization"), unless the recording was sealed:
//     a sealed recording's late chunks are dropped silently.
// A degraded recording's staged result is refused by the hand-off, which then runs the engine cold.
//
// Copies share the queue and the counters; any thread. The counters are atomics.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "audio/session/audio_chunk.h"
#include "shell/channel_ends.h"

namespace corvane::diarization::live_precompute {

inline constexpr std::size_t QUEUE_CAPACITY = 500;

// Shared by a recording's senders, its worker and its sealed entry.
struct StagingCounters {
  std::atomic<bool> degraded{false};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<bool> sealed{false};

  // Sets the degraded flag; true when this call set it (the caller then warns, once per recording).
  bool degrade() {
    bool expected = false;
    return degraded.compare_exchange_strong(expected, true);
  }
};

using ChunkChannel = shell::Channel<audio::session::AudioChunk>;

class LiveDiarizationSender {
 public:
  LiveDiarizationSender(std::shared_ptr<ChunkChannel> channel, std::shared_ptr<StagingCounters> counters)
      : sender_(std::move(channel)), counters_(std::move(counters)) {}

  void try_send(audio::session::AudioChunk chunk) const;

  const std::shared_ptr<StagingCounters>& counters() const { return counters_; }
  std::size_t queued() const { return sender_.depth(); }

 private:
  shell::Sender<audio::session::AudioChunk> sender_;
  std::shared_ptr<StagingCounters> counters_;
};

}  // namespace corvane::diarization::live_precompute
