#include "jobs/commands.h"

#include <memory>
#include <string>

#include "jobs/manager.h"

namespace corvane::jobs {

namespace {
constexpr int kArea = 18;
using Manager = std::shared_ptr<JobManager>;
using shell::CommandMode;
using util::OrderedJson;

shell::StateParam<JobManager> manager_param() { return {"manager"}; }

shell::Task<OrderedJson> jobs_list(Manager manager) {
  auto jobs = co_await manager->list();
  OrderedJson out = OrderedJson::array();
  for (const auto& job : jobs) out.push_back(to_json(job));
  co_return out;
}

shell::Task<void> jobs_dismiss(std::string id, Manager manager) { co_await manager->dismiss(id); }

shell::Task<void> jobs_clear_completed(Manager manager) { co_await manager->clear_completed(); }

shell::Task<void> jobs_force_remove(std::string id, Manager manager) { co_await manager->force_remove(id); }

shell::Task<void> jobs_reconcile_orphans(Manager manager) { co_await manager->reconcile_orphan_slots(); }

shell::Task<bool> jobs_has_local_whisper_active(Manager manager) { co_return co_await manager->has_local_whisper_active(); }

}  // namespace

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
