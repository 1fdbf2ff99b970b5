// The capture threads' view of a live recording (`capture::TrackSession`) over the recording state and its truth
// feed: flags, per-track activity, supervisor verdicts, the pipeline's chunk hand-off and the raw-track claims and
// pushes. Holds the state by a shared handle; every member returns after a short lock, from any thread. A tap that
// follows a new default output is handed to `system_followed` (the recording manager's), when one is given.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "audio/capture/track_session.h"
#include "audio/recording/capture_gap_registry.h"
#include "audio/recording/tap_registry.h"
#include "audio/session/recording_state.h"

namespace corvane::audio::session {

class RecordingTrackSession final : public capture::TrackSession {
 public:
  explicit RecordingTrackSession(std::shared_ptr<RecordingState> state,
                                 std::function<void(std::string)> system_followed = {})
      : state_(std::move(state)), system_followed_(std::move(system_followed)) {}

  bool is_recording() const override { return state_->is_recording(); }
  bool is_paused() const override { return state_->is_paused(); }
  bool is_asleep() const override { return state_->is_asleep(); }
  std::uint64_t wake_epoch() const override { return state_->wake_count(); }
  std::optional<std::chrono::steady_clock::time_point> start_instant() const override {
    return state_->start_instant();
  }
  std::int64_t started_mono_ms() const override {
    return static_cast<std::int64_t>(state_->started_mono_ms().value_or(0));
  }

  std::uint64_t last_host_time_ns(Track track) const override {
    return state_->track_activity(track).last_host_time.load();
  }
  void set_last_host_time_ns(Track track, std::uint64_t ns) override {
    state_->track_activity(track).last_host_time.store(ns);
  }
  std::int64_t last_packet_ms(Track track) const override {
    return static_cast<std::int64_t>(state_->track_activity(track).last_delivery_ms.load());
  }
  void set_last_packet_ms(Track track, std::int64_t ms) override {
    state_->track_activity(track).last_delivery_ms.store(static_cast<std::uint64_t>(ms));
  }
  bool exchange_silence_reported(Track track, bool reported) override {
    return state_->track_activity(track).zero_run_flagged.exchange(reported);
  }

  capture::SupervisedState track_state(Track track) const override {
    return static_cast<capture::SupervisedState>(state_->track_state(track).first);
  }
  bool recover_if_restarting(Track track) override { return state_->recover_if_restarting(track); }
  bool resume_if_failed(Track track) override { return state_->resume_if_failed(track); }
  void publish_track_status(const TrackStatus& status) override { state_->publish_track_status(status); }
  void report_track_error(Track track, AudioError error) override { state_->report_track_error(track, error); }
  void system_audio_arrived() override { state_->system_audio_arrived(); }

  util::Status send_audio_chunk(AudioChunk chunk) override { return state_->send_audio_chunk(std::move(chunk)); }
  void report_feed_failure(AudioError error) override { state_->report_feed_failure(error); }
  std::shared_ptr<std::atomic<std::uint64_t>> live_dropped() override { return state_->live_dropped(); }

  void register_capture_counter(Track track, std::shared_ptr<recording::CaptureCounter> counter, std::uint32_t rate,
                                std::uint16_t channels) override {
    (void)recording::capture_gap_registry().register_with(
        state_, track == Track::Mic ? recording::SOURCE_MIC : recording::SOURCE_SYS, std::move(counter), rate,
        channels);
  }
  void register_tap_gauge(std::shared_ptr<std::atomic<std::uint64_t>> dropped,
                          std::shared_ptr<std::atomic<std::uint32_t>> rate) override {
    (void)recording::tap_registry().register_tap(std::move(dropped), std::move(rate), recording::metrics_ms());
  }

  void system_output_followed(std::string output_name) override {
    if (system_followed_) system_followed_(std::move(output_name));
  }

  std::uint64_t truth_claim(Track track) override { return state_->truth_feed().claim(track); }
  void truth_push(Track track, std::uint64_t token, capture::TruthItem item, std::uint64_t sample_count) override {
    state_->truth_feed().push(track, token, std::move(item), sample_count);
  }

 private:
  std::shared_ptr<RecordingState> state_;
  std::function<void(std::string)> system_followed_;
};

}  // namespace corvane::audio::session
