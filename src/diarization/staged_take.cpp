/*
 * Holds one process-wide callable behind a mutex: the exchange swaps it and hands back the
 * previous one, and the take runs whichever is installed or answers an empty optional.
 */
#include "diarization/staged_take.h"

#include <memory>
#include <mutex>
#include <utility>

namespace corvane::diarization {
namespace {

std::mutex& take_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const StagedTake>& installed() {
  static std::shared_ptr<const StagedTake> take;
  return take;
}

}  // namespace

StagedTake exchange_staged_take(StagedTake take) {
  auto next = take ? std::make_shared<const StagedTake>(std::move(take)) : nullptr;
  std::lock_guard lock(take_mutex());
  auto previous = std::exchange(installed(), std::move(next));
  return previous ? *previous : StagedTake{};
}

StagedTakeResult take_staged_diarization_result(const std::filesystem::path& meeting_folder,
                                                const CancelFlag& cancel) {
  std::shared_ptr<const StagedTake> take;
  {
    // Only the pointer is copied under the lock. The callable runs after release, so it can itself
    // exchange the take without deadlock, and the shared pointer keeps it alive if it is replaced
    // meanwhile.
    std::lock_guard lock(take_mutex());
    take = installed();
  }
  if (!take) return std::optional<diarize_core::DiarizationResult>{};
  return (*take)(meeting_folder, cancel);
}

}  // namespace corvane::diarization
