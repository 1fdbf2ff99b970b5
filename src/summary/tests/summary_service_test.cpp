/*
 * Checks what the service writes and reports when a summary run fails, and how runs are registered
 * and cancelled. A failure test opens a process row for an attempt, registers a run for the
 * meeting and reports a failure with both ids; then it looks at the row, the shell events and the
 * tracked analytics events. The failure takes effect while both the registration and the attempt
 * are current. Registrations are reached through static calls and outlive a fixture, so each test
 * has a meeting id of its own.
 */
#include "summary/summary_service.h"

#include <gtest/gtest.h>

#include <mutex>

#include "database/summary_processes_repository.h"
#include "database/tests/db_test_support.h"
#include "finalize/analytics_events.h"
#include "shell/headless/headless_shell.h"

namespace corvane::summary {
namespace {

using database::SummaryProcessesRepository;

struct TrackedEvent {
  std::string name;
  finalize::EventProperties properties;
};

// Joins the database fixture with a headless shell that keeps its events and an analytics sink
// that writes into tracked_, so a test sees all three effects of one failure.
class FailureWriteTest : public database::db_testing::DatabaseFixture {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    auto built = shell::HeadlessShell::build({});
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
    // The exchange hands back the sink that was there before. The new one captures this fixture,
    // so it must not stay installed once the fixture is gone.
    saved_sink_ = finalize::exchange_event_sink([this](const std::string& name, const finalize::EventProperties& p) {
      std::lock_guard lock(mutex_);
      tracked_.push_back({name, p});
    });
  }
  // Undoes SetUp in reverse: first the sink that points into this object, then the shell, then the
  // database.
  void TearDown() override {
    finalize::exchange_event_sink(saved_sink_);
    shell_.reset();
    DatabaseFixture::TearDown();
  }

  // Opens a row for the attempt, or resets the one that is there, and commits it. A second call
  // with another attempt id makes the first attempt stale. The connection goes back to the pool
  // when the helper returns. A failed ASSERT leaves this helper but not the test that called it.
  void start(const std::string& meeting, const std::string& attempt) {
    auto conn = pool_.acquire();
    ASSERT_TRUE(conn);
    auto tx = database::Transaction::begin(**conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(SummaryProcessesRepository::create_or_reset_process_tx(*tx, meeting, attempt));
    ASSERT_TRUE(tx->commit());
  }
  // The error text, provider, model and reason are fixed, and the tests below expect these values;
  // just the ids that decide whether the run is current vary.
  void fail(const std::string& meeting, const std::string& attempt, std::uint64_t registration) {
    SummaryService::update_process_failed_if_active(
        *shell_, pool_, FailedRun{meeting, attempt, "provider down", "openai", "gpt-4o", "provider_5xx", registration});
  }
  database::SummaryProcess row(const std::string& meeting) {
    auto r = SummaryProcessesRepository::get_summary_data(pool_, meeting);
    EXPECT_TRUE(r && r->has_value());
    // Falls back to an empty row, so that a missing one shows as failed comparisons and not as a
    // read through an empty optional.
    return r && *r ? **r : database::SummaryProcess{};
  }
  std::vector<std::string> tracked_names() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& t : tracked_) names.push_back(t.name);
    return names;
  }

  std::unique_ptr<shell::HeadlessShell> shell_;
  finalize::EventSink saved_sink_;
  std::mutex mutex_;
  std::vector<TrackedEvent> tracked_;
};

TEST_F(FailureWriteTest, AFirstSummaryFails) {
  add_meeting("fw-first");
  start("fw-first", "A");
  const auto run = SummaryService::register_cancellation_token("fw-first");
  fail("fw-first", "A", run.id);

  const auto r = row("fw-first");
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.error, "provider down");
  EXPECT_FALSE(r.regeneration_failed);
  const auto events = shell_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "summary-failed");
  // The payload carries the reason code; the error text is found in the row.
  EXPECT_EQ(util::to_compact(events[0].payload), R"({"meetingId":"fw-first","failureReason":"provider_5xx"})");
  EXPECT_EQ(tracked_names(), (std::vector<std::string>{"summary_failed", "summary_generation_result"}));
  {
    // The braces keep this lock short. tracked_names() takes the same mutex, which is not
    // recursive, so calling it in here would deadlock.
    std::lock_guard lock(mutex_);
    EXPECT_EQ(tracked_[0].properties.at("model_provider"), "openai");
    EXPECT_EQ(tracked_[0].properties.at("model_name"), "gpt-4o");
    EXPECT_EQ(tracked_[0].properties.at("failure_reason"), "provider_5xx");
    EXPECT_TRUE(tracked_[0].properties.at("timestamp").ends_with("+00:00"));
    // Compared as a whole: the second event has the outcome and the provider, without the model
    // name or the reason.
    EXPECT_EQ(tracked_[1].properties, (finalize::EventProperties{{"outcome", "failed"}, {"model_provider", "openai"}}));
  }
  SummaryService::cleanup_cancellation_token("fw-first", run.id);
}

TEST_F(FailureWriteTest, AFailedRegenerationRestoresThePreviousSummary) {
  add_meeting("fw-regen");
  start("fw-regen", "A");
  ASSERT_TRUE(SummaryProcessesRepository::update_process_completed(pool_, "fw-regen", "A",
                                                                   util::Json{{"markdown", "before"}}, 1, 1.0));
  // The reset for attempt B keeps the result of A in the row, and that is what the failure goes
  // back to.
  start("fw-regen", "B");
  const auto run = SummaryService::register_cancellation_token("fw-regen");
  fail("fw-regen", "B", run.id);

  const auto r = row("fw-regen");
  EXPECT_EQ(r.status, "completed");
  EXPECT_TRUE(r.regeneration_failed);
  EXPECT_EQ(r.result, R"({"markdown":"before"})");
  const auto events = shell_->events();
  ASSERT_EQ(events.size(), 1u);
  // The event follows the restored row, so it is a completed one; the regenerationFailed flag sets
  // it apart from a real success.
  EXPECT_EQ(events[0].event, "summary-completed");
  EXPECT_EQ(util::to_compact(events[0].payload), R"({"meetingId":"fw-regen","regenerationFailed":true})");
  // Still counted as a failed summary.
  EXPECT_EQ(tracked_names(), (std::vector<std::string>{"summary_failed", "summary_generation_result"}));
  SummaryService::cleanup_cancellation_token("fw-regen", run.id);
}

TEST_F(FailureWriteTest, ASupersededRunLeavesNoTrace) {
  add_meeting("fw-super");
  start("fw-super", "A");
  // A newer registration for the meeting.
  const auto older = SummaryService::register_cancellation_token("fw-super");
  const auto newer = SummaryService::register_cancellation_token("fw-super");
  // Attempt A is still current in the database here, so it is the outdated registration that stops
  // the write.
  fail("fw-super", "A", older.id);
  // A newer attempt at the database.
  start("fw-super", "B");
  // Now it is the other way round: the registration is the current one, but the row belongs to
  // attempt B.
  fail("fw-super", "A", newer.id);

  // This is the row of attempt B as start() left it.
  EXPECT_EQ(row("fw-super").status, "PENDING");
  EXPECT_TRUE(shell_->events().empty());
  EXPECT_TRUE(tracked_names().empty());
  SummaryService::cleanup_cancellation_token("fw-super", newer.id);
}

TEST_F(FailureWriteTest, ADatabaseErrorStillReportsTheFailure) {
  // With the table gone the write ends in an error, which is not the same as finding the run
  // superseded: that stays silent, this is still reported.
  exec("DROP TABLE summary_processes");
  fail("fw-broken", "A", SummaryService::register_cancellation_token("fw-broken").id);
  const auto events = shell_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "summary-failed");
  EXPECT_EQ(tracked_names(), (std::vector<std::string>{"summary_failed", "summary_generation_result"}));
}

TEST(SummaryServiceRegistry, CancelAndGeneratingGoThroughTheProcessRegistry) {
  EXPECT_FALSE(SummaryService::cancel_summary("svc-m"));
  const auto run = SummaryService::register_cancellation_token("svc-m");
  EXPECT_TRUE(SummaryService::is_summary_generating("svc-m"));
  EXPECT_TRUE(SummaryService::cancel_summary("svc-m"));
  EXPECT_TRUE(run.token.cancelled());
  // Cancelling marks the token and leaves the registration in place. It ends with the cleanup,
  // which is given the run's own id.
  EXPECT_TRUE(SummaryService::is_still_active_registration("svc-m", run.id));
  SummaryService::cleanup_cancellation_token("svc-m", run.id);
  EXPECT_FALSE(SummaryService::is_summary_generating("svc-m"));
}

}  // namespace
}  // namespace corvane::summary
