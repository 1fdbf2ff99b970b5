/*
 * Runs two small tasks beside a speaker-identification run. The bridge polls the batch profile's
 * flags and passes a request on to the stop flag, leaving the reason in flags it shares with the
 * returned handle. The forwarder drains the stage channel into the run's progress emitter, mapping
 * stages to percentages from 80 to 99.
 */
#include "import/diarization_bridge.h"

#include <algorithm>
#include <cmath>

namespace corvane::import {
namespace {

// Works once: after passing on a pause it ends, so a resumed run needs a new bridge. Cancel is
// looked at before pause, so with both set only the cancelled flag goes up.
shell::Task<void> bridge_loop(const BatchRunProfile* profile, diarization::CancelFlag stop,
                              std::shared_ptr<std::atomic<bool>> paused, std::shared_ptr<std::atomic<bool>> cancelled,
                              std::chrono::milliseconds poll, shell::CancelToken token) {
  for (;;) {
    if (profile->is_cancelled()) {
      // Stored before the stop flag, so code that sees the stop can already read the reason.
      cancelled->store(true);
      if (stop) stop->store(true);
      co_return;
    }
    if (profile->is_paused()) {
      paused->store(true);
      if (stop) stop->store(true);
      co_return;
    }
    if (diarization::cancel_requested(stop)) co_return;
    co_await shell::sleep_for(token, poll);
  }
}

shell::Task<void> forward_stages(shell::Receiver<diarization::DiarizationStage> stages, ProgressEmitter emit) {
  while (auto stage = co_await stages.receive()) {
    auto row = diarization_stage_progress(*stage);
    if (!row) co_return;
    if (emit) emit("diarizing", row->percent, std::string(row->message));
  }
}

}  // namespace

DiarizationPauseBridge spawn_diarization_pause_bridge(shell::Runtime& runtime, const BatchRunProfile& profile,
                                                      diarization::CancelFlag stop, std::chrono::milliseconds poll) {
  DiarizationPauseBridge bridge;
  // The task keeps this address, so the profile must outlive it. The flags are shared pointers and
  // stay readable whichever side ends first.
  const BatchRunProfile* watched = &profile;
  auto paused = bridge.paused;
  auto cancelled = bridge.cancelled;
  bridge.task = shell::spawn_joinable(runtime, [watched, stop, paused, cancelled, poll](shell::CancelToken token) {
    return bridge_loop(watched, stop, paused, cancelled, poll, std::move(token));
  });
  return bridge;
}

DiarizationPauseBridge spawn_import_diarization_bridge(shell::Runtime& runtime, diarization::CancelFlag stop) {
  return spawn_diarization_pause_bridge(runtime, import_profile(), std::move(stop));
}

DiarizationPauseBridge spawn_retranscription_diarization_bridge(shell::Runtime& runtime,
                                                                diarization::CancelFlag stop) {
  return spawn_diarization_pause_bridge(runtime, retranscription_profile(), std::move(stop));
}

std::optional<StageProgress> diarization_stage_progress(diarization::DiarizationStage stage) {
  using Kind = diarization::DiarizationStage::Kind;
  switch (stage.kind) {
    case Kind::Decode:
    case Kind::Segment:
      return StageProgress{80, "Identifying speakers..."};
    case Kind::Align:
      return StageProgress{99, "Aligning transcript..."};
    case Kind::Persist:
      return StageProgress{99, "Saving speakers..."};
    case Kind::Engine: {
      // The cap keeps the result at 99 or below. The two ranges meet at 96: 69 gives 80 +
      // round(15.77) = 96 and 70 gives 96 + 0. Likewise 35 gives 88, and 85 gives 96 + round(1.5)
      // = 98.
      const float g = static_cast<float>(std::min<std::uint32_t>(stage.percent, 100));
      if (g < 70.0f) return StageProgress{80 + static_cast<std::uint32_t>(std::round(g / 70.0f * 16.0f)),
                                          "Identifying speakers..."};
      return StageProgress{96 + static_cast<std::uint32_t>(std::round((g - 70.0f) / 30.0f * 3.0f)),
                           "Grouping speakers..."};
    }
  }
  return std::nullopt;
}

shell::TaskHandle spawn_stage_forwarder(shell::Runtime& runtime, shell::Receiver<diarization::DiarizationStage> stages,
                                        ProgressEmitter emit) {
  // A non-mutable lambda sees its captures as const; the pointer still lets it move the receiver
  // out. That move leaves nothing for a second call, so the callable serves one run.
  auto shared = std::make_shared<shell::Receiver<diarization::DiarizationStage>>(std::move(stages));
  return shell::spawn_joinable(runtime, [shared, emit](shell::CancelToken) {
    return forward_stages(std::move(*shared), emit);
  });
}

}  // namespace corvane::import
