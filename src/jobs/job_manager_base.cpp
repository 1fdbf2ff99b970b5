/*
 * Gives the answers of a manager without jobs, plus the exit sequence that derived managers share:
 * shutdown reaches their jobs only through the virtual cancel_all and active_jobs.
 */
#include "jobs/job_manager_base.h"

#include <thread>

#include "util/log.h"

namespace corvane::jobs {

namespace {
constexpr std::string_view kLogTarget = "corvane::jobs::manager";
}

shell::Task<DrainOutcome> JobManagerBase::wait_for_no_cancelling_jobs(std::chrono::milliseconds) {
  co_return DrainOutcome::Drained;
}

shell::Task<PauseOutcome> JobManagerBase::pause_and_wait_parked(const std::string&, std::chrono::milliseconds) {
  co_return PauseOutcome{};
}

util::Status JobManagerBase::resume(const std::string&) { return util::ok(); }

void JobManagerBase::shutdown(const std::atomic<bool>& force_quit, const Sleeper& sleep) {
  CZ_INFO("JobManager shutdown — signalling all jobs");
  cancel_all();
  // Tested after cancel_all, so a forced quit still signals the jobs and skips only the waiting.
  if (force_quit.load(std::memory_order_seq_cst)) {
    CZ_INFO("JobManager shutdown: skipping drain (force-quit requested by user)");
    return;
  }
  // Looks before it sleeps, so an idle manager returns at once; 50 polls of 200 ms give the 10 s
  // named in the warning.
  for (int poll = 0; poll < JOB_DRAIN_POLLS; ++poll) {
    if (active_jobs() == 0) return;
    if (sleep) {
      sleep(JOB_DRAIN_INTERVAL);
    } else {
      std::this_thread::sleep_for(JOB_DRAIN_INTERVAL);
    }
  }
  CZ_WARN(
      "JobManager shutdown drain budget (10s) elapsed with active jobs still present — runtime teardown will kill "
      "remaining workers");
}

}  // namespace corvane::jobs
