// The host's job operations over the real job manager: the control actions as the job system performs them, the
// diarization submissions and retries with their speaker counts and attempt kinds, the import retry's origin and
// supersession, and the refusals mapped for the routes.
#include <gtest/gtest.h>

#include "config/batch_abort_flags.h"
#include "gateway/host.h"
#include "jobs/events.h"
#include "jobs/retry.h"
#include "jobs/tests/diarization_test_support.h"
#include "util/testing/log_capture.h"

namespace corvane::gateway {
namespace {

using jobs::testing::block_on;
using jobs::testing::diarization_job;
using jobs::testing::DiarizationJobTest;
using jobs::JobKind;
using jobs::JobState;
using util::OrderedJson;

class HostJobsTest : public DiarizationJobTest {
 protected:
  void SetUp() override {
    DiarizationJobTest::SetUp();
    config::IMPORT_PAUSED = false;
    host_ = std::make_unique<RealHost>(*shell_, registry_gateway_jobs(*shell_),
                                       jobs::DiarizationJobDeps{service_->service()});
  }
  void TearDown() override {
    host_.reset();
    DiarizationJobTest::TearDown();
    config::IMPORT_PAUSED = false;
  }
  GwResult<std::optional<std::string>> control(const std::string& id, JobControlAction action) {
    return block_on(*shell_, [this, id, action] { return host_->control_job(id, action); });
  }
  std::string running(std::shared_ptr<jobs::testing::FakeJob> job) {
    const auto id = enqueue(std::move(job));
    EXPECT_TRUE(state_becomes(id, JobState::Running));
    return id;
  }
  std::shared_ptr<jobs::testing::FakeJob> import_job() {
    auto job = std::make_shared<jobs::testing::FakeJob>();
    job->kind_ = JobKind::Import;
    return job;
  }
  std::size_t count(std::string_view event) { return shell_->events_named(event).size(); }

  std::unique_ptr<RealHost> host_;
};

TEST_F(HostJobsTest, CancelRaisesTheImportFlagsOnlyForAStartedImport) {
  const auto run = running(import_job());
  const auto queued = enqueue(import_job());
  config::IMPORT_PAUSED = true;
  auto cancelled = control(queued, {JobControlAction::Kind::Cancel, {}});
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, std::nullopt);
  const auto after = snapshot(queued)->state;
  EXPECT_TRUE(after == JobState::Cancelling || after == JobState::Cancelled);
  EXPECT_EQ(count(jobs::JOB_CANCELLING), 1u);
  EXPECT_FALSE(config::IMPORT_CANCELLED);
  EXPECT_TRUE(config::IMPORT_PAUSED);

  ASSERT_TRUE(control(run, {JobControlAction::Kind::Cancel, {}}));
  EXPECT_TRUE(config::IMPORT_CANCELLED);
  EXPECT_FALSE(config::IMPORT_PAUSED);
  EXPECT_EQ(count(jobs::JOB_CANCELLING), 2u);
  EXPECT_TRUE(state_becomes(run, JobState::Cancelled));

  for (auto kind : {JobControlAction::Kind::Cancel, JobControlAction::Kind::Pause, JobControlAction::Kind::Resume}) {
    auto answered = control("no-such-job", {kind, {}});
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, std::nullopt);
  }
  EXPECT_EQ(count(jobs::JOB_CANCELLING), 2u);
}

TEST_F(HostJobsTest, APausedDiarizationKeepsTheSlotAndResumesOnlyWithoutARecording) {
  auto held = config::batch_audio_slot().acquire_batch_audio_job(config::BatchAudioJob::Import);
  ASSERT_TRUE(held);
  const auto id = running(diarization_job("m1", std::nullopt));
  ASSERT_TRUE(control(id, {JobControlAction::Kind::Pause, {}}));
  EXPECT_EQ(snapshot(id)->state, JobState::Pausing);
  auto paused = shell_->events_named(jobs::JOB_PAUSED);
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_EQ(paused[0].payload.dump(), OrderedJson({{"id", id}, {"kind", "diarization"}, {"state", "pausing"}}).dump());
  EXPECT_EQ(config::batch_audio_slot().active_job(), config::BatchAudioJob::Import);

  env_->word = config::CAPTURE_LIVE_FLAG;
  auto refused = control(id, {JobControlAction::Kind::Resume, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_response(refused.error()).message.result(), http::status::internal_server_error);
  EXPECT_EQ(refused.error().message, jobs::RESUME_WHILE_RECORDING);
  env_->word = 0;
  ASSERT_TRUE(control(id, {JobControlAction::Kind::Resume, {}}));
  EXPECT_EQ(snapshot(id)->state, JobState::Running);
  EXPECT_EQ(count(jobs::JOB_RESUMED), 1u);
}

TEST_F(HostJobsTest, SubmissionsAreAgentReruns_RetriesKeepACountOrRetryAutomatically) {
  add_meeting("m1", "Standup_2024-05-02_10-00");
  auto submitted = block_on(*shell_, [this] { return host_->submit_diarization_job("m1", 3); });
  ASSERT_TRUE(submitted) << submitted.error().message;
  const auto first = ended(*submitted);
  EXPECT_EQ(first.origin, jobs::JobOrigin::Agent);
  EXPECT_EQ(first.requested_speaker_count, 3u);

  auto again = control(*submitted, {JobControlAction::Kind::RetryDiarization, "m1"});
  ASSERT_TRUE(again && *again);
  const auto retried = ended(**again);
  EXPECT_EQ(retried.requested_speaker_count, 3u);
  EXPECT_EQ(retried.origin, jobs::JobOrigin::Desktop);
  EXPECT_EQ(snapshot(*submitted)->superseded_by, **again);

  util::testing::LogCapture logs;
  auto automatic = control("unknown", {JobControlAction::Kind::RetryDiarization, "m1"});
  ASSERT_TRUE(automatic && *automatic);
  EXPECT_EQ(ended(**automatic).requested_speaker_count, std::nullopt);
  EXPECT_EQ(logs.count_containing("jobs_retry_diarization: no preserved speaker count for m1; retrying as auto-detect"),
            1u);
  EXPECT_EQ(ends(), (std::vector<std::vector<std::string>>{{"success", "completed", "rerun"},
                                                           {"success", "completed", "rerun"},
                                                           {"success", "completed", "retry"}}));

  auto invalid = block_on(*shell_, [this] { return host_->submit_diarization_job("a.b", std::nullopt); });
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, GatewayErrorKind::BadRequest);
}

TEST_F(HostJobsTest, ARetriedImportStartsAsDesktopAndSupersedesTheOldJob) {
  auto started = std::make_shared<std::vector<std::shared_ptr<jobs::testing::FakeJob>>>();
  auto manager = manager_;
  jobs::retry_starts(*shell_)->register_import(
      [manager, started](jobs::ImportManifest manifest, jobs::JobOrigin origin,
                         jobs::DiarizationAttemptKind) -> shell::Task<util::Result<std::string>> {
        auto job = std::make_shared<jobs::testing::FakeJob>();
        job->manifest = std::move(manifest);
        job->origin = origin;
        started->push_back(job);
        co_return co_await manager->enqueue(job);
      });
  auto old_job = import_job();
  old_job->origin = jobs::JobOrigin::Agent;
  old_job->manifest = jobs::ImportManifest{"/tmp/clip.wav", "Clip", {}, {}, {}};
  const auto old_id = running(old_job);

  auto live = control(old_id, {JobControlAction::Kind::Retry, {}});
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().code, "not_terminal");

  old_job->finish->send(std::unexpected(jobs::JobError::failed("boom")));
  ASSERT_TRUE(state_becomes(old_id, JobState::Failed));
  auto retried = control(old_id, {JobControlAction::Kind::Retry, {}});
  ASSERT_TRUE(retried && *retried) << (retried ? "" : retried.error().message);
  for (auto& job : *started) track(job);
  EXPECT_EQ(snapshot(**retried)->origin, jobs::JobOrigin::Desktop);
  EXPECT_EQ(snapshot(old_id)->superseded_by, **retried);

  auto missing = control("no-such-job", {JobControlAction::Kind::Retry, {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, GatewayErrorKind::NotFound);
}

}  // namespace
}  // namespace corvane::gateway
