// The hand-off between the capture side and the raw backup tracks on disk. The feed is created with the
// recording state, returned to `Buffering` at every start of a recording and closed at its stop; once the raw
// track session has a place on disk it is attached and three threads start: a writer per track
// ("corvane-truth-mic", "corvane-truth-system", see truth_writer.h) and "corvane-truth-sync" (data to the device
// every 5 s, free space every 60 s through `DiskWatch`).
//
// Modes:
//   Buffering --attach--> Attached --close--> Closed     (writers drain what is queued, then stop)
//   Buffering/Off --close--> Off                         (nothing is written)
//   any --disarm--> Off; any --reset--> Buffering (a new epoch: writers of an older one stop)
// In `Buffering` pushes wait for the attach, up to 480,000 samples (30 s) per track; more are refused and become
// one loss record (kind 6, detail 1) in front of the next accepted buffer. A capture thread `claim`s its track
// before pushing; a new claim supersedes the old one (a restart record is queued) and the old token's pushes are
// dropped. `is_attached` is true only while the feed is attached and at least one of its threads still runs:
// the recording state keeps a recording going on a lost pipeline only then.
//
// A `TruthFeed` is a shared handle: copies refer to one feed. Every operation takes the feed's mutex briefly and
// never waits for the disk; the threads hold a reference to the feed for their whole life.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "audio/capture/track_session.h"
#include "audio/recording/truth_files.h"
#include "audio/recording/truth_writer.h"

namespace corvane::audio::recording {

enum class FeedMode : std::uint8_t { Buffering = 0, Attached = 1, Off = 2, Closed = 3 };
std::string_view feed_mode_name(FeedMode mode);  // "Buffering", "Attached", "Off", "Closed"

inline constexpr std::uint64_t FEED_QUEUE_LIMIT = 480'000;

// What the attached threads use besides the folder; unset members are the real ones.
struct AttachOptions {
  std::shared_ptr<TruthFs> fs;  // default OsFs
  std::optional<NoticeCallback> notice;
  std::function<std::chrono::steady_clock::time_point()> clock;                   // writers' back-off
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;  // available_space_at
};

class TruthFeed {
 public:
  TruthFeed();

  FeedMode mode() const;
  std::uint64_t epoch() const;

  // The next token for `track`; a track claimed before gets a restart record (while Buffering or Attached).
  std::uint64_t claim(capture::Track track);
  // Dropped when the feed is Off or Closed or the token is not the track's current one.
  void push(capture::Track track, std::uint64_t token, capture::TruthItem item, std::uint64_t sample_count);

  // Buffering -> Attached and starts the threads; false (with a warning "[TRUTH] attach refused: the feed is {}")
  // from any other mode.
  bool attach(const std::filesystem::path& dir, AttachOptions options = {});
  void close();
  void reset();
  void disarm();
  bool is_attached() const;

  std::uint64_t live_writers() const;
  std::uint64_t queued_samples(capture::Track track) const;
  // Waits (bounded) until every thread of the feed ended; true when they did. For stop paths and tests.
  bool wait_writers_ended(std::chrono::milliseconds limit) const;

 private:
  struct TrackQueue {
    std::deque<FeedItem> items;
    std::uint64_t queued_samples = 0;
    std::uint64_t pending_loss = 0;
    std::uint64_t claim_token = 0;
  };
  struct Core {
    mutable std::mutex mutex;
    mutable std::condition_variable ready;
    TrackQueue queues[2];
    FeedMode mode = FeedMode::Buffering;
    std::uint64_t epoch = 0;
    std::uint64_t claim_counter = 0;
    std::atomic<std::uint64_t> live_writers{0};
    void clear_queues();
  };
  static void writer_loop(std::shared_ptr<Core> core, std::uint64_t epoch, TrackWriter& writer, std::uint8_t track,
                          std::function<std::chrono::steady_clock::time_point()> clock);
  static void sync_loop(std::shared_ptr<Core> core, std::uint64_t epoch, std::filesystem::path dir,
                        std::shared_ptr<SyncSet> sync_set, std::shared_ptr<const NoticeCallback> notice,
                        std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space);
  void set_mode(FeedMode mode, bool new_epoch, bool clear);
  std::shared_ptr<Core> core_;
};

}  // namespace corvane::audio::recording
