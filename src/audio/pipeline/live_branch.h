// The live branch of one captured track: the bounded hand-off queue `LiveQueue` that the track thread fills with
// 16 kHz mono blocks, and the `corvane-live` thread that empties it, filters the microphone (high-pass at 80 Hz,
// then loudness normalisation; the system track passes raw), wraps each block as a chunk with the track's next
// chunk id and hands it to the recording (`TrackSession::send_audio_chunk`).
//
// The queue never blocks its producer: beyond its budget (120 s) the oldest blocks are dropped and counted, in the
// queue and in the session's counter, but the newest block is always kept. Once closed, pushes are refused and
// counted (one warning per queue). `LiveHandle::stop` closes the queue and waits a bounded time (5 s) for the
// thread to send what is left; a thread that does not finish in time is let go and ends on its own after the drain.
//
// A chunk that finds no pipeline yet is skipped (Debug); any other send failure is logged and reported as a feed
// failure (`ProcessingFailed`). Chunk ids count from 0 in queue order, also across failed sends.
//
// Concurrency: one producer (the track thread), one consumer (the live thread), any number of closers. The queue's
// one lock is never held while filtering, sending or logging.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture/track_session.h"
#include "audio/pipeline/signal_filters.h"
#include "audio/session/notices.h"
#include "util/let_go.h"

namespace corvane::audio::pipeline {

inline constexpr std::uint64_t LIVE_QUEUE_BUDGET = 1'920'000;  // 120 s at 16 kHz
inline constexpr std::chrono::seconds LIVE_STOP_LIMIT{5};
inline constexpr std::chrono::milliseconds LIVE_POLL{50};

struct LiveItem {
  std::vector<float> samples;  // 16 kHz mono
  double time_s = 0.0;         // seconds since the recording's start instant; 0 when none is set
};

class LiveQueue {
 public:
  LiveQueue(std::shared_ptr<std::atomic<std::uint64_t>> session_dropped, std::uint64_t budget_samples);

  // Queues the item and answers the samples this call dropped (0 when none). After close: drops the item,
  // counts it and answers 0.
  std::uint64_t push(LiveItem item);
  // The next item, waiting up to `wait` for one; none when nothing came. `finished` is set once the queue is
  // closed and empty.
  std::optional<LiveItem> pop(std::chrono::milliseconds wait, bool& finished);
  void close();

  std::uint64_t queued_samples() const;
  std::size_t queued_items() const;
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  bool closed() const;

 private:
  void count_drop(std::uint64_t samples);

  std::shared_ptr<std::atomic<std::uint64_t>> session_dropped_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<LiveItem> items_;
  std::uint64_t queued_samples_ = 0;
  bool closed_ = false;
  const std::uint64_t budget_samples_;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> after_stop_logged_{false};
};

// The live thread's filters: both for the microphone, none for the system track.
struct LiveFilters {
  std::optional<LoudnessNormalizer> normalizer;
  std::optional<HighPassFilter> high_pass;
  std::uint64_t normalized_chunks = 0;
  bool enhance = false;

  // Builds them and logs what was set up; a normaliser that cannot be built leaves the high-pass filter alone.
  static LiveFilters for_track(const std::string& device_name, bool is_system);
};

// The live thread's loop; returns once the queue is closed and empty.
void run_live(LiveQueue& queue, capture::TrackSession& session, LiveFilters& filters, capture::Track track);

class LiveHandle {
 public:
  LiveHandle() = default;
  LiveHandle(std::shared_ptr<LiveQueue> queue, util::BoundedThread thread, std::chrono::milliseconds stop_limit);
  LiveHandle(LiveHandle&&) = delete;
  ~LiveHandle() { stop(); }

  // Closes the queue and waits up to the stop limit for the drain; idempotent.
  void stop();
  const std::shared_ptr<LiveQueue>& queue() const { return queue_; }
  bool has_thread() const;

 private:
  std::shared_ptr<LiveQueue> queue_;
  util::BoundedThread thread_;
  std::chrono::milliseconds stop_limit_{LIVE_STOP_LIMIT};
};

// Builds the filters and starts `corvane-live`. Never fails: a thread that cannot start is logged and the handle
// has no thread (the queue then only fills to its budget).
std::unique_ptr<LiveHandle> spawn_live_thread(std::shared_ptr<LiveQueue> queue,
                                              std::shared_ptr<capture::TrackSession> session,
                                              const std::string& device_name, bool is_system,
                                              std::chrono::milliseconds stop_limit = LIVE_STOP_LIMIT);

// The callable through which capture code raises recording notices: each goes to `emit_recording_notice` on
// `emitter`, which must outlive the callable (the recording's is the application's shell).
using NoticeSink = std::function<void(const session::RecordingNotice&)>;
NoticeSink notice_emitter(shell::EventEmitter& emitter);

// Code "live_transcription_off", warn, no track, "The speech detector could not start. Recording continues.",
// with the detail as given.
session::RecordingNotice live_transcription_off_notice(std::string detail);

}  // namespace corvane::audio::pipeline
