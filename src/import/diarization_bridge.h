// What the import and the retranscription share of their speaker-identification steps:
//
// - `DiarizationPauseBridge`: a task that turns the run's pause or cancel request into the stop flag that a
//   diarization run watches. It looks at once and then every 50 ms: the run's cancel flag sets its own cancelled
//   flag and the stop flag and ends; else the run's pause flag sets its paused flag and the stop flag and ends;
//   else a stop flag set by its owner ends it. Afterwards its two flags tell a pause from a cancel from a normal
//   end. The run stops the task once the diarization step has returned.
// - The stage forwarder: a task that turns each diarization stage report into "diarizing" progress until the
//   channel closes (decoding or finding speech 80 "Identifying speakers..."; engine g below 70: 80 +
//   round(g / 70 × 16), from 70 (capped at 100): 96 + round((g − 70) / 30 × 3) "Grouping speakers..."; aligning
//   99 "Aligning transcript..."; saving 99 "Saving speakers..."). Rounding is half away from zero in 32-bit floats.
//
// Both are tasks on the given runtime; their flags are shared atomics, safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "diarization/engine_flags.h"
#include "diarization/run_records.h"
#include "import/batch_profile.h"
#include "import/batch_stages.h"
#include "shell/channel_ends.h"
#include "shell/task_handle.h"

namespace corvane::import {

inline constexpr std::chrono::milliseconds BRIDGE_POLL{50};
inline constexpr std::size_t DIARIZATION_STAGE_CAPACITY = 8;

struct DiarizationPauseBridge {
  shell::TaskHandle task;
  std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);

  // Ends the task (at its next look at the flags); the flags keep what it saw.
  void stop() const { task.cancel(); }
};

DiarizationPauseBridge spawn_diarization_pause_bridge(shell::Runtime& runtime, const BatchRunProfile& profile,
                                                      diarization::CancelFlag stop,
                                                      std::chrono::milliseconds poll = BRIDGE_POLL);
// The bridges over IMPORT_PAUSED / IMPORT_CANCELLED and RETRANSCRIPTION_PAUSED / RETRANSCRIPTION_CANCELLED.
DiarizationPauseBridge spawn_import_diarization_bridge(shell::Runtime& runtime, diarization::CancelFlag stop);
DiarizationPauseBridge spawn_retranscription_diarization_bridge(shell::Runtime& runtime,
                                                                diarization::CancelFlag stop);

struct StageProgress {
  std::uint32_t percent = 0;
  std::string_view message;
  bool operator==(const StageProgress&) const = default;
};

// The forwarder's row for one stage; none for a stage it does not know (which ends the forwarder).
std::optional<StageProgress> diarization_stage_progress(diarization::DiarizationStage stage);

// Reports every stage of `stages` with the stage word "diarizing" until the channel closes; join the handle to
// wait for the last report.
shell::TaskHandle spawn_stage_forwarder(shell::Runtime& runtime, shell::Receiver<diarization::DiarizationStage> stages,
                                        ProgressEmitter emit);

}  // namespace corvane::import
