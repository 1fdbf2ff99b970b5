/*
 * Exposes the job manager to the interface as named commands. Three builder functions return lists
 * of command entries, each binding a command name and its argument names to a small coroutine or
 * lambda that forwards to `JobManager` or to the submit and retry functions. The code keeps no
 * state of its own: the manager arrives as a parameter on every call. The batch commands work
 * through their ids one after another and do not stop when one of them fails.
 */
#include "jobs/commands.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "jobs/manager.h"
#include "jobs/retry.h"
#include "util/log.h"

namespace corvane::jobs {

namespace {
constexpr int kArea = 18;
constexpr std::string_view kLogTarget = "corvane::jobs::commands";
constexpr std::chrono::milliseconds DEFAULT_WAIT_TIMEOUT{60000};
using Manager = std::shared_ptr<JobManager>;
using shell::CommandMode;
using util::OrderedJson;

// Stands last in every entry below, matching the functions, which all take the manager last.
// Argument descriptors and function parameters must keep the same order.
shell::StateParam<JobManager> manager_param() { return {"manager"}; }

// Builds a JSON array in the order the manager lists the jobs; no jobs gives an empty array, not
// null.
shell::Task<OrderedJson> jobs_list(Manager manager) {
  auto jobs = co_await manager->list();
  OrderedJson out = OrderedJson::array();
  for (const auto& job : jobs) out.push_back(to_json(job));
  co_return out;
}

// Like the other commands, takes its arguments by value: they then live in the coroutine's frame
// until the awaited call is done, where references could dangle.
shell::Task<void> jobs_dismiss(std::string id, Manager manager) { co_await manager->dismiss(id); }

shell::Task<void> jobs_clear_completed(Manager manager) { co_await manager->clear_completed(); }

shell::Task<void> jobs_force_remove(std::string id, Manager manager) { co_await manager->force_remove(id); }

shell::Task<void> jobs_reconcile_orphans(Manager manager) { co_await manager->reconcile_orphan_slots(); }

shell::Task<bool> jobs_has_local_whisper_active(Manager manager) { co_return co_await manager->has_local_whisper_active(); }

// `timeoutMs` as a duration: 60 s when absent; a value beyond the duration's range is its largest.
std::chrono::milliseconds timeout_of(std::optional<std::uint64_t> timeout_ms) {
  if (!timeout_ms) return DEFAULT_WAIT_TIMEOUT;
  // The cap is needed because the count is signed: a larger unsigned value would turn negative in
  // the cast. 5000 gives 5 s, and 0 stays a zero timeout, not the default.
  constexpr auto max = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*timeout_ms, max)));
}

// Drops the manager's answer on whether the pause was accepted; `jobs_pause_all_pausable` is the
// command that reports it.
shell::Task<void> jobs_pause(std::string id, Manager manager) { co_await manager->pause(id); }

shell::Task<util::Status> jobs_resume(std::string id, Manager manager) { co_return co_await manager->resume(id); }

shell::Task<void> jobs_cancel(std::string id, Manager manager) { co_await manager->cancel(id); }

shell::Task<std::vector<std::string>> jobs_pause_all_pausable(Manager manager) {
  std::vector<std::string> accepted;
  // The ids are collected once, before the first pause, so a job that becomes pausable during the
  // loop is not included.
  const std::vector<std::string> ids = co_await manager->pausable_batch_ids();
  for (const auto& id : ids) {
    if (co_await manager->pause(id)) accepted.push_back(id);
  }
  co_return accepted;
}

// Waits for each job in turn, and the timeout applies to each one: three jobs at the default 60 s
// can take up to about 180 s. The next job is not asked to pause until the wait for the one before
// has ended.
shell::Task<std::vector<std::string>> jobs_pause_all_pausable_and_wait(std::optional<std::uint64_t> timeout_ms,
                                                                       Manager manager) {
  const auto timeout = timeout_of(timeout_ms);
  std::vector<std::string> paused;
  const std::vector<std::string> ids = co_await manager->pausable_batch_ids();
  for (const auto& id : ids) {
    // Three answers are possible: an error and true both put the id on the list, while false
    // leaves it out.
    auto waited = co_await manager->pause_and_wait_parked(id, timeout);
    if (!waited) {
      CZ_WARN("pause_and_wait_parked for {} failed: {}", id, waited.error());
      paused.push_back(id);  // the pause was accepted; only the wait failed
    } else if (*waited) {
      paused.push_back(id);
    }
  }
  // Runs after all waits, and also with an empty list. The manager is given the same ids that the
  // caller gets back.
  co_await manager->set_paused_for_recording(paused);
  co_return paused;
}

// Tries every id even after a refusal, so the jobs that could be resumed are running although the
// command reports failure. Two refusals read "id1: reason; id2: reason"; an empty id list
// succeeds.
shell::Task<util::Status> jobs_resume_ids(std::vector<std::string> ids, Manager manager) {
  std::vector<std::string> refusals;
  for (const auto& id : ids) {
    if (auto resumed = co_await manager->resume(id); !resumed) refusals.push_back(fmt::format("{}: {}", id, resumed.error()));
  }
  if (refusals.empty()) co_return util::ok();
  co_return util::fail(fmt::format("{}", fmt::join(refusals, "; ")));
}

// Cancels and waits one id at a time, with the full timeout for each, so the total wait grows with
// the number of ids.
shell::Task<std::vector<std::string>> jobs_cancel_and_wait(std::vector<std::string> ids,
                                                           std::optional<std::uint64_t> timeout_ms, Manager manager) {
  const auto timeout = timeout_of(timeout_ms);
  for (const auto& id : ids) {
    if (auto done = co_await manager->cancel_and_wait_terminal(id, timeout); !done) {
      CZ_WARN("cancel_and_wait_terminal for {} failed: {}", id, done.error());
    }
  }
  // Returns the ids as they were given, including those whose wait failed, so an id in the answer
  // does not prove that its job has ended.
  co_return ids;
}

}  // namespace

// Only builds the entries; registering them is up to the caller. The command names and argument
// names such as "timeoutMs" are what callers send, so changing one here means changing those
// callers too.
std::vector<shell::CommandEntry> job_control_commands() {
  using shell::Arg;
  using shell::OptArg;
  std::vector<shell::CommandEntry> out;
  out.push_back(shell::command("jobs_pause", CommandMode::Task, kArea, jobs_pause, Arg<std::string>{"id"}, manager_param()));
  out.push_back(
      shell::command("jobs_resume", CommandMode::Task, kArea, jobs_resume, Arg<std::string>{"id"}, manager_param()));
  out.push_back(
      shell::command("jobs_cancel", CommandMode::Task, kArea, jobs_cancel, Arg<std::string>{"id"}, manager_param()));
  out.push_back(
      shell::command("jobs_pause_all_pausable", CommandMode::Task, kArea, jobs_pause_all_pausable, manager_param()));
  // An absent "timeoutMs" arrives as an empty optional, which `timeout_of` turns into the default.
  out.push_back(shell::command("jobs_pause_all_pausable_and_wait", CommandMode::Task, kArea,
                               jobs_pause_all_pausable_and_wait, OptArg<std::uint64_t>{"timeoutMs"}, manager_param()));
  out.push_back(shell::command("jobs_resume_ids", CommandMode::Task, kArea, jobs_resume_ids,
                               Arg<std::vector<std::string>>{"ids"}, manager_param()));
  out.push_back(shell::command("jobs_cancel_and_wait", CommandMode::Task, kArea, jobs_cancel_and_wait,
                               Arg<std::vector<std::string>>{"ids"}, OptArg<std::uint64_t>{"timeoutMs"},
                               manager_param()));
  return out;
}

std::vector<shell::CommandEntry> job_submission_commands(DiarizationJobDeps deps) {
  using shell::Arg;
  using shell::OptArg;
  using ShellRef = std::reference_wrapper<shell::Shell>;
  // One constant copy shared by the three diarization lambdas. Their captured pointers keep it
  // alive after this function returns, for as long as any of those entries exists.
  auto shared = std::make_shared<const DiarizationJobDeps>(std::move(deps));
  std::vector<shell::CommandEntry> out;
  out.push_back(shell::command(
      "jobs_submit_diarization", CommandMode::Task, kArea,
      [shared](std::string meeting_id, ShellRef shell, Manager manager) {
        // A first submission carries no speaker count; only the rerun command accepts one.
        return submit_diarization(shell.get(), std::move(manager), std::move(meeting_id), std::nullopt,
                                  JobOrigin::Desktop, DiarizationAttemptKind::Initial, *shared);
      },
      Arg<std::string>{"meetingId"}, shell::AppParam{}, manager_param()));
  out.push_back(shell::command(
      "jobs_submit_diarization_rerun", CommandMode::Task, kArea,
      [shared](std::string meeting_id, std::optional<std::uint64_t> count, ShellRef shell, Manager manager) {
        // An absent count is passed on as an empty optional, so a rerun without a requested number
        // of speakers is a valid call.
        return submit_diarization(shell.get(), std::move(manager), std::move(meeting_id), count, JobOrigin::Desktop,
                                  DiarizationAttemptKind::Rerun, *shared);
      },
      Arg<std::string>{"meetingId"}, OptArg<std::uint64_t>{"requestedSpeakerCount"}, shell::AppParam{},
      manager_param()));
  out.push_back(shell::command(
      "jobs_retry_diarization", CommandMode::Task, kArea,
      [shared](std::string id, std::string meeting_id, ShellRef shell, Manager manager) {
        // Takes both the id of the job and that of the meeting, unlike `jobs_retry` below, which
        // works from the job id alone.
        return retry_diarization(shell.get(), std::move(manager), std::move(id), std::move(meeting_id), *shared);
      },
      Arg<std::string>{"id"}, Arg<std::string>{"meetingId"}, shell::AppParam{}, manager_param()));
  // Captures nothing: this retry is not given the diarization dependencies.
  out.push_back(shell::command(
      "jobs_retry", CommandMode::Task, kArea,
      [](std::string id, ShellRef shell, Manager manager) {
        return retry_job(shell.get(), std::move(manager), std::move(id));
      },
      Arg<std::string>{"id"}, shell::AppParam{}, manager_param()));
  return out;
}

// These entries need only the manager, neither the shell nor the diarization dependencies.
std::vector<shell::CommandEntry> job_list_commands() {
  std::vector<shell::CommandEntry> out;
  out.push_back(shell::command("jobs_list", CommandMode::Task, kArea, jobs_list, manager_param()));
  out.push_back(shell::command("jobs_dismiss", CommandMode::Task, kArea, jobs_dismiss, shell::Arg<std::string>{"id"},
                               manager_param()));
  out.push_back(
      shell::command("jobs_clear_completed", CommandMode::Task, kArea, jobs_clear_completed, manager_param()));
  out.push_back(shell::command("jobs_force_remove", CommandMode::Task, kArea, jobs_force_remove,
                               shell::Arg<std::string>{"id"}, manager_param()));
  out.push_back(
      shell::command("jobs_reconcile_orphans", CommandMode::Task, kArea, jobs_reconcile_orphans, manager_param()));
  out.push_back(shell::command("jobs_has_local_whisper_active", CommandMode::Task, kArea,
                               jobs_has_local_whisper_active, manager_param()));
  return out;
}

}  // namespace corvane::jobs
