#include "audio/recording/truth_feed.h"

#include "util/log.h"

namespace corvane::audio::recording {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::truth";
}

std::string_view feed_mode_name(FeedMode mode) {
  switch (mode) {
    case FeedMode::Buffering: return "Buffering";
    case FeedMode::Attached: return "Attached";
    case FeedMode::Off: return "Off";
    case FeedMode::Closed: return "Closed";
  }
  return "Off";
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

bool TruthFeed::attach() {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->mode != FeedMode::Buffering) {
      CZ_WARN("[TRUTH] attach refused: the feed is {}", feed_mode_name(core_->mode));
      return false;
    }
    core_->mode = FeedMode::Attached;
  }
  core_->ready.notify_all();
  return true;
}

void TruthFeed::set_mode(FeedMode mode, bool new_epoch) {
  {
    std::lock_guard lock(core_->mutex);
    core_->mode = mode;
    if (new_epoch) ++core_->epoch;
  }
  core_->ready.notify_all();
}

void TruthFeed::close() {
  {
    std::lock_guard lock(core_->mutex);
    const bool idle = core_->mode == FeedMode::Buffering || core_->mode == FeedMode::Off;
    core_->mode = idle ? FeedMode::Off : FeedMode::Closed;
  }
  core_->ready.notify_all();
}

void TruthFeed::reset() { set_mode(FeedMode::Buffering, true); }
void TruthFeed::disarm() { set_mode(FeedMode::Off, false); }

bool TruthFeed::is_attached() const {
  std::lock_guard lock(core_->mutex);
  return core_->mode == FeedMode::Attached && core_->live_writers.load() > 0;
}

void TruthFeed::writer_started() { core_->live_writers.fetch_add(1); }
void TruthFeed::writer_ended() { core_->live_writers.fetch_sub(1); }
std::uint64_t TruthFeed::live_writers() const { return core_->live_writers.load(); }

}  // namespace corvane::audio::recording
