// The process-wide session owner and what the rest of the process reads of it. `owner()` is created on first use
// (with its sink) and lives until exit. The two shortcuts submit at now: `start_released` (StartFailed, the end
// of every start attempt) and `start_succeeded` (StartSucceeded once capture is live; true when a stop from
// meeting detection arrived during the start and must be re-issued).
//
// The predicates decode the phase word at now without a lock or an allocation; timers, the tray, the gateway
// and the job manager call them freely. The transfer and diarization flags are owned by those areas and only
// read here.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "audio/session/session_owner.h"

namespace corvane::audio::session {

// Set while a recordings transfer (or delete of all recordings, or an import) runs; its kind beside it.
extern std::atomic<bool> TRANSFER_IN_PROGRESS;
extern std::atomic<std::uint8_t> TRANSFER_KIND;
// The number of diarization runs in flight (the run command and the diarization job each add one while they
// run); read as "diarization busy" when not zero, so one run's end never clears another's.
extern std::atomic<std::uint32_t> DIARIZATION_ACTIVE;

SessionOwner& owner();

void start_released();
bool start_succeeded();
// The same on a given owner.
void start_released(SessionOwner& owner);
bool start_succeeded(SessionOwner& owner);

// Capture-live or start-claim is set.
bool is_recording_or_starting();
bool is_recording_or_starting(const SessionOwner& owner);
// No capture, no start claim, not Stopping, not Settling before its deadline, no transfer, no diarization.
bool is_ready_for_new_recording();
bool is_ready_for_new_recording(const SessionOwner& owner, Instant now);
// Starting, Recording, Stopping or Poisoned.
bool recording_blocks_destructive_ops();
bool recording_blocks_destructive_ops(const SessionOwner& owner, Instant now);

// The cells of the process-wide owner, for the gateway's event bridge and the deletion of all recordings.
std::optional<std::string> get_active_meeting_id();
void mark_recently_deleted(const std::string& id);

}  // namespace corvane::audio::session
