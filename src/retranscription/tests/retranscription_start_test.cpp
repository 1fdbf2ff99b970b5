// The start of a retranscription as a job, the provider names, the starter's waits for the retranscription flag and
// the batch-audio slot, and what the reporter and the crash guard send, with a stand-in for the run.
#include "retranscription/retranscription_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>

#include "config/batch_abort_flags.h"
#include "jobs/retranscription_job.h"
#include "jobs/retry.h"
#include "import/tests/import_test_support.h"
#include "jobs/tests/job_test_support.h"
#include "retranscription/provider.h"

namespace corvane::retranscription {
namespace {

using namespace std::chrono_literals;
using jobs::JobState;

// Two rules sit side by side here: the resolver turns a name into a provider or refuses it, while
// counts_as_local merely sorts names into local and cloud. They disagree on purpose of the test:
// "local-whisper" counts as local but resolves to nothing, and a later test relies on exactly that
// name.
TEST(RetranscriptionProvider, NamesResolveCaseInsensitivelyAndLocalCountsWhisperToo) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> resolved = {
      {std::nullopt, "localWhisper"}, {"Whisper", "localWhisper"}, {"LOCALWHISPER", "localWhisper"},
      {"parakeet", "parakeet"},       {"Groq", "groq"},           {"openai", "openai"},
      {"custom", "openai-compatible"}, {"OpenAICompatible", "openai-compatible"},
      {"openai-compatible", "openai-compatible"}};
  // An absent provider resolves to localWhisper, and "custom" is an alias whose id comes out as
  // "openai-compatible", so the id can differ from the text sent.
  for (const auto& [text, id] : resolved) {
    auto provider = resolve_retranscription_provider(text);
    ASSERT_TRUE(provider) << text.value_or("none");
    EXPECT_EQ(provider->id, id) << text.value_or("none");
  }
  // The leading space in " openai" shows that names are compared untrimmed; ignoring case is the
  // one leniency shown here.
  for (const char* refused : {"local-whisper", "local", " openai", "deepgram"}) {
    EXPECT_FALSE(resolve_retranscription_provider(std::string(refused))) << refused;
  }
  // The message quotes the name in lower case, so "Local-Whisper" comes back as 'local-whisper'.
  EXPECT_EQ(resolve_retranscription_provider(std::string("Local-Whisper")).error(),
            "Unsupported retranscription provider 'local-whisper'. Supported providers: localWhisper, parakeet, groq, "
            "openai, openai-compatible");
  // This list is wider than what the resolver takes: "local" and "local-whisper" are refused above
  // and still count as local.
  for (const char* local : {"whisper", "WHISPER", "local", "Parakeet", "localWhisper", "local-whisper"}) {
    EXPECT_TRUE(counts_as_local(local)) << local;
  }
  // "whisper " with a trailing space lands on the cloud side, since this check does not trim
  // either.
  for (const char* cloud : {"openai", "groq", "custom", "whisper "}) EXPECT_FALSE(counts_as_local(cloud)) << cloud;
}

class RetranscriptionStartTest : public jobs::testing::JobManagerTest {
 protected:
  // The wait for the flag comes before the base teardown because a run made by succeeding() holds
  // a pointer to this fixture and counts in runs_; it must be over before the fixture goes away.
  // The pause flags are global, so they are lowered for the next test.
  void TearDown() override {
    remove_all_and_wait_for(config::RETRANSCRIPTION_IN_PROGRESS);
    jobs::testing::JobManagerTest::TearDown();
    config::RETRANSCRIPTION_PAUSED = config::RETRANSCRIPTION_PARKED = false;
  }

  // Short waits keep the refusal tests quick: with a try each 5 ms and a limit of 200 ms, a wait
  // has room for about 40 tries before it gives up.
  RetranscriptionLaunch launch(RetranscriptionRun run) {
    RetranscriptionLaunch l;
    l.run = std::move(run);
    l.retry_interval = 5ms;
    l.flag_limit = 200ms;
    l.slot_limit = 200ms;
    return l;
  }
  // The run counts itself before it returns, so runs_ tells whether a run was reached at all. It
  // echoes the resolved provider id and fixed figures (4 segments, 31.5 s, 1 dropped label) which
  // the complete event has to repeat.
  RetranscriptionRun succeeding() {
    return [this](std::optional<std::string>, std::string, RetranscriptionRequest request, ResolvedProvider provider,
                  util::DiarizationAttemptKind) -> shell::Task<util::Result<RetranscriptionResult>> {
      ++runs_;
      co_return RetranscriptionResult{request.meeting_id, std::nullopt, provider.id, 4, 31.5, 1};
    };
  }
  // The braces fill the request by position, so a field added or moved in RetranscriptionRequest
  // has to be followed here.
  static RetranscriptionRequest request(std::optional<std::string> provider,
                                        std::optional<std::string> title = std::nullopt) {
    return {"m1", "Weekly_2026-01-01_10-00", std::string("en"), std::nullopt, std::move(provider), std::move(title),
            std::nullopt};
  }
  // Goes through the whole command and so through the job queue, unlike run_starter. The lambda
  // borrows req and run by reference, which holds because block_on returns after it has finished;
  // run is moved out, so the lambda can be used once.
  util::Result<RetranscriptionStarted> start(RetranscriptionRequest req, RetranscriptionRun run) {
    return jobs::testing::block_on(*shell_, [&] {
      return start_retranscription_with_attempt(*shell_, req, true, util::DiarizationAttemptKind::Initial,
                                                launch(std::move(run)));
    });
  }
  // Calls the starter directly with a made-up job id, without a queued job, so the test sees the
  // starter's own status. A null slot leaves the launch without one of its own, and the tests that
  // do so then look at the global batch_audio_slot().
  util::Status run_starter(RetranscriptionRun run, const std::string& scope = "scope-1",
                           std::optional<std::string> provider = std::nullopt, config::BatchAudioSlot* slot = nullptr) {
    // The callback refers to this promise on the stack and fulfils it with both task handles; a
    // promise takes a value once, so the callback may run once per start.
    std::promise<std::pair<shell::TaskHandle, shell::TaskHandle>> handles;
    auto with_slot = launch(std::move(run));
    with_slot.slot = slot;
    auto starter = make_retranscription_starter(*shell_, scope, request(std::move(provider)),
                                                util::DiarizationAttemptKind::Initial, std::move(with_slot),
                                                [&handles](shell::TaskHandle r, shell::TaskHandle g) {
                                                  handles.set_value({r, g});
                                                });
    auto status = jobs::testing::block_on(*shell_, [&] { return starter("job-x"); });
    // The handles are awaited after a successful start alone: on a refusal nobody need have set
    // the promise, and get() would block forever. Joining the second handle means the events and
    // the freed flag can be checked at once, without polling.
    if (status) handles.get_future().get().second.blocking_join();
    return status;
  }
  // Filters by scope, so errors from another start on the same shell do not count in a test's
  // expectation.
  std::vector<std::string> errors_of(const std::string& scope) {
    std::vector<std::string> out;
    for (const auto& e : shell_->events_named("retranscription-error")) {
      if (e.payload["scope_id"] == scope) out.push_back(e.payload["error"].get<std::string>());
    }
    return out;
  }
  // Atomic because the runs execute as shell tasks while the test thread reads the count.
  std::atomic<int> runs_{0};
};

// Follows one job from the command's answer through the stored job to the complete event, with a
// title of blanks to show where it is replaced and where it is kept.
TEST_F(RetranscriptionStartTest, TheCommandQueuesTheJobAndItSucceedsFromTheCompleteEvent) {
  auto started = start(request(std::string("openai"), std::string("   ")), succeeding());
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(started->job_id);
  EXPECT_EQ(util::to_compact(to_json(*started)),
            R"({"meeting_id":"m1","message":"Retranscription enqueued","jobId":")" + *started->job_id + "\"}");
  ASSERT_TRUE(state_becomes(*started->job_id, JobState::Succeeded));
  auto job = snapshot(*started->job_id);
  EXPECT_EQ(job->display_title, "m1") << "a blank title shows the meeting id";
  EXPECT_EQ(job->resource_class, jobs::ResourceClass::Cloud);
  // The manifest is what a retry starts from, so it has to hold the request as sent and not the
  // values derived for display.
  ASSERT_TRUE(job->retry_manifest);
  const auto& manifest = std::get<jobs::RetranscriptionManifest>(*job->retry_manifest);
  EXPECT_EQ(manifest.display_title, std::optional<std::string>("   ")) << "the manifest keeps the title as sent";
  EXPECT_EQ(manifest.provider, std::optional<std::string>("openai"));

  auto complete = shell_->events_named("retranscription-complete");
  ASSERT_EQ(complete.size(), 1u);
  // The text is compared in two halves because the scope id in the middle is not known beforehand.
  // The keys come in alphabetical order, which puts scope_id between provider and segments_count.
  const std::string compact = util::to_compact(complete[0].payload);
  EXPECT_TRUE(compact.starts_with(R"({"duration_seconds":31.5,"language":null,"meeting_id":"m1","provider":"openai",)"
                                  R"("scope_id":")"))
      << compact;
  EXPECT_TRUE(compact.ends_with(R"(","segments_count":4,"speaker_label_restore_dropped_count":1})")) << compact;
  EXPECT_EQ(complete[0].payload["speaker_label_restore_dropped_count"], 1);
  // Polled, because the job can be Succeeded a moment before the flag falls. The slot is then read
  // once, so it has to be free by the time the flag is down.
  ASSERT_TRUE(jobs::testing::eventually([] { return !config::RETRANSCRIPTION_IN_PROGRESS.load(); }));
  EXPECT_FALSE(config::batch_audio_slot().active_job());
}

// The refusal depends on both the recording phase and the kind of provider, so the test varies one
// while it holds the other.
TEST_F(RetranscriptionStartTest, LocalProvidersAreRefusedWhileARecordingIsFinishingSaving) {
  env_->word = config::PHASE_STOPPING;
  for (const char* local : {"parakeet", "Whisper"}) {
    auto refused = start(request(std::string(local)), succeeding());
    ASSERT_FALSE(refused) << local;
    EXPECT_EQ(refused.error(), FINISHING_SAVING_REFUSAL);
  }
  EXPECT_TRUE(list().empty());
  // The phase is still PHASE_STOPPING here, so the provider alone makes the difference.
  EXPECT_TRUE(start(request(std::string("groq")), succeeding())) << "a cloud provider passes";
  // With the phase word back at 0 the same "Whisper" request that was refused above goes through
  // and is classed as local work.
  env_->word = 0;
  auto whisper = start(request(std::string("Whisper")), succeeding());
  ASSERT_TRUE(whisper) << whisper.error();
  EXPECT_EQ(snapshot(*whisper->job_id)->resource_class, jobs::ResourceClass::LocalWhisper);
}

TEST_F(RetranscriptionStartTest, ABlankMeetingIdOrFolderIsRefusedBeforeAnyJobExists) {
  struct Case {
    std::string meeting_id, folder;
    std::string_view error;
  };
  // Blanks and tabs count as empty. Each case leaves the other field filled, so the expected error
  // names the one field that is wrong.
  for (const Case& c : {Case{"", "Weekly_2026-01-01_10-00", EMPTY_MEETING_ID}, Case{" \t", "Weekly", EMPTY_MEETING_ID},
                        Case{"m1", "", EMPTY_MEETING_FOLDER}, Case{"m1", "  ", EMPTY_MEETING_FOLDER}}) {
    auto req = request(std::string("openai"));
    req.meeting_id = c.meeting_id;
    req.meeting_folder_path = c.folder;
    auto refused = start(req, succeeding());
    ASSERT_FALSE(refused) << c.meeting_id << "|" << c.folder;
    EXPECT_EQ(refused.error(), c.error);
  }
  // The refusal comes from the command itself: no job is left in the list and no run was counted.
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(runs_.load(), 0);
}

// An unknown provider is not refused by the command. The job is queued, and the error arrives as
// an event once the provider is resolved, before the run would be called.
TEST_F(RetranscriptionStartTest, AnUnsupportedProviderIsQueuedAndFailsInTheReporterWithoutARun) {
  auto started = start(request(std::string("local-whisper")), succeeding());
  ASSERT_TRUE(started) << started.error();
  // The job's class follows the wider local check, which is why a name the resolver refuses is
  // still queued as LocalWhisper.
  EXPECT_EQ(snapshot(*started->job_id)->resource_class, jobs::ResourceClass::LocalWhisper);
  ASSERT_TRUE(state_becomes(*started->job_id, JobState::Failed));
  auto errors = shell_->events_named("retranscription-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload["meeting_id"], "m1");
  EXPECT_EQ(errors[0].payload["error"],
            "Unsupported retranscription provider 'local-whisper'. Supported providers: localWhisper, parakeet, groq, "
            "openai, openai-compatible");
  EXPECT_EQ(runs_.load(), 0);
}

// Two obstacles are met one after the other, each held for longer than the 200 ms limit, so both
// starts end in a refusal with a text of its own.
TEST_F(RetranscriptionStartTest, TheStarterWaitsOutTheFlagAndGivesUpBeforeAnImportInTheSlot) {
  config::RETRANSCRIPTION_IN_PROGRESS = true;
  auto held = run_starter(succeeding());
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), "Retranscription already in progress");
  // A starter that gave up may not lower a flag it never took, or a third run could start beside
  // the one still going.
  EXPECT_TRUE(config::RETRANSCRIPTION_IN_PROGRESS) << "the other run's flag is not taken from it";
  config::RETRANSCRIPTION_IN_PROGRESS = false;

  // The guard stays in a local variable until the end of the test and keeps the global slot
  // occupied while the starter waits for it.
  auto import = config::batch_audio_slot().acquire_batch_audio_job(config::BatchAudioJob::Import);
  ASSERT_TRUE(import);
  auto slot = run_starter(succeeding());
  ASSERT_FALSE(slot);
  EXPECT_EQ(slot.error(), "Cannot start retranscription while audio import is in progress.");
  // After the refusal by the slot the flag has to be down again; left up, it would block every
  // later retranscription.
  EXPECT_FALSE(config::RETRANSCRIPTION_IN_PROGRESS);
}

TEST_F(RetranscriptionStartTest, ARunThatThrowsSendsOneCrashTextAndFreesFlagAndSlot) {
  RetranscriptionRun throwing = [](std::optional<std::string>, std::string, RetranscriptionRequest, ResolvedProvider,
                                   util::DiarizationAttemptKind) -> shell::Task<util::Result<RetranscriptionResult>> {
    // The co_return below is never reached but makes the lambda a coroutine, so the exception
    // arises inside the task and not in the call that creates it.
    throw std::runtime_error("boom");
    co_return util::fail("unreachable");
  };
  // Raised beforehand so that the check below shows the end of a crashed run clearing it.
  config::RETRANSCRIPTION_PARKED = true;
  // The start itself counts as successful: the crash happens after the hand-over and is told
  // through the error event, with a fixed text instead of "boom".
  ASSERT_TRUE(run_starter(throwing, "crash"));
  EXPECT_EQ(errors_of("crash"), std::vector<std::string>{std::string(WORKER_CRASHED)});
  EXPECT_FALSE(config::RETRANSCRIPTION_IN_PROGRESS);
  EXPECT_FALSE(config::RETRANSCRIPTION_PARKED);
  EXPECT_FALSE(config::batch_audio_slot().active_job());
}

// A slot with its own fake environment makes the loaded model visible; "small" is loaded at the
// start.
TEST_F(RetranscriptionStartTest, TheLocalModelIsUnloadedAfterARunButNotAfterAnUnsupportedProvider) {
  auto env = std::make_shared<import::testing::FakeSlotEnvironment>();
  config::BatchAudioSlot slot{env};
  // The order matters: the refused provider goes first, while the model is still loaded, so an
  // unload by mistake would show.
  ASSERT_TRUE(run_starter(succeeding(), "refused", std::string("local-whisper"), &slot));
  EXPECT_EQ(errors_of("refused").size(), 1u);
  EXPECT_EQ(env->whisper->current(), std::optional<std::string>("small")) << "no engine unload";
  EXPECT_FALSE(slot.active_job());

  // No provider means localWhisper, so this run is a local one and leaves no model loaded.
  ASSERT_TRUE(run_starter(succeeding(), "ran", std::nullopt, &slot));
  EXPECT_EQ(runs_.load(), 1);
  EXPECT_EQ(env->whisper->current(), std::nullopt) << "local Whisper unloaded after the batch";
}

TEST_F(RetranscriptionStartTest, ARetryStartsTheManifestAgainAsARetryAttempt) {
  std::vector<std::pair<RetranscriptionRequest, util::DiarizationAttemptKind>> seen;
  std::mutex mutex;
  // Records what each attempt receives and then fails, since a job has to end as Failed before it
  // is retried here. It refers to seen and mutex by reference, and both outlive the two jobs
  // because the test waits for their end.
  RetranscriptionRun failing = [&](std::optional<std::string>, std::string, RetranscriptionRequest request,
                                   ResolvedProvider, util::DiarizationAttemptKind attempt)
      -> shell::Task<util::Result<RetranscriptionResult>> {
    std::lock_guard lock(mutex);
    seen.emplace_back(std::move(request), attempt);
    co_return util::fail("engine gone");
  };
  // The retry start is registered before the first job, so retry_job finds a way to launch the
  // stored manifest.
  register_retranscription_retry_start(*shell_, launch(failing));
  auto req = request(std::string("groq"), std::string(" Weekly "));
  req.span_start_s = 12.5;
  auto first = start(req, failing);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(state_becomes(*first->job_id, JobState::Failed));
  auto retried = jobs::testing::block_on(*shell_, [&] { return jobs::retry_job(*shell_, manager_, *first->job_id); });
  ASSERT_TRUE(retried) << retried.error();
  ASSERT_TRUE(state_becomes(*retried, JobState::Failed));
  // Locked again for reading, since the entries were written from shell tasks.
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].second, util::DiarizationAttemptKind::Retry);
  // Title blanks, span start and provider all come back unchanged, so the manifest loses none of
  // them on the way.
  EXPECT_EQ(seen[1].first.display_title, std::optional<std::string>(" Weekly "));
  EXPECT_EQ(seen[1].first.span_start_s, std::optional<double>(12.5));
  EXPECT_EQ(seen[1].first.provider, std::optional<std::string>("groq"));
}

// The first call has no job id and sends the meeting's event alone; the second has one and sends
// both, which gives two events of one name and one of the other.
TEST_F(RetranscriptionStartTest, ProgressCarriesTheMeetingAndGoesToTheJobOnlyWithAJobId) {
  emit_progress(*shell_, "m1", "s", std::nullopt, "decoding", 5, "Decoding audio file...");
  EXPECT_TRUE(shell_->events_named("job-progress").empty());
  emit_progress(*shell_, "m1", "s", std::string("j"), "vad", 20, "m");
  auto progress = shell_->events_named("retranscription-progress");
  ASSERT_EQ(progress.size(), 2u);
  // The two payloads differ in form: this one keeps its own key order and a whole number 20, the
  // job's event has 20.0 and no meeting or scope.
  EXPECT_EQ(util::to_compact(progress[1].payload),
            R"({"scope_id":"s","meeting_id":"m1","stage":"vad","progress_percentage":20,"message":"m"})");
  auto job = shell_->events_named("job-progress");
  ASSERT_EQ(job.size(), 1u);
  EXPECT_EQ(util::to_compact(job[0].payload), R"({"id":"j","message":"m","progress":20.0,"stage":"vad"})");
}

}  // namespace
}  // namespace corvane::retranscription
