// The track thread of one capture stream (`corvane-track`): drains the stream's rings every 5 ms, turns each
// packet into 16 kHz mono float audio (channel mean, then a windowed-sinc converter in 512-sample blocks built
// once per rate, the one-shot resampler as fallback), hands the audio to the truth feed and to the live queue,
// and writes anchor events (`Sync` about once a second, `PauseStart`/`PauseEnd`, `RateChange`, `Gap`) that tie the
// device's frame count and the host clock to the 16 kHz capture timeline.
//
// It is also the stream's watchdog: no first packet within 3 s, or no packet for 3 s after some, is reported once
// as `StreamFailed` (a system track that never delivered in the recording only logs that it idles); a packet or a
// wake re-arms the watch. A microphone that delivers exact zeros for 5 s is logged once per run, never reported.
// A restarted stream's first packet reports "recovered" with the gap; a failed track that delivers sound again
// reports "resumed".
//
// `TrackWorker` is the thread's state and one pass of its loop, so tests drive it step by step on an injected
// clock; `spawn_track_thread` runs it on its thread. Nothing leaves the thread as an exception: a failure inside
// the loop is logged, reported as `StreamFailed`, and the done signal is still sent.
//
// Concurrency: the thread is the rings' single consumer. `TrackShared` is shared with the stream and its error
// callback: atomics, and a mutex around the anchor list (capped at 200,000; the truth feed still gets every event).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture/track_ring.h"
#include "audio/capture/track_session.h"
#include "audio/pipeline/live_branch.h"
#include "audio/pipeline/resampler.h"
#include "util/let_go.h"

namespace corvane::audio::capture {

inline constexpr std::uint32_t PIPELINE_RATE = 16000;
inline constexpr std::size_t RESAMPLER_CHUNK = 512;
inline constexpr std::size_t ANCHOR_CAP = 200'000;
inline constexpr std::chrono::milliseconds TRACK_POLL{5};
inline constexpr std::chrono::seconds TRACK_STOP_LIMIT{3};
inline constexpr std::chrono::seconds STALL_LIMIT{3};
inline constexpr std::chrono::seconds LIVE_LOSS_LOG_INTERVAL{10};

struct TrackShared {
  TrackShared(std::shared_ptr<TrackSession> session, Track track, std::uint64_t claim_token)
      : session(std::move(session)), track(track), claim_token(claim_token) {}

  // Hands the event to the truth feed under this thread's claim, then keeps it unless the list is full.
  void push(const AnchorEvent& event);
  std::vector<AnchorEvent> anchors_copy() const;

  std::atomic<bool> stop{false};
  std::atomic<bool> started{false};   // the stream has started
  std::atomic<bool> attached{true};   // the stream belongs to the recording
  std::atomic<std::uint64_t> overruns{0};
  std::atomic<std::uint64_t> paused_frames{0};
  std::atomic<std::uint64_t> last_host_time_ns{0};

  const std::shared_ptr<TrackSession> session;
  const Track track;
  const std::uint64_t claim_token;

 private:
  mutable std::mutex mutex_;
  std::vector<AnchorEvent> anchors_;
};

struct TrackDescription {
  std::string device_name;
  std::uint32_t rate = 48000;
  std::uint16_t channels = 1;
  Track track = Track::Mic;
};

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

struct TrackOptions {
  SteadyNow now;  // the watchdog's clock; unset: std::chrono::steady_clock::now
  std::chrono::milliseconds poll{TRACK_POLL};
  std::chrono::milliseconds stop_limit{TRACK_STOP_LIMIT};
};

// The persistent converter of one rate, or none when it cannot be built (then logged).
std::optional<pipeline::SincResampler> build_resampler(const std::string& device_name, std::uint32_t rate);

// The piecewise-linear map from device frames to 16 kHz positions (nearest sample, halves up).
struct TimelineMap {
  std::uint64_t base_frame = 0;
  std::uint64_t base_position = 0;
  std::uint32_t rate = 1;
  std::uint64_t position(std::uint64_t frame) const;
};

class TrackWorker {
 public:
  TrackWorker(RingConsumer consumer, TrackDescription description, std::shared_ptr<TrackShared> shared,
              std::shared_ptr<pipeline::LiveQueue> live, std::shared_ptr<std::atomic<std::uint32_t>> live_rate,
              SteadyNow now = {});

  // One pass of the loop without its sleep: drains the rings, then (unless stopping) watches. False once `stop`
  // was seen at the start of the pass (the rings were still drained once).
  bool pass();
  void drain();
  void watch();

 private:
  void handle_packet(const RingConsumer::Packet& packet);
  void first_packet_of_thread(std::uint64_t h, std::chrono::steady_clock::time_point now);
  std::vector<float> convert(std::vector<float> mono);
  void hand_off(std::vector<float> samples);
  void sleep_step();
  void stall_watch(std::chrono::steady_clock::time_point now);
  void report_stall(const char* reason);
  void push(const AnchorEvent& e) { shared_->push(e); }

  RingConsumer consumer_;
  TrackDescription description_;
  std::shared_ptr<TrackShared> shared_;
  std::shared_ptr<TrackSession> session_;
  std::shared_ptr<pipeline::LiveQueue> live_;
  std::shared_ptr<std::atomic<std::uint32_t>> live_rate_;
  SteadyNow now_;

  std::optional<pipeline::SincResampler> resampler_;
  std::vector<float> packet_;
  std::vector<float> pending_;
  std::uint32_t current_rate_;
  TimelineMap map_;
  std::optional<std::uint64_t> expected_frame_;
  std::uint64_t expected_host_ns_ = 0;
  bool sync_written_ = false;
  std::uint64_t last_sync_frame_ = 0;
  bool in_pause_ = false;
  bool had_packet_ = false;

  std::optional<std::chrono::steady_clock::time_point> first_packet_timer_;
  std::optional<std::chrono::steady_clock::time_point> last_packet_at_;
  bool stall_reported_ = false;
  std::optional<std::uint64_t> seen_wake_epoch_;

  std::uint64_t zero_run_ = 0;
  std::uint64_t silence_runs_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_loss_log_;
};

class TrackHandle {
 public:
  TrackHandle(std::shared_ptr<TrackShared> shared, util::BoundedThread thread, std::chrono::milliseconds stop_limit);
  TrackHandle(TrackHandle&&) = delete;
  ~TrackHandle() { stop(); }

  const std::shared_ptr<TrackShared>& shared() const { return shared_; }
  bool has_thread() const;
  // Sets `stop` and waits up to the stop limit for the thread's last drain; a thread that does not finish in
  // time is let go. A second call only sets the flag again.
  void stop();

 private:
  std::shared_ptr<TrackShared> shared_;
  util::BoundedThread thread_;
  std::chrono::milliseconds stop_limit_;
};

// Claims the track at the truth feed, logs the rate match or mismatch, and starts `corvane-track`. Never fails:
// a thread that cannot start is logged and the handle has none (the rings then fill and count drops).
std::unique_ptr<TrackHandle> spawn_track_thread(RingConsumer consumer, TrackDescription description,
                                                std::shared_ptr<TrackSession> session,
                                                std::shared_ptr<pipeline::LiveQueue> live,
                                                std::shared_ptr<std::atomic<std::uint32_t>> live_rate,
                                                TrackOptions options = {});

}  // namespace corvane::audio::capture
