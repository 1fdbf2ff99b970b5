// Test support of the diarization job: a scripted diarization service (stages it sends, an answer, and optionally
// a hold until released or cancelled, parking while DIARIZATION_PAUSED is set like the engine), and a fixture with
// a job manager on a manual clock, a migrated meetings database registered as the application state, HOME and
// XDG folders of its own (where the recordings root is kept) and the analytics ends captured.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/session/facade.h"
#include "config/recording_preferences.h"
#include "database/app_state.h"
#include "database/database_manager.h"
#include "diarization/cancellation.h"
#include "diarization/engine_flags.h"
#include "finalize/analytics_events.h"
#include "jobs/diarization_job.h"
#include "jobs/diarization_submission.h"
#include "jobs/tests/job_test_support.h"
#include "util/testing/temp_dir.h"

namespace corvane::jobs::testing {

// Supplies a scripted engine and a fixture that runs DiarizationJob against it with a database in
// a temporary folder. A test sets the fields of service_, enqueues through enqueue_job or submit,
// and the job then calls the function made by ScriptedService::service(), which records the
// request, sends the stages, optionally holds, and returns `answer`. The fixture shares
// process-wide state with the rest of the program, namely the diarization flags and the analytics
// sink, so SetUp and TearDown put both back around each test.
inline diarization::BatchDiarizationOutcome engine_outcome(std::uint64_t speakers, std::uint64_t rows,
                                                           bool persisted = true) {
  diarization::BatchDiarizationOutcome o;
  o.speaker_count = speakers;
  o.assigned_row_count = rows;
  o.total_embeddings = 10;
  o.persisted = persisted;
  o.artifact_exists = persisted;
  return o;
}

// Must be owned by a shared_ptr, since service() calls shared_from_this(). The plain fields are
// set before a run starts; `released` and `entered` are atomic because test and run use them at
// the same time.
class ScriptedService : public std::enable_shared_from_this<ScriptedService> {
 public:
  struct Call {
    std::string meeting_id;
    std::filesystem::path meeting_folder;
    std::filesystem::path app_data_dir;
    std::optional<std::uint64_t> requested_speaker_count;
  };

  std::vector<diarization::DiarizationStage> stages;
  bool hold = false;  // wait until released or the cancel flag is set
  bool throw_in_run = false;
  // The answer; `cancelled` tells whether the run saw its cancel flag.
  std::function<diarization::service::RunResult(bool cancelled)> answer = [](bool cancelled) {
    if (cancelled) return diarization::service::RunResult(std::unexpected(diarization::service::RunError{"speaker diarization cancelled", std::nullopt}));
    return diarization::service::RunResult(engine_outcome(2, 3));
  };
  std::atomic<bool> released{false};
  std::atomic<int> entered{0};

  // Returns a copy made under the lock, so a test can look through it while another run adds a
  // call.
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  DiarizationService service() {
    auto self = shared_from_this();
    // `self` is stored in the lambda object and not in the coroutine's frame, so the returned
    // function must outlive the tasks it has started. The request is taken by value and does live
    // in the frame.
    return [self](DiarizationRunRequest request) -> shell::Task<diarization::service::RunResult> {
      {
        std::lock_guard lock(self->mutex_);
        self->calls_.push_back({request.meeting_id, request.meeting_folder, request.app_data_dir,
                                request.requested_speaker_count});
      }
      for (const auto& stage : self->stages) (void)request.stages.try_send(stage);
      // Raised after the call is recorded and the stages are sent, so a test that sees it can rely
      // on both.
      self->entered.fetch_add(1);
      if (self->throw_in_run) throw std::runtime_error("engine exploded");
      // This token is never cancelled. The loop notices a cancel only through the request's flag,
      // which is how a test proves that the job passes its own cancel on to that flag.
      shell::CancelToken never;
      while (self->hold && !self->released.load() && !diarization::cancel_requested(request.cancel)) {
        // Like the engine's keep-going check: parked for as long as a pause is asked for.
        diarization::DIARIZATION_PARKED.store(diarization::DIARIZATION_PAUSED.load());
        co_await shell::sleep_for(never, std::chrono::milliseconds(1));
      }
      // Lowered before answering, since the loop may end while a pause is still requested and the
      // flag would otherwise stay up.
      diarization::DIARIZATION_PARKED.store(false);
      // The flag is read again here, so a cancel counts even when the hold ended through
      // `released` or there was no hold.
      co_return self->answer(diarization::cancel_requested(request.cancel));
    };
  }

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
};

class DiarizationJobTest : public JobManagerTest {
 protected:
  void SetUp() override {
    JobManagerTest::SetUp();
    auto manager = database::DatabaseManager::open((tmp_ / "corvane_meetings.sqlite").string(),
                                                   (tmp_ / "corvane_meetings.db").string());
    ASSERT_TRUE(manager) << manager.error().text();
    // The manager is moved into the application state and registered with the shell, where the job
    // and the submission find the database.
    state_ = std::make_shared<database::AppState>(database::AppState{std::move(*manager)});
    shell_->state().manage(state_);
    root_ = tmp_ / "rec";
    std::filesystem::create_directories(root_);
    ASSERT_TRUE(config::set_recordings_root(shell_->stores(), root_));
    // The sink captures `this`, so it must be taken out again before the fixture goes away. The
    // mutex is needed because events can arrive while the test thread reads them.
    previous_sink_ = finalize::exchange_event_sink([this](const std::string&, const finalize::EventProperties& p) {
      std::lock_guard lock(analytics_mutex_);
      analytics_.push_back(p);
    });
    reset_diarization_flags();
  }
  void TearDown() override {
    // A run still going would hold its meeting's cancel registration into the next test.
    service_->released = true;
    manager_->cancel_all();
    EXPECT_TRUE(eventually([] { return audio::session::DIARIZATION_ACTIVE.load() == 0; }));
    JobManagerTest::TearDown();
    finalize::exchange_event_sink(std::move(previous_sink_));
    // state_ is empty when SetUp stopped at a failed assertion, and TearDown runs even then.
    if (state_) state_->database_manager.pool().close();
    reset_diarization_flags();
  }
  // The active count is not reset here; TearDown waits for it to reach 0 on its own.
  static void reset_diarization_flags() {
    diarization::DIARIZATION_PAUSED = diarization::DIARIZATION_PARKED = diarization::DIARIZATION_JOB_RUNNING = false;
    audio::session::TRANSFER_IN_PROGRESS = false;
  }

  const database::Pool& pool() const { return state_->database_manager.pool(); }
  void exec(std::string_view sql, std::initializer_list<database::Value> params = {}) {
    auto done = pool().execute(sql, params);
    // A fatal assertion returns from exec only, so the calling test goes on after a failed
    // statement.
    ASSERT_TRUE(done) << done.error().text() << " in " << sql;
  }
  void add_meeting(const std::string& id, std::optional<std::string> folder) {
    exec("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES (?, 'Standup', "
         "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00', ?)",
         {id, folder ? database::Value(*folder) : database::Value(database::Null{})});
  }
  void add_row(const std::string& meeting, const std::string& id) {
    exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time) VALUES "
         "(?, ?, 'words', '2025-01-01T00:00:00+00:00', 0.0, 1.0)",
         {id, meeting});
  }

  // The folder is the same for every meeting and is not created, which is enough because the
  // scripted service does not open it.
  DiarizationJobOrder order(std::string meeting = "m1", std::optional<std::uint64_t> count = std::nullopt) const {
    return {count, std::move(meeting), root_ / "Standup_2024-05-02_10-00", JobOrigin::Desktop,
            DiarizationAttemptKind::Initial};
  }
  std::shared_ptr<DiarizationJob> make_job(DiarizationJobOrder s) {
    // The job gets the manual clock here, so its waits need a test to advance them; submit() below
    // passes only the service.
    return std::make_shared<DiarizationJob>(*shell_, std::move(s), service_->service(), clock_.clock());
  }
  std::string enqueue_job(std::shared_ptr<DiarizationJob> job) {
    return block_on(*shell_, [this, job] { return manager_->enqueue(job); });
  }
  util::Result<std::string> submit(std::string meeting, std::optional<std::uint64_t> count,
                                   DiarizationAttemptKind attempt) {
    return block_on(*shell_, [this, meeting, count, attempt] {
      return submit_diarization(*shell_, manager_, meeting, count, JobOrigin::Desktop, attempt,
                                DiarizationJobDeps{service_->service()});
    });
  }
  // Waits for the job's end; its snapshot then.
  JobSnapshot ended(const std::string& id) {
    // Not fatal on a timeout: the method then returns the latest snapshot, or a default one for an
    // unknown id, and the caller's own checks fail as well.
    EXPECT_TRUE(eventually([&] {
      auto s = snapshot(id);
      return s && is_terminal(s->state);
    })) << id;
    auto s = snapshot(id);
    return s ? *s : JobSnapshot{};
  }
  // The (status, reason, attempt) of every analytics end.
  std::vector<std::vector<std::string>> ends() {
    std::lock_guard lock(analytics_mutex_);
    std::vector<std::vector<std::string>> out;
    // at() throws when a property is absent, so an end without a status, reason or attempt fails
    // the test.
    for (const auto& p : analytics_) out.push_back({p.at("status"), p.at("reason"), p.at("attempt")});
    return out;
  }
  void expect_flags_restored(std::uint32_t active_before = 0) {
    // The job's state can turn terminal before its run has let go of the flags, so the active
    // count is awaited first and the other flags are read after it.
    EXPECT_TRUE(eventually([&] { return audio::session::DIARIZATION_ACTIVE.load() == active_before; }));
    EXPECT_FALSE(diarization::DIARIZATION_PAUSED.load());
    EXPECT_FALSE(diarization::DIARIZATION_PARKED.load());
    EXPECT_FALSE(diarization::DIARIZATION_JOB_RUNNING.load());
  }

  // Declared before the other members and so destroyed after them, which keeps the folder in place
  // until the database state is gone.
  util::testing::TempDir tmp_{"corvane-diarization-job", util::testing::TempDir::Home::Isolate};
  std::shared_ptr<database::AppState> state_;
  std::filesystem::path root_;
  std::shared_ptr<ScriptedService> service_ = std::make_shared<ScriptedService>();
  finalize::EventSink previous_sink_;
  std::mutex analytics_mutex_;
  std::vector<finalize::EventProperties> analytics_;
};

}  // namespace corvane::jobs::testing
