/*
 * Carries captured audio items from the capture side to one writer thread per track, through two
 * queues guarded by one mutex. Items gather while the feed is buffering; attach starts the writers
 * and a third thread for periodic syncing and disk space checks. The mode tells the threads when
 * to stop, and the epoch tells threads of an earlier run that the queues are no longer theirs. One
 * condition variable serves new items, mode changes and thread ends, so waits must expect wakeups
 * meant for others. A run goes from reset through attach to close, after which wait_writers_ended
 * tells when the threads are done.
 */
#include "audio/recording/truth_feed.h"

#include <thread>

#include "audio/recording/truth_session.h"
#include "util/log.h"
#include "util/thread_name.h"

namespace corvane::audio::recording {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::truth";
constexpr std::chrono::milliseconds kWriterWait{100};
constexpr std::chrono::milliseconds kSyncTick{250};
constexpr std::chrono::seconds kSyncEvery{5};
constexpr std::chrono::seconds kSpaceEvery{60};

// The writers use 0 and 1 directly as queue indexes, so this mapping has to agree with the loop in
// attach.
std::uint8_t index_of(capture::Track track) { return track == capture::Track::Mic ? 0 : 1; }
}  // namespace

std::string_view feed_mode_name(FeedMode mode) {
  switch (mode) {
    case FeedMode::Buffering: return "Buffering";
    case FeedMode::Attached: return "Attached";
    case FeedMode::Off: return "Off";
    case FeedMode::Closed: return "Closed";
  }
  return "Off";
}

// The caller must hold the mutex. Claim tokens are left alone, so a capture that claimed its track
// before a reset can go on pushing.
void TruthFeed::Core::clear_queues() {
  for (auto& q : queues) {
    q.items.clear();
    q.queued_samples = 0;
    q.pending_loss = 0;
  }
}

TruthFeed::TruthFeed() : core_(std::make_shared<Core>()) {}

FeedMode TruthFeed::mode() const {
  std::lock_guard lock(core_->mutex);
  return core_->mode;
}

std::uint64_t TruthFeed::epoch() const {
  std::lock_guard lock(core_->mutex);
  return core_->epoch;
}

// The newest claim owns the track: once token 5 is given out, pushes with the track's earlier
// token 4 are dropped without being counted as loss. A token of 0 marks a track not yet claimed,
// so a first claim queues no restart mark.
std::uint64_t TruthFeed::claim(capture::Track track) {
  std::lock_guard lock(core_->mutex);
  auto& q = core_->queues[index_of(track)];
  const std::uint64_t token = ++core_->claim_counter;
  if ((core_->mode == FeedMode::Buffering || core_->mode == FeedMode::Attached) && q.claim_token != 0) {
    q.items.emplace_back(RestartItem{});
  }
  q.claim_token = token;
  return token;
}

// The caller gives n as the item's sample count. Items with n of 0 are accepted even when the
// queue is full.
void TruthFeed::push(capture::Track track, std::uint64_t token, capture::TruthItem item, std::uint64_t n) {
  bool wake = false;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->mode == FeedMode::Off || core_->mode == FeedMode::Closed) return;
    auto& q = core_->queues[index_of(track)];
    if (token != q.claim_token) return;
    // An item is refused whole, never split. With room for 100 samples, two pushes of 480 leave a
    // pending loss of 960, which is queued as one loss item ahead of the next accepted item, so
    // the gap keeps its place in the stream.
    if (n > 0 && q.queued_samples + n > FEED_QUEUE_LIMIT) {
      q.pending_loss += n;
      return;
    }
    if (q.pending_loss > 0) {
      q.items.emplace_back(LossItem{q.pending_loss, LOSS_QUEUE_FULL});
      q.pending_loss = 0;
    }
    if (auto* samples = std::get_if<std::vector<float>>(&item)) {
      q.items.emplace_back(std::move(*samples));
    } else {
      q.items.emplace_back(std::get<capture::AnchorEvent>(item));
    }
    q.queued_samples += n;
    // Writers exist only after attach, so buffering needs no wakeup. The notification comes after
    // the unlock so that a woken writer does not run straight into the held mutex.
    wake = core_->mode == FeedMode::Attached;
  }
  if (wake) core_->ready.notify_all();
}

bool TruthFeed::attach(const std::filesystem::path& dir, AttachOptions options) {
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->mode != FeedMode::Buffering) {
      CZ_WARN("[TRUTH] attach refused: the feed is {}", feed_mode_name(core_->mode));
      return false;
    }
    // Checking and changing the mode under one lock lets only one of two concurrent attach calls
    // go on. Items buffered so far stay queued and are taken in the writers' first round.
    core_->mode = FeedMode::Attached;
    epoch = core_->epoch;
  }
  if (!options.fs) options.fs = std::make_shared<OsFs>();
  if (!options.clock) options.clock = [] { return std::chrono::steady_clock::now(); };
  if (!options.free_space) options.free_space = [](const std::filesystem::path& p) { return available_space_at(p); };
  std::shared_ptr<const NoticeCallback> notice;
  if (options.notice) notice = std::make_shared<const NoticeCallback>(*options.notice);
  auto sync_set = std::make_shared<SyncSet>();

  auto start = [&](std::string name, std::function<void()> run) {
    // Counted before the thread exists, so that wait_writers_ended cannot see zero while a thread
    // is still starting. A failed start takes the count back and is logged; attach still returns
    // true.
    core_->live_writers.fetch_add(1);
    auto started = util::spawn_detached_thread(name, std::move(run));
    if (!started) {
      core_->live_writers.fetch_sub(1);
      CZ_WARN("[TRUTH_LOSS] {} thread could not start: {}", name, started.error());
    }
  };
  for (std::uint8_t track = 0; track < 2; ++track) {
    auto writer = std::make_shared<TrackWriter>(track, dir, options.fs, sync_set, notice);
    // The thread is detached, so it shares ownership of the core and the writer and does not need
    // the feed object to stay alive.
    start(std::string("corvane-truth-") + std::string(truth_track_name(track)),
          [core = core_, epoch, writer, track, clock = options.clock] { writer_loop(core, epoch, *writer, track, clock); });
  }
  start("corvane-truth-sync", [core = core_, epoch, dir, sync_set, notice, free_space = options.free_space] {
    sync_loop(core, epoch, dir, sync_set, notice, free_space);
  });
  core_->ready.notify_all();
  return true;
}

void TruthFeed::writer_loop(std::shared_ptr<Core> core, std::uint64_t epoch, TrackWriter& writer, std::uint8_t track,
                            std::function<std::chrono::steady_clock::time_point()> clock) {
  std::vector<FeedItem> taken;
  for (;;) {
    bool final_round = false;
    taken.clear();
    {
      std::unique_lock lock(core->mutex);
      auto& q = core->queues[track];
      // After a reset the queue belongs to the next run, so an old writer finishes its files
      // without taking anything from it.
      if (core->epoch != epoch) {
        final_round = true;
      } else {
        // The wait has no predicate: a timeout or a wakeup for the other track just gives a round
        // with no items. The epoch is tested again afterwards because the wait released the lock.
        if (core->mode == FeedMode::Attached && q.items.empty()) core->ready.wait_for(lock, kWriterWait);
        if (core->epoch != epoch) {
          final_round = true;
        } else {
          taken.reserve(q.items.size());
          for (auto& item : q.items) taken.push_back(std::move(item));
          q.items.clear();
          q.queued_samples = 0;
          // The items are taken before the mode is judged, so after close a writer still handles
          // what was queued and then finishes. After disarm the queue has already been emptied.
          final_round = core->mode != FeedMode::Attached;
        }
      }
    }
    const auto now = clock();
    // File work runs outside the lock, so pushes do not wait for the disk.
    writer.handle(taken, now);
    if (final_round) {
      writer.finish(now);
      break;
    }
  }
  {
    std::lock_guard lock(core->mutex);
    // Lowered under the mutex so that wait_writers_ended cannot miss the change between testing
    // its condition and going to sleep.
    core->live_writers.fetch_sub(1);
  }
  core->ready.notify_all();
}

void TruthFeed::sync_loop(std::shared_ptr<Core> core, std::uint64_t epoch, std::filesystem::path dir,
                          std::shared_ptr<SyncSet> sync_set, std::shared_ptr<const NoticeCallback> notice,
                          std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space) {
  DiskWatch watch;
  const auto attached_at = std::chrono::steady_clock::now();
  auto last_sync = attached_at;
  std::optional<std::chrono::steady_clock::time_point> last_space;
  for (;;) {
    {
      std::unique_lock lock(core->mutex);
      if (core->epoch != epoch || core->mode != FeedMode::Attached) break;
    }
    const auto now = std::chrono::steady_clock::now();
    // The first space check runs at once because no earlier time is set, while the first sync
    // comes about 5 s after the start.
    if (!last_space || now - *last_space >= kSpaceEvery) {
      last_space = now;
      watch.check(free_space(dir), notice.get());
    }
    if (now - last_sync >= kSyncEvery) {
      last_sync = now;
      sync_set->sync_all();
    }
    std::unique_lock lock(core->mutex);
    // The predicate keeps the notification of each push from cutting the 250 ms tick short; only
    // the end of the run does.
    core->ready.wait_for(lock, kSyncTick, [&] { return core->epoch != epoch || core->mode != FeedMode::Attached; });
  }
  {
    std::lock_guard lock(core->mutex);
    core->live_writers.fetch_sub(1);
  }
  core->ready.notify_all();
}

void TruthFeed::set_mode(FeedMode mode, bool new_epoch, bool clear) {
  {
    std::lock_guard lock(core_->mutex);
    core_->mode = mode;
    if (new_epoch) ++core_->epoch;
    if (clear) core_->clear_queues();
  }
  core_->ready.notify_all();
}

// Without attached writers nobody would take the queued items, so they are dropped and the feed
// turns off. An attached feed keeps its queues for the writers' last round. Closing twice changes
// nothing.
void TruthFeed::close() {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->mode == FeedMode::Buffering || core_->mode == FeedMode::Off) {
      core_->clear_queues();
      core_->mode = FeedMode::Off;
    } else {
      core_->mode = FeedMode::Closed;
    }
  }
  core_->ready.notify_all();
}

// Raising the epoch together with the new mode stops old writers even though the feed accepts
// items again. Disarm can keep the epoch, since the Off mode alone ends them; attach is then
// refused until the next reset.
void TruthFeed::reset() { set_mode(FeedMode::Buffering, true, true); }
void TruthFeed::disarm() { set_mode(FeedMode::Off, false, true); }

bool TruthFeed::is_attached() const {
  std::lock_guard lock(core_->mutex);
  return core_->mode == FeedMode::Attached && core_->live_writers.load() > 0;
}

std::uint64_t TruthFeed::live_writers() const { return core_->live_writers.load(); }

std::uint64_t TruthFeed::queued_samples(capture::Track track) const {
  std::lock_guard lock(core_->mutex);
  return core_->queues[index_of(track)].queued_samples;
}

// Returns true at once when no thread is running and false when the limit passes first. The sync
// thread is counted as well. This call only waits, so close, disarm or reset has to come first.
bool TruthFeed::wait_writers_ended(std::chrono::milliseconds limit) const {
  std::unique_lock lock(core_->mutex);
  return core_->ready.wait_for(lock, limit, [&] { return core_->live_writers.load() == 0; });
}

}  // namespace corvane::audio::recording
