// The recording state as a capture stream's threads see it (capture/track_session.h): the flags, the per-track
// bookkeeping (last host time in the state's `TrackActivity`, the rest here), the supervisors' verdicts, the
// hand-off of live chunks to the state's pipeline sender and the state's truth feed.
//
// Recovering a restarting or failed track is left to the track supervision of the recording state: the adapter
// answers false, so a stream never clears a verdict by itself.
//
// Thread-safe: atomics and the state's own locks; no member blocks.
#pragma once

#include <array>
#include <atomic>
#include <memory>

#include "audio/capture/track_session.h"
#include "audio/session/recording_state.h"

namespace corvane::audio::session {

class StateTrackSession final : public capture::TrackSession {
 public:
  explicit StateTrackSession(std::shared_ptr<RecordingState> state);

  bool is_recording() const override { return state_->is_recording(); }
  bool is_paused() const override { return state_->is_paused(); }
  bool is_asleep() const override { return state_->is_asleep(); }
  std::uint64_t wake_epoch() const override { return state_->wake_count(); }
  std::optional<std::chrono::steady_clock::time_point> start_instant() const override;
  std::int64_t started_mono_ms() const override;
  std::uint64_t last_host_time_ns(Track track) const override;
  void set_last_host_time_ns(Track track, std::uint64_t ns) override;
  std::int64_t last_packet_ms(Track track) const override;
  void set_last_packet_ms(Track track, std::int64_t ms) override;
  bool exchange_silence_reported(Track track, bool reported) override;
  capture::SupervisedState track_state(Track track) const override;
  bool recover_if_restarting(Track) override { return false; }
  bool resume_if_failed(Track) override { return false; }
  void publish_track_status(const TrackStatus& status) override { state_->publish_track_status(status); }
  void report_track_error(Track track, AudioError error) override { state_->report_track_error(track, error); }
  void system_audio_arrived() override { state_->system_audio_arrived(); }
  util::Status send_audio_chunk(AudioChunk chunk) override;
  void report_feed_failure(AudioError error) override { state_->report_feed_failure(error); }
  std::shared_ptr<std::atomic<std::uint64_t>> live_dropped() override { return live_dropped_; }
  std::uint64_t truth_claim(Track track) override { return state_->truth_feed().claim(track); }
  void truth_push(Track track, std::uint64_t token, capture::TruthItem item, std::uint64_t sample_count) override {
    state_->truth_feed().push(track, token, std::move(item), sample_count);
  }

 private:
  static std::size_t index(Track track) { return track == Track::Mic ? 0 : 1; }
  std::shared_ptr<RecordingState> state_;
  std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
  std::array<std::atomic<std::int64_t>, 2> last_packet_ms_{};
  std::array<std::atomic<bool>, 2> silence_reported_{};
  std::shared_ptr<std::atomic<std::uint64_t>> live_dropped_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace corvane::audio::session
