/*
 * Wires one stream's rings, live queue and two worker threads into a shared record, and turns
 * stream errors into track marks or recording errors. Samples enter through the ring producer; the
 * track thread owns the consumer half and is given the live queue, which the live thread serves.
 * Copies of `AudioCapture` point to the same `Shared` record and so act on the same stream. The
 * producer is put in its slot after both threads have been spawned.
 */
#include "audio/pipeline/audio_capture.h"

#include <array>
#include <string>
#include <string_view>

#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::audio::pipeline {

namespace {

constexpr std::string_view kLogTarget = "corvane::audio::pipeline::capture";

constexpr std::array<std::string_view, 6> DISCONNECT_WORDS = {"device is no longer available", "device not found",
                                                              "device disconnected", "no such device",
                                                              "device unavailable", "device removed"};

bool contains(const std::string& text, std::string_view word) { return text.find(word) != std::string::npos; }

}  // namespace

struct AudioCapture::Shared {
  ~Shared() {
    // The track thread first, so that it hands its last samples to a live queue that still drains.
    if (track) track->stop();
    if (live) live->stop();
  }

  std::shared_ptr<const devices::AudioDevice> device;
  std::shared_ptr<capture::TrackSession> session;
  std::shared_ptr<std::atomic<std::uint32_t>> sample_rate;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_samples;
  std::shared_ptr<LiveQueue> queue;
  std::unique_ptr<capture::TrackHandle> track;
  std::unique_ptr<LiveHandle> live;
  // Guards the slot below; both are mutable so that the const `take_producer` can empty it.
  mutable std::mutex producer_mutex;
  mutable std::optional<capture::RingProducer> producer;
  capture::Track track_kind = capture::Track::Mic;
};

// The error kind decides first and the text is searched only when the kind settles nothing. The
// order of the searches matters: "Device disconnected: permission lost" gives DeviceDisconnected,
// because the disconnect words are tried before "permission". The token is used for logging alone.
capture::AudioError classify_stream_error(const capture::StreamError& error, const std::string& device_token) {
  using capture::AudioError;
  using capture::StreamErrorKind;
  if (error.kind == StreamErrorKind::PermissionDenied) return AudioError::PermissionDenied;
  if (error.kind == StreamErrorKind::DeviceNotAvailable) {
    CZ_WARN("Device disconnect detected for: {}", device_token);
    return AudioError::DeviceDisconnected;
  }
  std::string text = error.display();
  // Lowers ASCII letters only, independent of the locale. The word list is lower case and the
  // search compares bytes, so without this "Device Removed" would not match.
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (auto word : DISCONNECT_WORDS) {
    if (contains(text, word)) {
      CZ_WARN("Device disconnect detected for: {}", device_token);
      return AudioError::DeviceDisconnected;
    }
  }
  if (contains(text, "permission") || contains(text, "access denied")) return AudioError::PermissionDenied;
  if (contains(text, "channel closed")) return AudioError::ChannelClosed;
  // A text with both "stream" and "failed" is taken as a known failure and gets no warning; the
  // result is StreamFailed either way.
  if (!(contains(text, "stream") && contains(text, "failed"))) CZ_WARN("Unknown audio error: {}", error.display());
  return AudioError::StreamFailed;
}

util::Result<AudioCapture> AudioCapture::create(std::shared_ptr<const devices::AudioDevice> device,
                                                std::shared_ptr<capture::TrackSession> session,
                                                std::uint32_t sample_rate, std::uint16_t channels,
                                                capture::Track track, const CaptureOptions& options) {
  auto rings = capture::track_ring(sample_rate, channels);
  if (!rings) return util::fail(rings.error());
  auto shared = std::make_shared<Shared>();
  shared->device = std::move(device);
  shared->session = session;
  shared->track_kind = track;
  // Has to be read before the consumer is moved into the track thread below.
  shared->dropped_samples = rings->consumer.counters()->dropped_samples;
  shared->sample_rate = std::make_shared<std::atomic<std::uint32_t>>(sample_rate);
  shared->queue = std::make_shared<LiveQueue>(session->live_dropped(), options.live_budget);
  const bool is_system = track == capture::Track::System;
  // Started before the track thread, so the queue already has its reader when the first samples
  // can arrive.
  shared->live = spawn_live_thread(shared->queue, session, shared->device->name, is_system, options.live_stop_limit);
  shared->track = capture::spawn_track_thread(std::move(rings->consumer),
                                              {shared->device->name, sample_rate, channels, track}, session,
                                              shared->queue, shared->sample_rate, options.track);
  shared->producer.emplace(std::move(rings->producer));
  return AudioCapture(std::move(shared));
}

void AudioCapture::handle_stream_error(const capture::StreamError& error) const {
  const std::string token = util::hash_and_remember(shared_->device->name);
  if (error.kind == capture::StreamErrorKind::Overrun) {
    auto& track = *shared_->track->shared();
    track.overruns.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t last = track.last_host_time_ns.load(std::memory_order_acquire);
    // Both times are the last host time stored on the track, so the anchor tells where the gap
    // lies but gives it no length.
    track.push(capture::AnchorEvent::gap(capture::GapCause::Overrun, last, last));
    CZ_WARN("Audio xrun for {}: {}", token, error.display());
    return;
  }
  CZ_ERROR("Audio stream error for {}: {}", token, error.display());
  shared_->session->report_track_error(shared_->track_kind, classify_stream_error(error, token));
}

std::optional<capture::RingProducer> AudioCapture::take_producer() const {
  std::lock_guard lock(shared_->producer_mutex);
  std::optional<capture::RingProducer> out;
  // Swapping leaves the slot empty. Moving out of the optional would leave it engaged with a
  // moved-from producer, which a second call would then hand out.
  out.swap(shared_->producer);
  return out;
}

capture::Track AudioCapture::track() const { return shared_->track_kind; }
const devices::AudioDevice& AudioCapture::device() const { return *shared_->device; }
std::shared_ptr<std::atomic<std::uint32_t>> AudioCapture::sample_rate_cell() const { return shared_->sample_rate; }
std::shared_ptr<std::atomic<std::uint64_t>> AudioCapture::dropped_samples() const { return shared_->dropped_samples; }
std::shared_ptr<capture::TrackShared> AudioCapture::track_shared() const { return shared_->track->shared(); }
std::shared_ptr<LiveQueue> AudioCapture::live_queue() const { return shared_->queue; }

}  // namespace corvane::audio::pipeline
