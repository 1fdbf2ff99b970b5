// SEALED_STAGED_DIARIZATION: the recordings sealed at stop whose precompute waits for the meeting's diarization
// run, keyed by meeting folder (compared after lexical normalisation, a trailing separator ignored).
//
// At most SEALED_CAPACITY entries: each holds a whole engine, so a seal beyond that drops the oldest entry,
// aborts its worker and warns ("[diarization-staging] sealed registry full; dropping oldest staged meeting {}
// -> cold-batch on next run"); that meeting is then diarized cold. Sealing a folder again replaces its entry
// (the replaced worker is aborted).
//
// The registry's mutex is held only to insert or remove; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include "diarization/live_precompute/precompute_worker.h"

namespace corvane::diarization::live_precompute {

inline constexpr std::size_t SEALED_CAPACITY = 4;

struct PendingStagedDiarization {
  std::shared_ptr<PrecomputeWorker> worker;
  std::shared_ptr<StagingCounters> counters;
};

void register_sealed(const std::filesystem::path& meeting_folder, PendingStagedDiarization entry);
// Removes and answers the folder's entry.
std::optional<PendingStagedDiarization> take_sealed(const std::filesystem::path& meeting_folder);
// Removes the folder's entry and aborts its worker; whether there was one.
bool discard_staged_diarization_result(const std::filesystem::path& meeting_folder);
// `meeting_folder_path` taken under `recordings_root` when relative; as discard_staged_diarization_result.
bool discard_staged_diarization_result_for_folder(const std::filesystem::path& recordings_root,
                                                  const std::filesystem::path& meeting_folder_path);
std::size_t sealed_count();

}  // namespace corvane::diarization::live_precompute
