// Deleting a meeting reaches its running summary once the application has bound the canceller.
#include "app/summary_bindings.h"

#include <gtest/gtest.h>

#include "api/meeting_delete.h"
#include "database/database_manager.h"
#include "shell/headless/headless_shell.h"
#include "summary/summary_service.h"
#include "util/testing/temp_dir.h"

namespace corvane::app {
namespace {

TEST(SummaryBindingsTest, DeletingAMeetingCancelsItsRunningSummary) {
  util::testing::TempDir tmp{"corvane-summary-bind", util::testing::TempDir::Home::Isolate};
  shell::ShellHooks hooks;
  hooks.app_data_dir = [dir = tmp.path()] { return util::Result<std::filesystem::path>(dir); };
  auto shell = shell::HeadlessShell::build(std::move(hooks));
  ASSERT_TRUE(shell) << shell.error();
  auto manager = database::DatabaseManager::open((tmp / "corvane_meetings.sqlite").string(),
                                                 (tmp / "corvane_meetings.db").string());
  ASSERT_TRUE(manager) << manager.error().text();
  const database::Pool& pool = manager->pool();
  ASSERT_TRUE(pool.execute("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('bind-m1', 'T', "
                           "'2025-01-02T03:04:05+00:00', '2025-01-02T03:04:05+00:00')"));

  const auto run = summary::SummaryService::register_cancellation_token("bind-m1");
  unbind_summary_canceller();
  (void)api::delete_meeting((*shell)->stores(), pool, "bind-m1", false, false);
  EXPECT_FALSE(run.token.cancelled());

  bind_summary_canceller();
  (void)api::delete_meeting((*shell)->stores(), pool, "bind-m1", false, false);
  EXPECT_TRUE(run.token.cancelled());
  unbind_summary_canceller();
  summary::SummaryService::cleanup_cancellation_token("bind-m1", run.id);
  pool.close();
}

}  // namespace
}  // namespace corvane::app
