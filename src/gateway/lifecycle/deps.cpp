/*
 * Serves requests from the parts handed over at gateway start, passing job questions to the job
 * manager and events to the shell.
 */
#include "gateway/lifecycle/deps.h"

namespace corvane::gateway {

// The shell is kept as a bare pointer and must outlive this object; the pool, recording control
// and jobs are kept alive by shared ownership.
RealGatewayDeps::RealGatewayDeps(shell::Shell& app, std::shared_ptr<database::Pool> pool,
                                 std::shared_ptr<RecordingControl> recording, std::shared_ptr<GatewayJobs> jobs)
    : app_(&app), pool_(std::move(pool)), recording_(std::move(recording)), jobs_(std::move(jobs)) {}

shell::Task<GwResult<bool>> RealGatewayDeps::has_live_import_for_meeting(std::string meeting_id) {
  co_return co_await jobs_->has_live_import_for_meeting(std::move(meeting_id));
}

void RealGatewayDeps::emit_summary_updated(const std::string& meeting_id) {
  util::OrderedJson payload = util::OrderedJson::object();
  payload["meetingId"] = meeting_id;
  (void)app_->emit("summary-updated", payload);
}

std::shared_ptr<Host> RealGatewayDeps::host() { return std::make_shared<RealHost>(*app_, jobs_); }

}  // namespace corvane::gateway
