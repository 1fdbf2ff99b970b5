// The diarization submission and the four commands over it and over the retries, as the page calls them: the
// meeting id check, the re-run conflict, the folder lookup, the retry of a diarization and the ordered checks of
// jobs_retry with a recording stand-in for the import and retranscription starts.
#include "jobs/diarization_submission.h"

#include <gtest/gtest.h>

#include "jobs/commands.h"
#include "jobs/retry.h"
#include "jobs/tests/diarization_test_support.h"
#include "shell/dispatcher.h"
#include "util/testing/log_capture.h"

namespace corvane::jobs {
namespace {

using namespace testing;
using util::OrderedJson;

// Calls the submission directly and through the command dispatcher, and checks the answers, the
// jobs they leave behind and the requests that reach the service. DiarizationSubmissionTest builds
// a command table over the scripted service; call() sends one invoke and turns its answer into
// plain text, so a job id can go straight into ended(). JobRetryTest adds recording starts for
// imports and retranscriptions, which enqueue FakeJobs that run until a test finishes or cancels
// them. A live job changes what later calls answer, so most tests wait for one job's end before
// submitting the next.
constexpr std::string_view kFolder = "Standup_2024-05-02_10-00";

class DiarizationSubmissionTest : public DiarizationJobTest {
 protected:
  // The base comes first because the commands are built over its service_ and dispatched on its
  // shell_. The dispatcher is made once the table holds all its entries.
  void SetUp() override {
    DiarizationJobTest::SetUp();
    table_ = std::make_shared<shell::CommandTable>();
    for (auto& entry : job_submission_commands(DiarizationJobDeps{service_->service()})) {
      ASSERT_TRUE(table_->add(std::move(entry)));
    }
    dispatcher_.emplace(table_);
  }
  // The compact answer, or "error: " and the refusal's text.
  std::string call(const std::string& name, OrderedJson args) {
    // The responder may fire on another thread, so the answer comes back through a promise.
    // Capturing it by reference works because the method stays in future.get() until the answer
    // has been set.
    std::promise<shell::InvokeOutcome> answered;
    auto future = answered.get_future();
    shell::Invoke invoke{name, std::move(args), shell::HeadlessShell::own_page(),
                         shell::Responder([&answered](shell::InvokeOutcome o) { answered.set_value(std::move(o)); })};
    EXPECT_TRUE(dispatcher_->dispatch(*shell_, std::move(invoke)));
    auto outcome = future.get();
    // A refusal is normally a JSON string and is used without its quotes; an error of another
    // shape is dumped as JSON so that a failing comparison still shows it.
    if (!outcome) return "error: " + (outcome.error().is_string() ? outcome.error().get<std::string>() : outcome.error().dump());
    // Successful answers are also checked against the command's answer schema where one exists, so
    // each test that uses call() covers the wire format as well.
    if (util::testing::has_answer_schema(name)) EXPECT_ANSWER_MATCHES_SCHEMA(name, *outcome);
    // A string answer is returned bare, which is what lets a job id be passed on to ended() or
    // snapshot(); other values become compact JSON.
    return outcome->is_string() ? outcome->get<std::string>() : util::to_compact(*outcome);
  }
  std::string error_of(const util::Result<std::string>& r) { return r ? "ok" : r.error(); }

  std::shared_ptr<shell::CommandTable> table_;
  std::optional<shell::Dispatcher> dispatcher_;
};

TEST_F(DiarizationSubmissionTest, MeetingIdsOfUpTo64SafeBytesPass) {
  // 60 letters plus the 4 bytes of "Z9-_" make exactly 64, the longest id accepted, and cover
  // upper case, a digit, a hyphen and an underscore.
  const std::string longest = std::string(60, 'a') + "Z9-_";
  add_meeting(longest, std::string(kFolder));
  EXPECT_TRUE(submit(longest, std::nullopt, DiarizationAttemptKind::Initial));
  // One id per rule: 65 bytes is one too long, a space and a dot are outside the allowed set, the
  // two-byte UTF-8 letter shows that only ASCII passes, and the empty id is refused as well.
  for (const std::string bad : {std::string(65, 'a'), std::string("a b"), std::string("a.b"), std::string("\xc3\xa9"),
                                std::string()}) {
    EXPECT_EQ(error_of(submit(bad, std::nullopt, DiarizationAttemptKind::Initial)), "invalid meetingId") << bad;
  }
}

TEST_F(DiarizationSubmissionTest, FolderLookupAnswersAndTheFolderIsMadeAbsolute) {
  add_meeting("rel", std::string(kFolder));
  add_meeting("abs", "/srv/meetings/Other_2024-05-02_10-00");
  add_meeting("none", std::nullopt);
  // Written by hand because add_meeting can store only text or NULL. A blob in folder_path makes
  // the lookup itself fail, which must give a different answer from a missing folder.
  exec("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('blob', 't', "
       "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00', X'00')");
  // An unknown meeting and a meeting whose folder is NULL get the same text, so the user sees one
  // message for both.
  EXPECT_EQ(error_of(submit("missing", std::nullopt, DiarizationAttemptKind::Initial)),
            "Recording folder missing for this meeting");
  EXPECT_EQ(error_of(submit("none", std::nullopt, DiarizationAttemptKind::Initial)),
            "Recording folder missing for this meeting");
  util::testing::LogCapture logs;
  EXPECT_EQ(error_of(submit("blob", std::nullopt, DiarizationAttemptKind::Initial)),
            "Couldn't load this meeting's recording. Please try again.");
  // Only the failed lookup leaves a warning; its detail goes to the log while the caller gets a
  // general text.
  const auto warnings = logs.messages(util::LogLevel::Warn, "corvane::jobs::commands");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("jobs_submit_diarization: folder lookup failed for blob: ")) << warnings[0];
  EXPECT_TRUE(list().empty()) << "a refusal enqueues nothing";

  // Each job is waited for before the next is submitted, so the recorded calls have a fixed order.
  ended(*submit("rel", std::nullopt, DiarizationAttemptKind::Initial));
  ended(*submit("abs", std::nullopt, DiarizationAttemptKind::Initial));
  const auto calls = service_->calls();
  ASSERT_EQ(calls.size(), 2u);
  // The relative folder is joined to the recordings root and the absolute one is passed on
  // unchanged. The /srv path need not exist, since the scripted service only records it.
  EXPECT_EQ(calls[0].meeting_folder, root_ / kFolder);
  EXPECT_EQ(calls[1].meeting_folder, std::filesystem::path("/srv/meetings/Other_2024-05-02_10-00"));
}

TEST_F(DiarizationSubmissionTest, ALiveJobIsReusedAndOnlyAConflictingRerunIsRefused) {
  // The hold keeps the first job live through all the submissions below, since a finished job
  // could not be reused.
  service_->hold = true;
  add_meeting("m1", std::string(kFolder));
  const auto first = submit("m1", std::nullopt, DiarizationAttemptKind::Initial);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*submit("m1", std::nullopt, DiarizationAttemptKind::Initial), *first);
  EXPECT_EQ(*submit("m1", 2, DiarizationAttemptKind::Retry), *first) << "only a rerun checks the count";
  // The live job was submitted without a count. A rerun asking for 3 conflicts with that and is
  // refused, while the rerun without a count below matches and gets the live job's id.
  EXPECT_EQ(error_of(submit("m1", 3, DiarizationAttemptKind::Rerun)),
            "A diarization is already running for this meeting. Cancel it first.");
  EXPECT_EQ(*submit("m1", std::nullopt, DiarizationAttemptKind::Rerun), *first);
  // Four submissions after the first added nothing to the list.
  EXPECT_EQ(list().size(), 1u);
}

TEST_F(DiarizationSubmissionTest, SubmitAndRerunCommandsAnswerTheJobId) {
  add_meeting("m1", std::string(kFolder));
  const auto id = call("jobs_submit_diarization", {{"meetingId", "m1"}});
  // A live job would be handed back instead of a new one, so the end is awaited before each rerun.
  const auto first = ended(id);
  EXPECT_EQ(first.state, JobState::Succeeded) << first.error.value_or("");
  // An explicit null means the same as no count: the job's snapshot carries no requested number.
  const auto rerun = call("jobs_submit_diarization_rerun", {{"meetingId", "m1"}, {"requestedSpeakerCount", nullptr}});
  EXPECT_EQ(ended(rerun).requested_speaker_count, std::nullopt);
  const auto three = call("jobs_submit_diarization_rerun", {{"meetingId", "m1"}, {"requestedSpeakerCount", 3}});
  EXPECT_EQ(ended(three).requested_speaker_count, 3u);
  // A refused id never becomes a job, which is why the analytics list below has three ends and not
  // four.
  EXPECT_EQ(call("jobs_submit_diarization", {{"meetingId", "a.b"}}), "error: invalid meetingId");
  EXPECT_EQ(ends(), (std::vector<std::vector<std::string>>{{"success", "completed", "initial"},
                                                           {"success", "completed", "rerun"},
                                                           {"success", "completed", "rerun"}}));
}

TEST_F(DiarizationSubmissionTest, RetryDiarizationKeepsACountAsARerunAndOtherwiseRetriesAutomatically) {
  add_meeting("m1", std::string(kFolder));
  const auto asked_three = *submit("m1", 3, DiarizationAttemptKind::Initial);
  ended(asked_three);
  // The count of 3 is taken from the old job's snapshot, since the command's arguments carry only
  // the ids. With a count to keep, the attempt is recorded as "rerun", and the old job then names
  // its successor.
  const auto again = call("jobs_retry_diarization", {{"id", asked_three}, {"meetingId", "m1"}});
  const auto retried = ended(again);
  EXPECT_EQ(retried.requested_speaker_count, 3u);
  EXPECT_EQ(snapshot(asked_three)->superseded_by, again);

  util::testing::LogCapture logs;
  // No snapshot exists for this id, so there is no count to keep. The run goes ahead with
  // automatic detection, is recorded as "retry", and says so in the log.
  const auto automatic = call("jobs_retry_diarization", {{"id", "unknown"}, {"meetingId", "m1"}});
  EXPECT_EQ(ended(automatic).requested_speaker_count, std::nullopt);
  EXPECT_EQ(logs.messages(util::LogLevel::Info, "corvane::jobs::commands"),
            (std::vector<std::string>{"jobs_retry_diarization: no preserved speaker count for m1; retrying as auto-detect"}));
  EXPECT_EQ(ends(), (std::vector<std::vector<std::string>>{{"success", "completed", "initial"},
                                                           {"success", "completed", "rerun"},
                                                           {"success", "completed", "retry"}}));

  // Any live job refuses, and nothing is submitted.
  enqueue(std::make_shared<FakeJob>());
  EXPECT_EQ(call("jobs_retry_diarization", {{"id", asked_three}, {"meetingId", "m1"}}),
            "error: Another background job is currently running or paused. Finish or cancel it before retrying.");
  // Still the three earlier runs: the refusal came before anything reached the service.
  EXPECT_EQ(service_->calls().size(), 3u);
}

// The import and retranscription starts as a retry reaches them: each call is recorded and enqueues a job.
struct RecordedStarts {
  // The starts write these lists from coroutines. Tests read them without the lock, after the
  // retry has answered, when the recording for that call is already done.
  std::mutex mutex;
  std::vector<std::tuple<ImportManifest, JobOrigin, DiarizationAttemptKind>> imports;
  std::vector<std::tuple<RetranscriptionManifest, bool, DiarizationAttemptKind>> retranscriptions;
  // Kept so that TearDown can hand the jobs to the base fixture; the starts enqueue them without
  // going through its helper.
  std::vector<std::shared_ptr<FakeJob>> jobs;
};

class JobRetryTest : public DiarizationSubmissionTest {
 protected:
  // Not called from SetUp, so that a test can leave the kinds without a start. The lambdas outlive
  // this method in the registry, so they hold shared pointers to the manager and the records and
  // not `this`.
  void register_starts() {
    auto starts = retry_starts(*shell_);
    auto manager = manager_;
    auto recorded = recorded_;
    starts->register_import([manager, recorded](ImportManifest m, JobOrigin origin, DiarizationAttemptKind attempt)
                                -> shell::Task<util::Result<std::string>> {
      auto job = std::make_shared<FakeJob>();
      {
        // The block ends the lock before the co_await below, so the mutex is not held while the
        // coroutine is suspended.
        std::lock_guard lock(recorded->mutex);
        // The manifest is copied into the job first, because the next line moves it into the
        // record.
        job->manifest = m;
        recorded->imports.emplace_back(std::move(m), origin, attempt);
        recorded->jobs.push_back(job);
      }
      co_return co_await manager->enqueue(job);
    });
    starts->register_retranscription(
        [manager, recorded](RetranscriptionManifest m, bool force,
                            DiarizationAttemptKind attempt) -> shell::Task<util::Result<std::string>> {
          auto job = std::make_shared<FakeJob>();
          {
            std::lock_guard lock(recorded->mutex);
            recorded->retranscriptions.emplace_back(std::move(m), force, attempt);
            recorded->jobs.push_back(job);
          }
          co_return co_await manager->enqueue(job);
        });
  }
  void TearDown() override {
    // The base teardown has to know these jobs before it runs.
    for (auto& job : recorded_->jobs) track(job);
    DiarizationSubmissionTest::TearDown();
  }
  // A job that ended in `state`, with `manifest`.
  std::string ended_job(JobState state, std::optional<JobRetryManifest> manifest, JobKind kind = JobKind::Import,
                        JobOrigin origin = JobOrigin::Desktop) {
    auto job = std::make_shared<FakeJob>();
    job->kind_ = kind;
    job->manifest = std::move(manifest);
    job->origin = origin;
    const auto id = enqueue(job);
    // The job must be running before it is told how to end, so that the end comes from its run and
    // not from the queue.
    EXPECT_TRUE(state_becomes(id, JobState::Running));
    if (state == JobState::Succeeded) {
      job->finish->send(JobOutcome(ImportResult{"m-1", 1}));
    } else if (state == JobState::Failed) {
      job->finish->send(std::unexpected(JobError::failed("boom")));
    } else {
      // Every state other than Succeeded and Failed takes this branch, so Cancelled is the only
      // other value that makes sense here; anything else would fail the wait below.
      block_on(*shell_, [this, id] { return manager_->cancel(id); });
    }
    EXPECT_TRUE(state_becomes(id, state));
    return id;
  }
  std::string retry(const std::string& id) { return call("jobs_retry", {{"id", id}}); }

  std::shared_ptr<RecordedStarts> recorded_ = std::make_shared<RecordedStarts>();
};

ImportManifest agent_import() { return {"/home/u/talk.m4a", "Talk", std::nullopt, std::nullopt, std::nullopt}; }

TEST_F(JobRetryTest, ChecksRunInOrderAndRefuseWithoutATrace) {
  register_starts();
  EXPECT_EQ(retry("unknown"), "error: Job not found");
  // Each case passes the checks before it and fails the one it is about, which fixes their order:
  // known id, ended state, retry data, summary, recording, other live job.
  const auto succeeded = ended_job(JobState::Succeeded, agent_import());
  EXPECT_EQ(retry(succeeded), "error: Only failed or cancelled jobs can be retried.");
  const auto diarization = ended_job(JobState::Failed, std::nullopt, JobKind::Diarization);
  const std::string no_data =
      "Retry data is unavailable for this job \u2014 it was started before retry was supported.";
  // The text has 83 characters, and the dash takes 3 bytes in UTF-8, so the size is 82 + 3 = 85.
  EXPECT_EQ(no_data.size(), 85u);
  EXPECT_EQ(retry(diarization), "error: " + no_data);

  const auto failed = ended_job(JobState::Failed, agent_import());
  BUILTIN_SUMMARY_GENERATING = true;
  EXPECT_EQ(retry(failed), "error: Built-in summary is generating. Wait for it to finish, then retry.");
  // Lowered again so that the same failed job gets as far as the recording check.
  BUILTIN_SUMMARY_GENERATING = false;
  // Three separate reasons to count as recording: the live flag together with a phase, a start
  // claim alone, and the stopping phase alone.
  for (std::uint32_t word : {config::CAPTURE_LIVE_FLAG | 2u, config::START_CLAIM_FLAG, config::PHASE_STOPPING}) {
    env_->word = word;
    EXPECT_EQ(retry(failed), "error: A recording is in progress. Stop the recording first, then retry.") << word;
  }
  env_->word = 4;  // Settling passes this check and reaches the next
  const auto live = enqueue(std::make_shared<FakeJob>());
  EXPECT_EQ(retry(failed), "error: Another background job is currently running or paused. Finish or cancel it "
                           "before retrying.");
  // A queued or running job is refused for its state, not for being live.
  EXPECT_EQ(retry(live), "error: Only failed or cancelled jobs can be retried.");
  // None of the refusals reached a start, and the failed job names no successor, so it can still
  // be retried later.
  EXPECT_TRUE(recorded_->imports.empty());
  EXPECT_FALSE(snapshot(failed)->superseded_by);
}

TEST_F(JobRetryTest, ARetryStartsTheKindsStartAndSupersedesTheOldJob) {
  register_starts();
  env_->word = 4;  // Settling
  const auto old_import = ended_job(JobState::Cancelled, agent_import(), JobKind::Import, JobOrigin::Agent);
  const auto first = retry(old_import);
  EXPECT_NE(first, old_import);
  EXPECT_EQ(snapshot(old_import)->superseded_by, first);
  ASSERT_EQ(recorded_->imports.size(), 1u);
  // These are references into the vector. The second retry below appends to it and may move its
  // storage, so they must not be used after that point.
  const auto& [manifest, origin, attempt] = recorded_->imports[0];
  // The manifests are compared through their JSON, which covers all serialized fields at once.
  EXPECT_EQ(util::to_compact(to_json(JobRetryManifest(manifest))), util::to_compact(to_json(JobRetryManifest(agent_import()))));
  // The old job came from the agent, but a retry is started by the user at the desktop, so the
  // origin is not carried over.
  EXPECT_EQ(origin, JobOrigin::Desktop);
  EXPECT_EQ(attempt, DiarizationAttemptKind::Retry);
  EXPECT_EQ(retry(old_import), "error: Another background job is currently running or paused. Finish or cancel it "
                               "before retrying.");
  // Once the first retry has ended, the old job can be retried again and names the newest job.
  block_on(*shell_, [this, first] { return manager_->cancel(first); });
  ASSERT_TRUE(state_becomes(first, JobState::Cancelled));
  const auto second = retry(old_import);
  // superseded_by is overwritten and not kept from the first retry, so it points at the latest
  // job.
  EXPECT_EQ(snapshot(old_import)->superseded_by, second);
  block_on(*shell_, [this, second] { return manager_->cancel(second); });
  ASSERT_TRUE(state_becomes(second, JobState::Cancelled));

  // Once without and once with a span start, because an optional value is easily lost or turned
  // into 0 on its way through the manifest.
  for (std::optional<double> span : {std::optional<double>(), std::optional<double>(12.5)}) {
    RetranscriptionManifest m{"m1", "/r/Standup_2024-05-02_10-00", "en", std::nullopt, std::nullopt, std::nullopt, span};
    const auto old = ended_job(JobState::Failed, JobRetryManifest(m), JobKind::Retranscription);
    const auto fresh = retry(old);
    EXPECT_EQ(snapshot(old)->superseded_by, fresh);
    const auto& [got, force, kind] = recorded_->retranscriptions.back();
    EXPECT_EQ(got.span_start_s, span);
    EXPECT_EQ(got.provider, std::nullopt);
    EXPECT_TRUE(force);
    EXPECT_EQ(kind, DiarizationAttemptKind::Retry);
    // A retry still running would count as a live job and refuse the retry in the next round.
    block_on(*shell_, [this, fresh] { return manager_->cancel(fresh); });
    ASSERT_TRUE(state_becomes(fresh, JobState::Cancelled));
  }
}

TEST_F(JobRetryTest, AKindWithoutARegisteredStartIsRefused) {
  // The job passes the earlier checks, with a failed state, a manifest and nothing else live, so
  // the refusal can only come from the start that was not registered. The old job must not be
  // marked as superseded then.
  const auto failed = ended_job(JobState::Failed, agent_import());
  EXPECT_EQ(retry(failed), "error: Retrying this kind of job is not available in this build");
  EXPECT_FALSE(snapshot(failed)->superseded_by);
}

}  // namespace
}  // namespace corvane::jobs
