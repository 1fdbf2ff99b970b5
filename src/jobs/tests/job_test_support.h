// Test support of the job system: a hand-driven clock, a fake job whose run waits for the outcome the test
// hands it, a fake batch-audio environment for the phase word, and helpers that run a task to its end.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/batch_abort_flags.h"
#include "config/batch_audio_slot.h"
#include "jobs/job.h"
#include "jobs/job_clock.h"
#include "jobs/manager.h"
#include "shell/headless/headless_shell.h"
#include "shell/task_handle.h"
#include "util/testing/answer_schema.h"

namespace corvane::jobs::testing {

using namespace std::chrono_literals;

// Runs the coroutine made by `make` on the shell's runtime and waits for its value.
template <class F>
auto block_on(shell::Shell& shell, F make) {
  using R = typename decltype(make())::value_type;
  auto done = std::make_shared<std::promise<R>>();
  auto future = done->get_future();
  shell.runtime().spawn_task([make = std::move(make), done]() mutable -> shell::Task<void> {
    if constexpr (std::is_void_v<R>) {
      co_await make();
      done->set_value();
    } else {
      done->set_value(co_await make());
    }
  });
  return future.get();
}

// Waits (real time, short polls) until `ready` answers true; false after five seconds.
inline bool eventually(const std::function<bool()>& ready) {
  for (int i = 0; i < 5000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return ready();
}

// Time moves only when the test advances it; sleepers wake when their time has come.
class ManualClock {
 public:
  JobClock clock() {
    JobClock c;
    c.now = [this] {
      std::lock_guard lock(mutex_);
      return wall_;
    };
    c.mono = [this] {
      std::lock_guard lock(mutex_);
      return mono_;
    };
    c.sleep = [this](const shell::CancelToken& token, std::chrono::steady_clock::duration d) {
      return sleep(token, d);
    };
    return c;
  }

  void set_wall(util::TimePoint t) {
    std::lock_guard lock(mutex_);
    wall_ = t;
  }
  void advance(std::chrono::steady_clock::duration d) {
    std::vector<std::shared_ptr<shell::Channel<int>>> wake;
    {
      std::lock_guard lock(mutex_);
      mono_ += d;
      for (auto& s : sleepers_) {
        if (s.due <= mono_ && !s.woken) {
          s.woken = true;
          wake.push_back(s.channel);
        }
      }
    }
    for (auto& w : wake) w->send(1);
  }
  std::size_t sleeping() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(sleepers_.begin(), sleepers_.end(), [](const auto& s) { return !s.woken; }));
  }
  std::vector<std::chrono::steady_clock::duration> requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
  }

 private:
  struct Sleeper {
    std::chrono::steady_clock::time_point due;
    std::shared_ptr<shell::Channel<int>> channel;
    bool woken = false;
  };
  shell::Task<void> sleep(const shell::CancelToken& token, std::chrono::steady_clock::duration d) {
    auto channel = std::make_shared<shell::Channel<int>>();
    {
      std::lock_guard lock(mutex_);
      requested_.push_back(d);
      sleepers_.push_back({mono_ + d, channel});
    }
    std::exception_ptr error;
    try {
      co_await shell::receive(*channel, token);
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(mutex_);
      std::erase_if(sleepers_, [&](const auto& s) { return s.channel == channel; });
    }
    if (error) std::rethrow_exception(error);
  }

  mutable std::mutex mutex_;
  util::TimePoint wall_ = util::from_unix_millis(1718000000000);
  std::chrono::steady_clock::time_point mono_{};
  std::vector<Sleeper> sleepers_;
  std::vector<std::chrono::steady_clock::duration> requested_;
};

// A job whose run waits until the test hands it an outcome (or its token is cancelled), and which may first
// send progress messages.
class FakeJob final : public Job {
 public:
  JobKind kind_ = JobKind::Import;
  ResourceClass resource_ = ResourceClass::Cloud;
  std::optional<std::string> meeting;
  std::optional<std::uint64_t> speakers;
  std::optional<std::string> dedup;
  std::string provider = "groq";
  std::optional<JobRetryManifest> manifest;
  JobOrigin origin = JobOrigin::Desktop;
  bool throw_in_run = false;
  bool ignore_cancel = false;  // a stuck worker: only the test's outcome (or closing `finish`) ends it
  std::shared_ptr<shell::Channel<JobOutcome>> finish = std::make_shared<shell::Channel<JobOutcome>>();
  std::atomic<int> runs{0};
  // The run's progress sender, kept when `keep_sender` is set, for tests that drive the forwarder (released by
  // release_progress(); a sender must not outlive the shell whose runtime its receiver waits on).
  bool keep_sender = false;
  std::mutex sender_mutex;
  std::optional<shell::Sender<JobProgress>> sender;

  JobKind kind() const override { return kind_; }
  ResourceClass resource_class() const override { return resource_; }
  JobSnapshot initial_snapshot() const override {
    JobSnapshot s;
    s.kind = kind_;
    s.resource_class = resource_;
    s.display_title = "Weekly sync";
    s.provider = provider;
    s.meeting_id = meeting;
    s.requested_speaker_count = speakers;
    s.retry_manifest = manifest;
    s.origin = origin;
    return s;
  }
  bool is_retryable() const override { return true; }
  shell::Task<JobOutcome> run(shell::CancelToken token, shell::Sender<JobProgress> progress) override {
    ++runs;
    if (throw_in_run) throw std::runtime_error("boom");
    if (keep_sender) {
      std::lock_guard lock(sender_mutex);
      sender = progress;
    }
    progress.reset();
    std::optional<JobOutcome> outcome;
    bool cancelled = false;
    try {
      if (ignore_cancel) {
        outcome = co_await finish->receive();
      } else {
        outcome = co_await shell::receive(*finish, token);
      }
    } catch (const shell::TaskCancelled&) {
      cancelled = true;
    }
    release_progress();
    if (cancelled || !outcome) co_return std::unexpected(JobError::cancelled());
    co_return std::move(*outcome);
  }
  void release_progress() {
    std::lock_guard lock(sender_mutex);
    sender.reset();
  }
  void pause() override {}
  void resume() override {}
  bool is_pausable() const override { return true; }
  shell::Task<ParkOutcome> wait_parked(std::chrono::milliseconds) override { co_return ParkOutcome{}; }
  std::optional<std::string> meeting_id_for_dedup() const override { return dedup; }
};

inline std::shared_ptr<FakeJob> diarization_job(std::string meeting, std::optional<std::uint64_t> speakers) {
  auto job = std::make_shared<FakeJob>();
  job->kind_ = JobKind::Diarization;
  job->resource_ = ResourceClass::None;
  job->meeting = meeting;
  job->dedup = meeting;
  job->speakers = speakers;
  job->provider = "";
  return job;
}

// The phase word as the idle wait reads it.
class PhaseEnvironment final : public config::IdleBatchAudioEnvironment {
 public:
  std::atomic<std::uint32_t> word{0};
  std::uint32_t phase_word() const override { return word.load(); }
};

// A headless shell with a JobManager on a manual clock, registered as both of its types; the phase word, the
// batch flags and the summary flag are reset around each test.
class JobManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_env_ = config::batch_audio_slot().environment();
    config::batch_audio_slot().set_environment(env_);
    reset_flags();
    shell::ShellHooks hooks;
    hooks.app_data_dir = [] { return util::Result<std::filesystem::path>(std::filesystem::temp_directory_path()); };
    auto built = shell::HeadlessShell::build(std::move(hooks));
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
    manager_ = JobManager::create(*shell_, clock_.clock());
    shell_->state().manage<JobManager>(manager_);
    shell_->state().manage<JobManagerBase>(manager_);
  }
  void TearDown() override {
    for (auto& job : jobs_) {
      job->finish->close();
      job->release_progress();
    }
    manager_->cancel_all();
    // Every job event a test made carries the payload the page reads.
    EXPECT_EVENTS_MATCH_SCHEMAS(shell_->events());
    shell_.reset();
    manager_.reset();
    config::batch_audio_slot().set_environment(previous_env_);
    reset_flags();
  }
  static void reset_flags() {
    config::IMPORT_CANCELLED = config::IMPORT_IN_PROGRESS = false;
    config::RETRANSCRIPTION_CANCELLED = config::RETRANSCRIPTION_IN_PROGRESS = false;
    BUILTIN_SUMMARY_GENERATING = false;
  }

  std::shared_ptr<FakeJob> track(std::shared_ptr<FakeJob> job) {
    jobs_.push_back(job);
    return job;
  }
  std::string enqueue(std::shared_ptr<FakeJob> job) {
    track(job);
    return block_on(*shell_, [this, job] { return manager_->enqueue(job); });
  }
  std::string enqueue_with_starter(std::shared_ptr<FakeJob> job, Starter starter) {
    track(job);
    return block_on(*shell_, [this, job, starter] { return manager_->enqueue_with_starter(job, starter); });
  }
  std::optional<JobSnapshot> snapshot(const std::string& id) {
    return block_on(*shell_, [this, id] { return manager_->snapshot(id); });
  }
  std::vector<JobSnapshot> list() {
    return block_on(*shell_, [this] { return manager_->list(); });
  }
  bool state_becomes(const std::string& id, JobState state) {
    return eventually([&] {
      auto s = snapshot(id);
      return s && s->state == state;
    });
  }
  // Force-removes every job, then waits for the reporters of removed batch jobs to give their in-progress flag
  // and the batch-audio slot back, so that no task of the test is half-way through when the shell goes.
  void remove_all_and_wait_for(const std::atomic<bool>& in_progress) {
    for (const auto& job : list()) {
      block_on(*shell_, [this, id = job.id] { return manager_->force_remove(id); });
    }
    EXPECT_TRUE(eventually([&] { return !in_progress.load() && !config::batch_audio_slot().active_job(); }));
  }
  // The events of that name once at least `count` were sent: a job's end event follows its state change.
  std::vector<shell::RecordedEvent> events_once(std::string_view name, std::size_t count = 1) {
    eventually([&] { return shell_->events_named(name).size() >= count; });
    return shell_->events_named(name);
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : shell_->events()) out.push_back(e.event);
    return out;
  }

  std::shared_ptr<config::BatchAudioEnvironment> previous_env_;
  std::shared_ptr<PhaseEnvironment> env_ = std::make_shared<PhaseEnvironment>();
  ManualClock clock_;
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::shared_ptr<JobManager> manager_;
  std::vector<std::shared_ptr<FakeJob>> jobs_;
};

}  // namespace corvane::jobs::testing
