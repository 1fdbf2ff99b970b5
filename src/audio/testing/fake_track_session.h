// Test support: `FakeTrackSession`, a recording as the capture threads see it (capture/track_session.h), with every
// flag settable and every call recorded: track errors, track statuses, feed failures, chunks sent, truth-feed
// claims and items, gauge registrations, the outputs the tap followed. A test sets `send_error` to make sends
// fail. Thread-safe (one mutex; atomics for the flags).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "audio/capture/track_session.h"

namespace corvane::audio::testing {

// Stands in for a recording session: capture code under test calls the overrides, which read
// settable flags or append to vectors, and the test reads those vectors back as copies. Flags and
// per-track numbers are atomics and need no lock, while the recorded lists and the send controls
// share mutex_. A send meets two test controls in turn, the hold and then the scripted error,
// before its chunk counts as sent. Recording a call does not change the flags: publishing a
// status, for instance, leaves states as it was.
class FakeTrackSession : public capture::TrackSession {
 public:
  using Track = capture::Track;
  using AudioError = capture::AudioError;

  std::atomic<bool> recording{true};
  // Consulted by is_recording alone; is_paused and is_asleep keep returning their flags while it
  // is on.
  std::atomic<bool> throw_on_flags{false};  // is_recording throws (a poisoned lock)
  std::atomic<bool> paused{false};
  std::atomic<bool> asleep{false};
  std::atomic<std::uint64_t> epoch{0};
  std::atomic<std::int64_t> started_ms{0};
  // A plain optional, unlike the flags around it. start_instant reads it under mutex_, but a test
  // assigns it without that lock, so assign it before another thread can call start_instant.
  std::optional<std::chrono::steady_clock::time_point> start;
  // Ordered as index() does, Mic at 0 and the other track at 1. Both start at 0, the value
  // move_state also returns a track to.
  std::array<std::atomic<std::uint8_t>, 2> states{};  // SupervisedState per track

  struct CounterRegistration {
    Track track;
    std::shared_ptr<recording::CaptureCounter> counter;
    std::uint32_t rate;
    std::uint16_t channels;
  };
  struct TapRegistration {
    std::shared_ptr<std::atomic<std::uint64_t>> dropped;
    std::shared_ptr<std::atomic<std::uint32_t>> rate;
  };

  // The token is stored as the caller passed it, unchecked, so items pushed under an older claim
  // are recorded too.
  struct TruthRecord {
    Track track;
    std::uint64_t token;
    capture::TruthItem item;
  };

  void set_state(Track t, capture::SupervisedState s) { states[index(t)] = static_cast<std::uint8_t>(s); }
  // Applies to later sends until called again; none lets them succeed. Sends already waiting in a
  // hold get the new value as well, because the error is read after the wait.
  void fail_sends(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    send_error_ = std::move(error);
  }
  // While on, every send waits (a stuck pipeline).
  void hold_sends(bool on) {
    // Changing the flag under the mutex of the waiting sends means a release cannot fall between
    // their check and their sleep and be missed. A thread stuck in a send stays there until
    // hold_sends(false), so release it before joining that thread.
    std::lock_guard lock(mutex_);
    hold_ = on;
    held_.notify_all();
  }

  std::vector<session::AudioChunk> chunks() const { return locked(chunks_); }
  std::vector<std::pair<Track, AudioError>> track_errors() const { return locked(errors_); }
  std::vector<session::TrackStatus> statuses() const { return locked(statuses_); }
  std::vector<AudioError> feed_failures() const { return locked(feed_failures_); }
  std::vector<TruthRecord> truth() const { return locked(truth_); }
  std::vector<CounterRegistration> counter_registrations() const { return locked(counters_); }
  std::vector<TapRegistration> tap_registrations() const { return locked(taps_); }
  std::vector<std::string> followed_outputs() const { return locked(followed_); }
  std::size_t system_arrivals() const { return arrivals_.load(); }

  bool is_recording() const override {
    if (throw_on_flags) throw std::runtime_error("poisoned");
    return recording;
  }
  bool is_paused() const override { return paused; }
  bool is_asleep() const override { return asleep; }
  std::uint64_t wake_epoch() const override { return epoch; }
  std::optional<std::chrono::steady_clock::time_point> start_instant() const override {
    std::lock_guard lock(mutex_);
    return start;
  }
  std::int64_t started_mono_ms() const override { return started_ms; }
  std::uint64_t last_host_time_ns(Track t) const override { return host_[index(t)]; }
  void set_last_host_time_ns(Track t, std::uint64_t ns) override { host_[index(t)] = ns; }
  std::int64_t last_packet_ms(Track t) const override { return packet_ms_[index(t)]; }
  void set_last_packet_ms(Track t, std::int64_t ms) override { packet_ms_[index(t)] = ms; }
  // Returns the previous value: of several calls with true, only the first gets false, until a
  // call with false rearms it.
  bool exchange_silence_reported(Track t, bool reported) override { return silence_[index(t)].exchange(reported); }
  capture::SupervisedState track_state(Track t) const override {
    return static_cast<capture::SupervisedState>(states[index(t)].load());
  }
  bool recover_if_restarting(Track t) override { return move_state(t, capture::SupervisedState::Restarting); }
  bool resume_if_failed(Track t) override { return move_state(t, capture::SupervisedState::Failed); }
  void publish_track_status(const session::TrackStatus& status) override { append(statuses_, status); }
  void report_track_error(Track t, AudioError e) override { append(errors_, std::pair(t, e)); }
  void system_audio_arrived() override { arrivals_.fetch_add(1); }
  util::Status send_audio_chunk(session::AudioChunk chunk) override {
    std::unique_lock lock(mutex_);
    // The wait gives up mutex_ while it sleeps, so getters and other recording calls still work
    // during a hold.
    held_.wait(lock, [&] { return !hold_; });
    if (send_error_) {
      // Only the id of a failed chunk is kept, and chunks() leaves it out.
      chunks_failed_.push_back(chunk.chunk_id);
      return util::fail(*send_error_);
    }
    chunks_.push_back(std::move(chunk));
    return util::ok();
  }
  std::vector<std::uint64_t> failed_chunk_ids() const { return locked(chunks_failed_); }
  void report_feed_failure(AudioError e) override { append(feed_failures_, e); }
  // Hands out the same counter on each call. Nothing in this class increments it, so it stays 0
  // unless a holder of the pointer changes it.
  std::shared_ptr<std::atomic<std::uint64_t>> live_dropped() override { return dropped_; }
  void register_capture_counter(Track t, std::shared_ptr<recording::CaptureCounter> counter, std::uint32_t rate,
                                std::uint16_t channels) override {
    append(counters_, CounterRegistration{t, std::move(counter), rate, channels});
  }
  void register_tap_gauge(std::shared_ptr<std::atomic<std::uint64_t>> dropped,
                          std::shared_ptr<std::atomic<std::uint32_t>> rate) override {
    append(taps_, TapRegistration{std::move(dropped), std::move(rate)});
  }
  void system_output_followed(std::string output_name) override { append(followed_, std::move(output_name)); }
  // Both tracks draw from one counter, so no two claims share a token: the first claim gets 1 and
  // the next, for either track, gets 2.
  std::uint64_t truth_claim(Track) override { return ++claims_; }
  void truth_push(Track t, std::uint64_t token, capture::TruthItem item, std::uint64_t) override {
    append(truth_, TruthRecord{t, token, std::move(item)});
  }

 private:
  static std::size_t index(Track t) { return t == Track::Mic ? 0 : 1; }
  // Compares and stores in one atomic step, so when two threads race to move the same track, one
  // gets true and the other false. A track in a state other than `from` is left alone.
  bool move_state(Track t, capture::SupervisedState from) {
    auto expected = static_cast<std::uint8_t>(from);
    return states[index(t)].compare_exchange_strong(expected, 0);
  }
  template <class T>
  std::vector<T> locked(const std::vector<T>& v) const {
    // The copy is complete before the guard unlocks, so the caller can walk it while capture
    // threads go on appending.
    std::lock_guard lock(mutex_);
    return v;
  }
  template <class T, class V>
  void append(std::vector<T>& v, V value) {
    std::lock_guard lock(mutex_);
    v.push_back(std::move(value));
  }

  mutable std::mutex mutex_;
  std::condition_variable held_;
  bool hold_ = false;
  std::optional<std::string> send_error_;
  std::vector<session::AudioChunk> chunks_;
  std::vector<std::uint64_t> chunks_failed_;
  std::vector<std::pair<Track, AudioError>> errors_;
  std::vector<session::TrackStatus> statuses_;
  std::vector<AudioError> feed_failures_;
  std::vector<TruthRecord> truth_;
  std::vector<CounterRegistration> counters_;
  std::vector<TapRegistration> taps_;
  std::vector<std::string> followed_;
  std::array<std::atomic<std::uint64_t>, 2> host_{};
  std::array<std::atomic<std::int64_t>, 2> packet_ms_{};
  std::array<std::atomic<bool>, 2> silence_{};
  std::atomic<std::size_t> arrivals_{0};
  std::atomic<std::uint64_t> claims_{0};
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace corvane::audio::testing
