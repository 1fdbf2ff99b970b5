/*
 * Drives the speaker identification step that follows the saving of new rows, with the diarization
 * service replaced by scripts and the database, batch slot and job flags real. A locked artifact
 * leads to re-attribution, otherwise a cold run starts, and a cancel or pause raised meanwhile has
 * to reach it through its stop flag. Each attempt that gets past the gate must end once, with a
 * status and reason. An ordinary diarization failure lets the retranscription go on, whereas a
 * cancel or a failed wait ends it, and then the step itself must first restore the speaker names
 * from the snapshot.
 */
#include "retranscription/speaker_step.h"

#include <gtest/gtest.h>

#include <mutex>

#include "config/batch_abort_flags.h"
#include "finalize/analytics_events.h"
#include "retranscription/tests/retranscription_test_support.h"
#include "util/testing/log_capture.h"

namespace corvane::retranscription {
namespace {

namespace fs = std::filesystem;
namespace svc = diarization::service;
using import::testing::ParkedHelper;
using util::DiarizationReason;
using util::DiarizationStatus;

// The diarization service as the step sees it: a scripted locked artifact, re-attribution and cold runs; every
// degraded notice and the attempt's one end recorded.
class FakeDiarization final : public import::DiarizationCalls {
 public:
  using ColdRun = std::function<shell::Task<svc::RunResult>(diarization::ProgressSender, diarization::CancelFlag)>;

  // Empty by default, which sends the step down the cold path.
  std::optional<diarization::DiarizationArtifact> artifact;
  util::Result<svc::ReattributeOutcome> reattributed = svc::ReattributeOutcome{3, 3, 4, true};
  // One script per cold run, in order. A test that reaches the cold path has to set at least one.
  std::vector<ColdRun> cold_runs;

  // Guards the records below, which the step's tasks write; the tests read them after step() has
  // returned.
  std::mutex mutex;
  int reattributions = 0;
  // One entry per cold run, so its size is the number of runs so far and also picks the next
  // script.
  std::vector<std::vector<speech::WordTiming>> words_seen;
  std::vector<std::string> degraded;
  std::vector<util::DiarizationTerminalOutcome> ends;

  std::optional<diarization::DiarizationArtifact> try_load_locked_artifact(const fs::path&) override {
    return artifact;
  }
  shell::Task<util::Result<svc::ReattributeOutcome>> reattribute_from_locked_artifact(
      std::string, diarization::DiarizationArtifact, std::string) override {
    // The lock is held in a coroutine that does not suspend before its end, so it is released on
    // the thread that took it.
    std::lock_guard lock(mutex);
    ++reattributions;
    co_return reattributed;
  }
  shell::Task<svc::RunResult> diarize_batch_meeting(std::string, fs::path, std::vector<speech::WordTiming> words,
                                                    diarization::ProgressSender progress, diarization::CancelFlag stop,
                                                    std::string) override {
    ColdRun script;
    {
      std::lock_guard lock(mutex);
      // The last script repeats: with two of them, runs one, two and three take the indexes 0, 1
      // and 1. With none set, at() throws.
      script = cold_runs.at(std::min(words_seen.size(), cold_runs.size() - 1));
      words_seen.push_back(std::move(words));
    }
    // The lock is released before the script starts, because the awaited run can suspend and
    // resume on another thread, and a mutex must be unlocked by the thread that locked it.
    auto run = script(std::move(progress), std::move(stop));
    co_return co_await std::move(run);
  }
  void emit_diarization_degraded(std::string_view, std::string_view reason) override {
    std::lock_guard lock(mutex);
    degraded.emplace_back(reason);
  }
  void finish_attempt(util::DiarizationAnalyticsAttempt& attempt,
                      const util::DiarizationTerminalOutcome& outcome) override {
    // An attempt that was already finished is not recorded again, so the size of ends counts the
    // ends that took effect.
    if (!attempt.claim_finish(outcome)) return;
    std::lock_guard lock(mutex);
    ends.push_back(outcome);
  }
};

// Reports one stage before it succeeds, which lets a test see whether progress from the service is
// passed on. The rejected count is the one figure that varies.
shell::Task<svc::RunResult> finished(diarization::ProgressSender progress, std::uint64_t rejected) {
  progress.send(diarization::DiarizationStage::align());
  co_return diarization::BatchDiarizationOutcome{{}, 2, 5, rejected, 10, true, true};
}

shell::Task<svc::RunResult> failing(std::string why) { co_return std::unexpected(svc::RunError{std::move(why), {}}); }

// Raises a job request and fails once the bridge has stopped the run.
shell::Task<svc::RunResult> stopped_by(std::atomic<bool>* request, diarization::CancelFlag stop) {
  // The request is raised from inside the cold run, so the step has already passed its own check
  // before the run. The 20 s limit ends the loop if the stop flag never comes, instead of hanging
  // the test.
  request->store(true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!stop->load() && std::chrono::steady_clock::now() < deadline) {
    co_await shell::sleep_for(std::chrono::milliseconds(1));
  }
  co_return std::unexpected(svc::RunError{"speaker diarization cancelled", {}});
}

class SpeakerStepTest : public testing::RetranscriptionDbTest {
 protected:
  // Builds the state in which the step is called: rows and a new roster saved, the slot held by
  // the retranscription, and the old names kept in a snapshot.
  void SetUp() override {
    RetranscriptionDbTest::SetUp();
    import::testing::clear_batch_flags();
    // The slot must be occupied beforehand because a pause gives it up and claims it again.
    auto guard = slot_.acquire_batch_audio_job(config::BatchAudioJob::Retranscription);
    ASSERT_TRUE(guard) << guard.error();
    guard_.emplace(std::move(*guard));
    run_.profile = &import::retranscription_profile();
    run_.runtime = &runtime_;
    run_.slot = &slot_;
    run_.emit = progress_.emitter();
    run_.pause = import::testing::fast_pause();
    // One hand-named speaker before the run; the new roster's speaker 4 has her voice.
    snapshot_ = {{"Alice", std::vector<float>{1, 0}, 1, 0}};
    // The embedding equals Alice's in the snapshot, so a restore matches the two and renames this
    // speaker; until then the label is "Speaker 1".
    add_speaker_with(4, "Speaker 1", 0, std::vector<float>{1, 0});
    add_segment("row-1", "m1", "kept row", 1.0, std::nullopt, 4, std::nullopt, 2.0);
  }
  void TearDown() override {
    import::testing::clear_batch_flags();
    RetranscriptionDbTest::TearDown();
  }

  // One word is supplied even for a span run, so a test can tell that the step, not its caller,
  // withholds it.
  SpeakerStepInput input(bool span_run = false) {
    return {"m1", folder_, {{"hello", 1.0, 1.5, 0.9f}}, span_run, true, util::DiarizationAttemptKind::Retry};
  }
  // Runs the step to its end on the runtime and returns its status. An error means that the whole
  // retranscription ends; an absorbed diarization failure comes back as success.
  util::Status step(SpeakerStepInput in) {
    return import::testing::run(runtime_,
                                run_speaker_identification_step({run_, pool_, fake_, snapshot_}, std::move(in)));
  }
  // The label of speaker 4: "Alice" after a restore, "Speaker 1" without one.
  std::optional<std::string> alice() { return text("SELECT placeholder_label FROM meeting_speakers WHERE id = 4"); }
  // Expects exactly one end, so a test with several steps has to clear ends between them.
  void expect_end(DiarizationStatus status, DiarizationReason reason) {
    ASSERT_EQ(fake_.ends.size(), 1u);
    EXPECT_EQ(fake_.ends[0].status, status);
    EXPECT_EQ(fake_.ends[0].reason, reason);
  }

  std::shared_ptr<import::testing::FakeSlotEnvironment> env_ =
      std::make_shared<import::testing::FakeSlotEnvironment>();
  // Declared after env_ and before guard_: members are destroyed in reverse order, so the guard is
  // gone before the slot it belongs to.
  config::BatchAudioSlot slot_{env_};
  std::optional<config::BatchAudioJobGuard> guard_;
  shell::Runtime runtime_{2, 2};
  testing::ProgressLog progress_;
  import::BatchRun run_;
  FakeDiarization fake_;
  SpeakerLabelSnapshot snapshot_;
};

// With the gate off the attempt is not even finished: no progress, no end and no call to the
// service.
TEST_F(SpeakerStepTest, TheGateOffSkipsEverything) {
  auto in = input();
  in.diarization_gate = false;
  EXPECT_TRUE(step(in));
  EXPECT_TRUE(progress_.reports().empty());
  EXPECT_TRUE(fake_.ends.empty());
  EXPECT_TRUE(fake_.words_seen.empty());
}

TEST_F(SpeakerStepTest, ALockedArtifactIsReattributedWithoutAColdRun) {
  fake_.artifact = diarization::DiarizationArtifact{};
  // The speaker count in the end comes from these two entries, the 3 assigned segments from the
  // scripted outcome.
  fake_.artifact->meeting_speakers.resize(2);
  EXPECT_TRUE(step(input()));
  EXPECT_EQ(fake_.reattributions, 1);
  EXPECT_TRUE(fake_.words_seen.empty());
  EXPECT_TRUE(fake_.degraded.empty());
  expect_end(DiarizationStatus::Success, DiarizationReason::Completed);
  EXPECT_EQ(fake_.ends[0].speaker_count, 2u);
  EXPECT_EQ(fake_.ends[0].assigned_segment_count, 3u);
  EXPECT_EQ(progress_.reports(), (std::vector<testing::Report>{{"diarizing", 80, "Identifying speakers..."}}));

  // A failed re-attribution is a degraded notice; the run goes on.
  fake_.ends.clear();
  // The artifact is still set, so the second step takes the same path and fails there; it does not
  // fall back to a cold run.
  fake_.reattributed = util::fail("database is locked");
  EXPECT_TRUE(step(input()));
  EXPECT_EQ(fake_.degraded, std::vector<std::string>{"reattribute_failed"});
  expect_end(DiarizationStatus::Failed, DiarizationReason::ReattributeFailed);
  EXPECT_EQ(alice(), "Speaker 1") << "the run, not the step, restores labels after success";
}

// Runs the step once for each count of rejected embeddings: 3 give a degraded end, 2 still a plain
// success.
TEST_F(SpeakerStepTest, AColdRunJudgesEmbeddingLossAndGetsNoWordsForASpan) {
  struct Case {
    std::uint64_t rejected;
    bool span_run;
    DiarizationStatus status;
    DiarizationReason reason;
  };
  for (const auto& c : {Case{3, false, DiarizationStatus::Degraded, DiarizationReason::PartialEmbeddingLoss},
                        Case{2, true, DiarizationStatus::Success, DiarizationReason::Completed}}) {
    const std::uint64_t rejected = c.rejected;
    // The count is captured by value, since the stored script is called later.
    fake_.cold_runs = {
        [rejected](diarization::ProgressSender p, diarization::CancelFlag) { return finished(p, rejected); }};
    fake_.words_seen.clear();
    fake_.ends.clear();
    EXPECT_TRUE(step(input(c.span_run)));
    ASSERT_EQ(fake_.words_seen.size(), 1u);
    // A span run passes no words, because its new words cover just a part of the meeting.
    EXPECT_EQ(fake_.words_seen[0].size(), c.span_run ? 0u : 1u);
    EXPECT_TRUE(fake_.degraded.empty()) << "embedding loss sends no notice";
    expect_end(c.status, c.reason);
  }
  // One report from each of the two cases; the log is not cleared between them.
  EXPECT_EQ(progress_.count({"diarizing", 99, "Aligning transcript..."}), 2u) << "the forwarder reports stages";

  // Any other failure: a notice, the transcript stands unattributed, the run goes on.
  fake_.ends.clear();
  fake_.cold_runs = {[](diarization::ProgressSender, diarization::CancelFlag) { return failing("no model"); }};
  // The step still returns success; the failure shows in the notice and in the attempt's end.
  EXPECT_TRUE(step(input()));
  EXPECT_EQ(fake_.degraded, std::vector<std::string>{"diarization_failed"});
  expect_end(DiarizationStatus::Failed, DiarizationReason::DiarizationFailed);
}

TEST_F(SpeakerStepTest, ACancelDuringTheColdRunRestoresLabelsAndEndsTheRun) {
  // The cancel arrives while the cold run is going on. The script returns an ordinary error, so
  // the step has to tell a cancel from a failure by the request and not take it for
  // "diarization_failed".
  fake_.cold_runs = {[](diarization::ProgressSender, diarization::CancelFlag stop) {
    return stopped_by(&config::RETRANSCRIPTION_CANCELLED, stop);
  }};
  util::testing::LogCapture logs;
  auto status = step(input());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Retranscription cancelled");
  // The run ends here and will not reach its own restoring of labels, so the step has done it:
  // speaker 4 carries Alice's name again.
  EXPECT_EQ(alice(), "Alice");
  EXPECT_TRUE(database::db_testing::has_line(
      logs, util::LogLevel::Info,
      "Retranscription: restored speaker labels before terminal exit for m1 (speaker identification cancellation; "
      "renamed=1, dropped=0)"));
  EXPECT_EQ(fake_.degraded, std::vector<std::string>{"retranscription_diarization_cancelled"});
  expect_end(DiarizationStatus::Cancelled, DiarizationReason::Cancelled);
  EXPECT_EQ(row_ids(), std::vector<std::string>{"row-1"}) << "the new rows stay";
}

TEST_F(SpeakerStepTest, APauseParksTheJobAndRunsTheColdPathAgain) {
  // The first script is stopped by the pause, the second finishes; a stopped run is not continued
  // but started anew.
  fake_.cold_runs = {
      [](diarization::ProgressSender, diarization::CancelFlag stop) {
        return stopped_by(&config::RETRANSCRIPTION_PAUSED, stop);
      },
      [](diarization::ProgressSender p, diarization::CancelFlag) { return finished(p, 0); }};
  std::optional<ParkedHelper> helper;
  // Created before the step, because step() blocks this thread until the parked job is resumed.
  helper.emplace(import::retranscription_profile(), ParkedHelper::End::Resume);
  EXPECT_TRUE(step(input()));
  // Ends the helper before the checks, so nothing works on the flags any longer.
  helper.reset();
  EXPECT_EQ(fake_.words_seen.size(), 2u);
  // The stopped first run leaves neither a notice nor an end of its own: one attempt spans both
  // runs.
  EXPECT_TRUE(fake_.degraded.empty());
  expect_end(DiarizationStatus::Success, DiarizationReason::Completed);
  // After success the step leaves the labels alone, as the run restores them later.
  EXPECT_EQ(alice(), "Speaker 1");
}

TEST_F(SpeakerStepTest, AFailedWaitRestoresLabelsBeforeTheRunEnds) {
  // A reclaim refused after the pause: no notice, failed "diarization_failed".
  run_.pause.reclaim_attempts = 3;
  // Lives outside the helper's block so that the import keeps the slot through all three attempts
  // to reclaim it.
  std::optional<config::BatchAudioJobGuard> taken;
  // Raised before the step begins, so the job parks before any cold run, and words_seen stays
  // empty.
  config::RETRANSCRIPTION_PAUSED.store(true);
  {
    ParkedHelper helper(import::retranscription_profile(), ParkedHelper::End::Resume, [&] {
      // Another job can take the slot here, which works because the parked retranscription has let
      // go of it.
      auto other = slot_.acquire_batch_audio_job(config::BatchAudioJob::Import);
      ASSERT_TRUE(other) << other.error();
      taken.emplace(std::move(*other));
    });
    auto status = step(input());
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().starts_with("Failed to reclaim batch slot after pause: ")) << status.error();
  }
  EXPECT_EQ(alice(), "Alice");
  EXPECT_TRUE(fake_.degraded.empty());
  EXPECT_TRUE(fake_.words_seen.empty());
  expect_end(DiarizationStatus::Failed, DiarizationReason::DiarizationFailed);

  // A cancel waiting at the preflight: the cancelled notice and end.
  taken.reset();
  import::testing::clear_batch_flags();
  // Puts the label back, since the first half has already restored it and the second restore would
  // otherwise not show.
  exec("UPDATE meeting_speakers SET placeholder_label = 'Speaker 1'");
  fake_.ends.clear();
  // Set before the step, so the cancel is seen without a cold run; notice and end are the same as
  // for a cancel in the middle of one.
  config::RETRANSCRIPTION_CANCELLED.store(true);
  auto status = step(input());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Retranscription cancelled");
  EXPECT_EQ(alice(), "Alice");
  EXPECT_EQ(fake_.degraded, std::vector<std::string>{"retranscription_diarization_cancelled"});
  expect_end(DiarizationStatus::Cancelled, DiarizationReason::Cancelled);
}

// The reason is chosen by comparing the whole text, so a final dot, another case or the import's
// wording gives none. Changing the cancellation text elsewhere would silently lose the notice.
TEST(PostSaveDegradedReason, OnlyTheExactCancellationText) {
  EXPECT_EQ(post_save_diarization_degraded_reason("Retranscription cancelled"),
            std::optional<std::string_view>("retranscription_diarization_cancelled"));
  for (const char* other : {"Retranscription cancelled.", "retranscription cancelled", "Import cancelled",
                            "Failed to reclaim batch slot after pause: busy"}) {
    EXPECT_FALSE(post_save_diarization_degraded_reason(other)) << other;
  }
}

TEST(SpeakerEditsReset, ANonZeroCountIsSentAsItsBucket) {
  std::vector<std::pair<std::string, finalize::EventProperties>> sent;
  // The sink is global and refers to the local vector, so the earlier one is put back before the
  // assertions, which could leave the test early.
  auto before = finalize::exchange_event_sink(
      [&](const std::string& name, const finalize::EventProperties& p) { sent.emplace_back(name, p); });
  // Zero sends nothing, so the one event recorded belongs to the 3, which falls in the bucket
  // "1-10".
  track_speaker_edits_reset(0);
  track_speaker_edits_reset(3);
  finalize::exchange_event_sink(std::move(before));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "speaker_edits_reset");
  EXPECT_EQ(sent[0].second.at("reset_assignment_count_bucket"), "1-10");
}

}  // namespace
}  // namespace corvane::retranscription
