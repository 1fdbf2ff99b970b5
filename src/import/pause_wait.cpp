/*
 * Runs the park as one coroutine in a fixed order: lend the slot, unload, raise the parked flag,
 * poll, reclaim, reload. Whoever sees the parked flag up can therefore count on the slot having
 * been lent and the unload finished. `profile` and `slot` are held by reference across
 * suspensions, so both must outlive the task.
 */
#include "import/pause_wait.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "util/log.h"

namespace corvane::import {
namespace {

constexpr std::string_view kLogTarget = "corvane::import::pause_wait";

util::Status cancelled(const BatchRunProfile& profile) { return util::fail(std::string(profile.cancelled)); }

}  // namespace

shell::Task<util::Status> wait_while_paused_or_cancelled(const BatchRunProfile& profile, config::BatchAudioSlot& slot,
                                                         PauseTiming timing) {
  if (!profile.is_paused()) {
    if (profile.is_cancelled()) {
      CZ_INFO("{}: cancelled between segments", profile.name);
      co_return cancelled(profile);
    }
    co_return util::ok();
  }

  slot.release_batch_job_for_pause(profile.kind);
  co_await slot.snapshot_and_unload_local_engines(profile.kind);
  profile.parked->store(true);

  while (profile.is_paused() && !profile.is_cancelled()) co_await shell::sleep_for(timing.park_poll);
  if (profile.is_cancelled()) {
    // A cancel wins even when the pause ended at the same moment; the pause flag only picks the
    // log text here.
    if (profile.is_paused()) {
      CZ_INFO("{}: cancelled while parked", profile.name);
    } else {
      CZ_INFO("{}: cancelled on resume", profile.name);
    }
    profile.parked->store(false);
    co_return cancelled(profile);
  }

  std::optional<std::string> last_refusal;
  // The count is compared after a refusal, so at least one try is made and no sleep follows the
  // last. With the defaults, 240 tries have 239 sleeps of 500 ms between them, about 119.5 s.
  for (std::size_t attempt = 1;; ++attempt) {
    auto reclaimed = slot.reclaim_batch_job_after_pause(profile.kind);
    if (reclaimed) break;
    if (attempt == 1) CZ_INFO("{} waiting to reclaim batch slot: {}", profile.name, reclaimed.error());
    last_refusal = reclaimed.error();
    if (profile.is_cancelled()) {
      CZ_INFO("{}: cancelled while reclaiming batch slot", profile.name);
      profile.parked->store(false);
      co_return cancelled(profile);
    }
    if (attempt >= timing.reclaim_attempts) {
      const std::string refusal = last_refusal.value_or("batch slot still held by another operation");
      CZ_WARN("{} could not reclaim batch slot after pause: {}", profile.name, refusal);
      profile.parked->store(false);
      profile.cancel->store(true);
      co_return util::fail(fmt::format("Failed to reclaim batch slot after pause: {}", refusal));
    }
    co_await shell::sleep_for(timing.reclaim_interval);
  }

  auto reloaded = co_await slot.resume_reload_from_snapshot(profile.kind);
  // Lowered before the result is looked at, so a failed reload leaves it clear too. Until here it
  // stays up, through reclaim and reload.
  profile.parked->store(false);
  if (!reloaded) {
    CZ_ERROR("{} resume failed to reload model: {}", profile.name, reloaded.error());
    profile.cancel->store(true);
    co_return util::fail(fmt::format("Failed to reload model after pause: {}", reloaded.error()));
  }
  co_return util::ok();
}

}  // namespace corvane::import
