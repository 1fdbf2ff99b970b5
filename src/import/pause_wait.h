// The pause wait of a batch run (`wait_while_paused_or_cancelled`): called at the start of every stage, before
// every transcription unit and whenever a stage or a unit stopped because of a pause.
//
// Not paused: success, or the run's cancellation text when its cancel flag is set ("{Name}: cancelled between
// segments"). Paused: the run lends the batch-audio slot (`release_batch_job_for_pause`), unloads the local
// models unless a recording uses them (`snapshot_and_unload_local_engines`), sets its parked flag and looks at
// its flags every `park_poll` until the pause ends or a cancel comes. A cancel then ends the wait with the
// cancellation text, nothing reclaimed or reloaded. Otherwise the slot is reclaimed, up to `reclaim_attempts`
// tries `reclaim_interval` apart; after the last refusal the run's cancel flag is set and the wait fails with
// "Failed to reclaim batch slot after pause: {}". Then the recorded models are reloaded; a failure also sets the
// cancel flag: "Failed to reload model after pause: {}". The parked flag is cleared on every way out of a park.
//
// The run never clears its pause or cancel flag here (the job system and the starter do). Asynchronous; waits on
// the runtime's timers.
#pragma once

#include <chrono>

#include "config/batch_audio_slot.h"
#include "import/batch_profile.h"
#include "shell/runtime.h"
#include "util/result.h"

namespace corvane::import {

struct PauseTiming {
  std::chrono::milliseconds park_poll{250};
  std::chrono::milliseconds reclaim_interval{500};
  std::size_t reclaim_attempts = 240;
};

shell::Task<util::Status> wait_while_paused_or_cancelled(const BatchRunProfile& profile, config::BatchAudioSlot& slot,
                                                         PauseTiming timing = {});

}  // namespace corvane::import
