/*
 * Lets a user or a quitting program cut short the wait for outstanding transcription. begin
 * publishes a cancellation token, request_end cancels it from elsewhere, and finish withdraws it.
 * Separately, the first quit signal leaves a time stamp against which past_quit_bound measures a
 * drain.
 */
#include "audio/session/transcription_drain.h"

#include <algorithm>

#include "audio/session/cells.h"
#include "util/log.h"

namespace corvane::audio::session {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::session::transcription_drain";

std::mutex g_drain_mutex;
// Holds one token at most: a second begin replaces the first, and finish clears whichever is
// there.
std::optional<CancellationToken> g_active_drain;

// The steady clock's count at the quit signal; 0 without one.
std::atomic<std::chrono::steady_clock::rep> g_quit_since{0};

}  // namespace

// Copies of a token point to the same Shared, so cancelling the copy in g_active_drain is seen by
// the one begin returned.
struct CancellationToken::Shared {
  std::mutex mutex;
  std::atomic<bool> cancelled{false};
  std::vector<std::function<void()>> callbacks;
};

CancellationToken::CancellationToken() : shared_(std::make_shared<Shared>()) {}

void CancellationToken::cancel() const {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(shared_->mutex);
    // The flag changes under the mutex that on_cancel also takes, so a callback is either in the
    // list swapped out here or sees the flag and runs at once. A second cancel finds true and runs
    // nothing.
    if (shared_->cancelled.exchange(true)) return;
    run.swap(shared_->callbacks);
  }
  for (auto& callback : run) callback();
}

bool CancellationToken::is_cancelled() const { return shared_->cancelled.load(); }

void CancellationToken::on_cancel(std::function<void()> callback) const {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->cancelled.load()) {
      shared_->callbacks.push_back(std::move(callback));
      return;
    }
  }
  // Runs on the registering thread, after the lock is released, so the callback may use the token
  // again.
  callback();
}

namespace transcription_drain {

CancellationToken begin() {
  CancellationToken token;
  std::lock_guard lock(g_drain_mutex);
  g_active_drain = token;
  return token;
}

void finish() {
  // Declared before the lock and therefore destroyed after it, so the token's callbacks are never
  // torn down under g_drain_mutex.
  std::optional<CancellationToken> dropped;
  std::lock_guard lock(g_drain_mutex);
  dropped.swap(g_active_drain);
}

bool request_end() {
  std::optional<CancellationToken> active;
  {
    std::lock_guard lock(g_drain_mutex);
    active = g_active_drain;
  }
  // Cancelled outside the lock: the waiter's wake-up callback may call finish().
  if (active) active->cancel();
  return active.has_value();
}

std::uint64_t note_ended_by_user(Cells& cells, std::uint64_t queued, std::uint64_t completed) {
  // With 12 queued and 9 completed, 3 are noted; a completed count above queued gives 0 instead of
  // wrapping round.
  std::uint64_t not_transcribed = queued > completed ? queued - completed : 0;
  CZ_INFO("[TX_DRAIN] end=ended_by_user queued={} completed={} not_transcribed={}", queued, completed,
          not_transcribed);
  cells.note_incomplete_chunks(not_transcribed);
  return not_transcribed;
}

void bound_for_quit(std::chrono::steady_clock::time_point now) {
  auto expected = std::chrono::steady_clock::rep{0};
  // Never 0 once set, whatever the clock's epoch.
  const auto since = std::max<std::chrono::steady_clock::rep>(now.time_since_epoch().count(), 1);
  (void)g_quit_since.compare_exchange_strong(expected, since);
}

std::optional<std::chrono::steady_clock::time_point> quit_bound_since() {
  const auto since = g_quit_since.load();
  if (since == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since));
}

bool past_quit_bound(std::chrono::steady_clock::time_point began, std::chrono::steady_clock::time_point now) {
  const auto since = quit_bound_since();
  if (!since) return false;
  // The limit runs from the later of the two times: a drain begun 4 s after the quit signal still
  // gets its full limit, while one already running is measured from the signal.
  return now - std::max(began, *since) >= QUIT_DRAIN_LIMIT;
}

void reset_quit_bound() { g_quit_since.store(0); }

shell::CommandEntry end_transcription_drain_command() {
  return shell::command("end_transcription_drain", shell::CommandMode::Task, 6, [] {
    bool active = request_end();
    CZ_INFO("[TX_DRAIN] end_requested active={}", active);
    return active;
  });
}

}  // namespace transcription_drain
}  // namespace corvane::audio::session
