/*
 * Keeps the manager and gap of the stop in progress behind one mutex, so that the stop and the
 * exit can each take them without both writing the same gap.
 */
#include "audio/session/stop/stop_hold.h"

#include "audio/session/recording_manager.h"

namespace corvane::audio::session {

void StopHold::hold_manager(std::shared_ptr<RecordingManager> manager) {
  std::lock_guard lock(mutex_);
  manager_ = std::move(manager);
  // A gap left by an earlier stop must not be claimed for this recording.
  gap_.reset();
  taken_over_ = false;
}

void StopHold::release_manager() {
  std::shared_ptr<RecordingManager> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(manager_);
  }
  // The stop still holds its own reference: this is never the manager's last, whose release blocks.
}

void StopHold::hold_gap(std::filesystem::path folder, common::LoggedGap gap) {
  std::lock_guard lock(mutex_);
  gap_ = HeldGap{std::move(folder), std::move(gap)};
}

bool StopHold::claim_gap_for_stop() {
  std::lock_guard lock(mutex_);
  return std::exchange(gap_, std::nullopt).has_value();
}

void StopHold::clear() {
  std::lock_guard lock(mutex_);
  manager_.reset();
  gap_.reset();
  taken_over_ = false;
}

bool StopHold::taken_over() {
  std::lock_guard lock(mutex_);
  return taken_over_;
}

std::optional<StopHold::HeldGap> StopHold::take_over(const std::function<void(RecordingManager&)>& keep) {
  std::lock_guard lock(mutex_);
  taken_over_ = true;
  // The mutex is not recursive and stays locked during this call, so keep must not call back into
  // StopHold.
  if (manager_) keep(*manager_);
  return std::exchange(gap_, std::nullopt);
}

StopHold& stop_hold() {
  static auto* hold = new StopHold;
  return *hold;
}

}  // namespace corvane::audio::session
