// How a batch job (an import or a retranscription) is launched once the job system gives it its turn, shared by
// both starters.
//
// `make_batch_starter` builds the job's starter. It takes the run's in-progress flag by compare-and-set,
// retrying every `retry_interval` up to `flag_limit` (the held-flag text of the plan; a recordings transfer gives
// the flag back at once with "A recordings transfer is in progress. Try again once it finishes."), then the
// batch-audio slot of the profile's kind (its own limit; its refusal, the flag released), clears the run's cancel
// and pause requests and launches two tasks:
// - the reporter runs the caller's body (which runs the work, unloads the engine and sends the outcome event);
//   it owns the slot guard and the flag hold, given up when its task ends in any way, the slot first;
// - the crash guard waits for it; a body that threw sends the plan's crash text, one that was aborted its
//   termination text, both through the caller's error sink, after the pause and parked flags are cleared.
// The starter does not wait for the work. Any thread; the waits run on the shell's runtime timers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/batch_audio_slot.h"
#include "import/batch_profile.h"
#include "jobs/job.h"
#include "shell/shell.h"
#include "shell/task_handle.h"
#include "util/json.h"

namespace corvane::import {

inline constexpr std::string_view TRANSFER_RUNNING = "A recordings transfer is in progress. Try again once it finishes.";
inline constexpr std::string_view JOB_PROGRESS_EVENT = "job-progress";

// The waits of a launch; the defaults are the program's.
struct LaunchLimits {
  config::BatchAudioSlot* slot = nullptr;  // none: the process's slot
  std::chrono::milliseconds retry_interval{100};
  std::chrono::milliseconds flag_limit{30'000};
  std::chrono::milliseconds slot_limit{30'000};

  config::BatchAudioSlot& batch_slot() const { return slot ? *slot : config::batch_audio_slot(); }
};

// What differs between the two launches besides the run's profile.
struct BatchLaunchPlan {
  const BatchRunProfile* profile = nullptr;
  std::atomic<bool>* in_progress = nullptr;
  std::string_view flag_held;   // "Import already in progress"
  std::string_view crashed;     // the crash guard's text for a body that threw
  std::string_view terminated;  // and for one that was aborted
};

// The reporter's work: the job id (none outside a job) and the slot whose engine it unloads.
using ReportBody = std::function<shell::Task<void>(std::optional<std::string> job_id, config::BatchAudioSlot& slot)>;
using ErrorSink = std::function<void(std::string_view error)>;

jobs::Starter make_batch_starter(shell::Shell& shell, BatchLaunchPlan plan, LaunchLimits limits, ReportBody body,
                                 ErrorSink crash_error,
                                 std::function<void(shell::TaskHandle reporter, shell::TaskHandle guard)> launched = {});

// Stores false into the profile's pause and parked flags.
void clear_pause_flags(const BatchRunProfile& profile);

// True when the session owner seen by `slot` is finishing saving a recording (phase Stopping).
bool recording_is_finishing(config::BatchAudioSlot& slot);

// One "job-progress" {id, message, progress (float), stage}; a failed emission is ignored.
void emit_job_progress(shell::Shell& shell, std::string_view job_id, std::string_view stage, std::uint32_t percent,
                       std::string_view message);

}  // namespace corvane::import
