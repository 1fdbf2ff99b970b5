// The plumbing of one capture stream (microphone or system audio): `AudioCapture` creates the stream's track rings,
// its live queue (120 s budget) with the `corvane-live` thread, and the `corvane-track` thread that drains the
// rings; the producer half of the rings waits in a slot until the stream's callback takes it. It also receives the
// stream's errors: an overrun only marks the track (overrun count, one `Gap` anchor); every other error is
// classified (`classify_stream_error`) and reported to the recording as a track error.
//
// `AudioCapture` is a cheap handle to one shared record; the stream, its error callback and the stream's owner may
// hold it together. When the last handle goes, the track thread is stopped first, then the live thread (which
// sends what is queued), both within their bounded waits.
//
// Concurrency: `handle_stream_error` runs on the host's error thread, concurrently with both threads; it touches
// only atomics, the anchor list's lock and the recording's own locking.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "audio/capture/audio_host.h"
#include "audio/capture/track_ring.h"
#include "audio/capture/track_thread.h"
#include "audio/devices/audio_device.h"
#include "audio/pipeline/live_branch.h"
#include "util/result.h"

namespace corvane::audio::pipeline {

struct CaptureOptions {
  capture::TrackOptions track;  // the track thread's clock, poll and stop limit
  std::chrono::milliseconds live_stop_limit{LIVE_STOP_LIMIT};
  std::uint64_t live_budget = LIVE_QUEUE_BUDGET;
};

// The track error an error report stands for (disconnect words first, then permission, then a closed channel,
// else StreamFailed); logs the disconnect warning and, for an unknown text, "Unknown audio error: {}". Not for
// overruns.
capture::AudioError classify_stream_error(const capture::StreamError& error, const std::string& device_token);

class AudioCapture {
 public:
  // Fails only when memory for the rings runs out.
  static util::Result<AudioCapture> create(std::shared_ptr<const devices::AudioDevice> device,
                                           std::shared_ptr<capture::TrackSession> session, std::uint32_t sample_rate,
                                           std::uint16_t channels, capture::Track track,
                                           const CaptureOptions& options = {});

  void handle_stream_error(const capture::StreamError& error) const;

  // The ring producer, once: the second call finds the slot empty.
  std::optional<capture::RingProducer> take_producer() const;

  capture::Track track() const;
  const devices::AudioDevice& device() const;
  // The device's nominal rate as the track thread reads it; the stream publishes a rate change here.
  std::shared_ptr<std::atomic<std::uint32_t>> sample_rate_cell() const;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_samples() const;
  std::shared_ptr<capture::TrackShared> track_shared() const;
  std::shared_ptr<LiveQueue> live_queue() const;

 private:
  struct Shared;
  explicit AudioCapture(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace corvane::audio::pipeline
