// The hand-off between the capture side and the raw backup tracks on disk. The feed is created with the
// recording state, returned to `Buffering` at every start of a recording and closed at its stop; once the raw
// track session has a place on disk it is attached and its writer threads run.
//
// This is the feed's mode machine; the queues and the writer threads attach to it:
//   Buffering --attach--> Attached --close--> Closed     (writers drain what is queued, then stop)
//   Buffering/Off --close--> Off                         (nothing is written)
//   any --disarm--> Off; any --reset--> Buffering (a new epoch: writers of an older one stop)
// `is_attached` is true only while the feed is attached and at least one writer or sync thread still runs: the
// recording state keeps a recording going on a lost pipeline only then.
//
// A `TruthFeed` is a shared handle: copies refer to one feed. Every operation takes the feed's mutex briefly and
// wakes the waiters of `ready` when the mode changes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

namespace corvane::audio::recording {

enum class FeedMode : std::uint8_t { Buffering = 0, Attached = 1, Off = 2, Closed = 3 };
std::string_view feed_mode_name(FeedMode mode);  // "Buffering", "Attached", "Off", "Closed"

class TruthFeed {
 public:
  TruthFeed();

  FeedMode mode() const;
  std::uint64_t epoch() const;
  // Buffering -> Attached; false (with a warning "[TRUTH] attach refused: the feed is {}") from any other mode.
  bool attach();
  void close();
  void reset();
  void disarm();
  bool is_attached() const;

  // Writer and sync threads count themselves while they run.
  void writer_started();
  void writer_ended();
  std::uint64_t live_writers() const;

 private:
  struct Core {
    mutable std::mutex mutex;
    std::condition_variable ready;
    FeedMode mode = FeedMode::Buffering;
    std::uint64_t epoch = 0;
    std::atomic<std::uint64_t> live_writers{0};
  };
  void set_mode(FeedMode mode, bool new_epoch);
  std::shared_ptr<Core> core_;
};

}  // namespace corvane::audio::recording
