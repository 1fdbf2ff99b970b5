/*
 * Holds the process's one SessionOwner, passes the outcome of a start attempt to it and answers
 * questions from its phase. The predicates change nothing. The overloads without arguments forward
 * to those that take an owner, with the current time where the answer depends on it.
 */
#include "audio/session/facade.h"

#include "util/log.h"

namespace corvane::audio::session {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::session::facade";
}  // namespace

std::atomic<bool> TRANSFER_IN_PROGRESS{false};
std::atomic<std::uint8_t> TRANSFER_KIND{0};
std::atomic<std::uint32_t> DIARIZATION_ACTIVE{0};

SessionOwner& owner() {
  // release() gives up ownership and nothing deletes the instance, so its destructor does not run
  // at exit while other threads may still use it. The static is initialised once even when several
  // threads make the first call.
  static SessionOwner* const instance = SessionOwner::production().release();
  return *instance;
}

void start_released() { start_released(owner()); }
bool start_succeeded() { return start_succeeded(owner()); }

void start_released(SessionOwner& o) { o.submit(command::StartFailed{}, std::chrono::steady_clock::now()); }

bool start_succeeded(SessionOwner& o) {
  auto t = o.submit(command::StartSucceeded{}, std::chrono::steady_clock::now());
  if (t.verdict != Verdict::Applied) {
    CZ_ERROR("[SESSION_OWNER] the owner refused StartSucceeded in phase {}: this Start did not go through the owner",
             phase_name(o.phase_at(std::chrono::steady_clock::now())));
  }
  // ReissueStop is only passed on as true; sending the stop again is left to the caller.
  for (const auto& e : t.effects) {
    if (e.kind == EffectKind::ReissueStop) return true;
  }
  return false;
}

bool is_recording_or_starting(const SessionOwner& o) {
  auto word = o.phase_word();
  return capture_live(word) || start_claimed(word);
}
bool is_recording_or_starting() { return is_recording_or_starting(owner()); }

bool is_ready_for_new_recording(const SessionOwner& o, Instant now) {
  // One read of the word serves the bit tests and the decoding, so the answer cannot mix two
  // phases.
  auto word = o.phase_word();
  if (capture_live(word) || start_claimed(word)) return false;
  auto code = decode_phase(word, o.micros_since_epoch(now));
  if (code == PhaseCode::Stopping || code == PhaseCode::Settling) return false;
  return !TRANSFER_IN_PROGRESS.load() && DIARIZATION_ACTIVE.load() == 0;
}
bool is_ready_for_new_recording() { return is_ready_for_new_recording(owner(), std::chrono::steady_clock::now()); }

bool recording_blocks_destructive_ops(const SessionOwner& o, Instant now) {
  // Settling does not count as busy here, although it still blocks an update install.
  return phase_is_busy(o.phase_at(now));
}
bool recording_blocks_destructive_ops() {
  return recording_blocks_destructive_ops(owner(), std::chrono::steady_clock::now());
}

std::optional<std::string> get_active_meeting_id() { return owner().cells().active_meeting_id(); }
void mark_recently_deleted(const std::string& id) { owner().cells().mark_deleted(id); }

}  // namespace corvane::audio::session
