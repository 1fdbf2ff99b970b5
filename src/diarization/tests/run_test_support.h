// Test support of the diarization run: engines that stand in for the real one (a canned answer, or one that waits
// at a gate until released or cancelled), and the engine result of the fixture meeting's turns. Test-only.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "diarization/tests/meeting_fixture_support.h"
#include "diarization/traits.h"
#include "diarize_core/diarization_result.h"

namespace corvane::diarization::testing {

// One segment per fixture turn (A is speaker 0, B speaker 1), two orthogonal embeddings, `total` embeddings of
// which `rejected` were refused.
inline diarize_core::DiarizationResult fixture_turns_result(std::size_t rejected = 0, std::size_t total = 10) {
  diarize_core::DiarizationResult r;
  for (const auto& turn : meeting_fixture().turns) {
    const std::size_t index = turn.speaker == "A" ? 0 : 1;
    diarize_core::DiarizedSegment s;
    s.speaker = diarize_core::speaker_name(index);
    s.start = turn.start;
    s.end = turn.end;
    s.speaker_index = index;
    r.segments.push_back(s);
  }
  r.speaker_embeddings = {{0, {1.0f, 0.0f, 0.0f}}, {1, {0.0f, 1.0f, 0.0f}}};
  r.duration = meeting_fixture().duration;
  r.speaker_count = 2;
  r.rejected_embeddings = rejected;
  r.total_embeddings = total;
  return r;
}

// Holds an engine run until released; a run whose keep-going check says no ends cancelled.
struct EngineGate {
  std::atomic<int> entered{0};
  std::atomic<bool> released{false};

  void wait_entered(int count = 1) const {
    while (entered.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
};

// An engine answering `result`; with a gate, only once the gate is released.
inline EngineBuilder canned_engine(diarize_core::DiarizationResult result,
                                   std::shared_ptr<EngineGate> gate = nullptr) {
  return [result, gate](const DiarizeCoreModelPaths&,
                        diarize_core::SegmentorConfig) -> diarize_core::DiarizeResult<EngineRun> {
    return EngineRun([result, gate](std::span<const float>, const diarize_core::ProgressCallback&,
                                    const diarize_core::KeepGoing& keep_going)
                         -> diarize_core::DiarizeResult<diarize_core::DiarizationResult> {
      if (gate) {
        gate->entered.fetch_add(1);
        while (!gate->released.load()) {
          if (!keep_going()) return std::unexpected(diarize_core::DiarizeError::cancelled());
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }
      return result;
    });
  };
}

}  // namespace corvane::diarization::testing
