/*
 * Stores the bookkeeping of recordings and hands it out by copy, so what a caller holds stays
 * valid after the mutex is released. A minted id stays the active one until a clear or the next
 * mint; the other cells change independently of it.
 */
#include "audio/session/cells.h"

#include <limits>

namespace corvane::audio::session {

std::string Cells::mint_meeting_id(std::uint64_t now_ms) {
  std::lock_guard minted(minted_mutex_);
  // With last_minted_ at 1000, a now_ms of 1000 or of 400 gives 1001, and a now_ms of 1500 gives
  // 1500.
  std::uint64_t n = now_ms > last_minted_ ? now_ms : last_minted_ + 1;
  last_minted_ = n;
  std::string id = std::string(MEETING_ID_PREFIX) + std::to_string(n);
  {
    // minted_mutex_ is still held here, so of two concurrent mints the higher id ends up as the
    // active one.
    std::lock_guard active(active_mutex_);
    active_meeting_id_ = id;
  }
  return id;
}

std::optional<std::string> Cells::active_meeting_id() const {
  std::lock_guard lock(active_mutex_);
  return active_meeting_id_;
}

void Cells::clear_active_meeting_id() {
  std::lock_guard lock(active_mutex_);
  active_meeting_id_.reset();
}

bool Cells::clear_active_meeting_id_when(const std::function<bool(const std::string&)>& predicate) {
  std::lock_guard lock(active_mutex_);
  // The predicate runs under active_mutex_, so the id it judged is the id that is cleared. It must
  // not call the active-id methods, because std::mutex is not recursive.
  if (!active_meeting_id_ || !predicate(*active_meeting_id_)) return false;
  active_meeting_id_.reset();
  return true;
}

void Cells::mark_deleted(const std::string& id) {
  std::lock_guard lock(deleted_mutex_);
  deleted_.insert(id);
}

void Cells::unmark_deleted(const std::string& id) {
  std::lock_guard lock(deleted_mutex_);
  deleted_.erase(id);
}

bool Cells::was_deleted(const std::string& id) const {
  std::lock_guard lock(deleted_mutex_);
  return deleted_.contains(id);
}

void Cells::bind_detection_origin(std::optional<std::string> origin) {
  std::lock_guard lock(detection_mutex_);
  detection_origin_ = std::move(origin);
}

std::optional<std::string> Cells::detection_origin() const {
  std::lock_guard lock(detection_mutex_);
  return detection_origin_;
}

void Cells::note_dispatched_span(double start_s, double end_s) {
  std::lock_guard lock(spans_mutex_);
  dispatched_spans_.push_back({start_s, end_s});
}

std::vector<common::DispatchedSpan> Cells::take_dispatched_spans() {
  std::lock_guard lock(spans_mutex_);
  // The swap leaves an empty list, so a span is handed out once and later spans start a new list.
  return std::exchange(dispatched_spans_, {});
}

void Cells::note_incomplete_chunks(std::uint64_t n) {
  std::lock_guard lock(incomplete_mutex_);
  std::uint64_t sum = 0;
  incomplete_chunks_ = __builtin_add_overflow(incomplete_chunks_, n, &sum) ? std::numeric_limits<std::uint64_t>::max()
                                                                          : sum;
}

std::uint64_t Cells::incomplete_chunks() const {
  std::lock_guard lock(incomplete_mutex_);
  return incomplete_chunks_;
}

void Cells::reset_incomplete_chunks() {
  std::lock_guard lock(incomplete_mutex_);
  incomplete_chunks_ = 0;
}

}  // namespace corvane::audio::session
