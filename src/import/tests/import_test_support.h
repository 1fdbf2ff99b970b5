// Test support of the batch stages: the batch-audio slot's environment with a local Whisper engine that can
// refuse its reload, a recorder of progress reports, a helper thread that plays the job system's part once the
// run has parked (resume or cancel), and the fixture of a run that holds its slot.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "config/batch_abort_flags.h"
#include "config/batch_audio_slot.h"
#include "import/batch_stages.h"
#include "shell/runtime.h"
#include "whisper_engine/tests/engine_test_support.h"

namespace corvane::import::testing {

// Runs a task to its end from the test's thread.
using whisper_engine::testing::run;

inline void clear_batch_flags() {
  for (auto* flag : {&config::IMPORT_PAUSED, &config::IMPORT_CANCELLED, &config::IMPORT_PARKED,
                     &config::RETRANSCRIPTION_PAUSED, &config::RETRANSCRIPTION_CANCELLED,
                     &config::RETRANSCRIPTION_PARKED}) {
    flag->store(false);
  }
  config::disarm_batch_abort();
}

class FakeWhisperModel final : public config::LocalWhisperEngine {
 public:
  std::mutex mutex;
  std::optional<std::string> model = "small";
  std::optional<std::string> reload_error;
  int loads = 0;

  shell::Task<std::optional<std::string>> get_current_model() override {
    std::lock_guard lock(mutex);
    co_return model;
  }
  shell::Task<std::optional<bool>> loaded_diarization_gate() override { co_return false; }
  shell::Task<util::Status> load_model(std::string name, std::optional<bool>) override {
    std::lock_guard lock(mutex);
    ++loads;
    if (reload_error) co_return util::fail(*reload_error);
    model = std::move(name);
    co_return util::ok();
  }
  shell::Task<void> unload_model() override {
    std::lock_guard lock(mutex);
    model.reset();
    co_return;
  }
  shell::Task<void> reset_transcription_state() override { co_return; }
  std::optional<std::string> current() {
    std::lock_guard lock(mutex);
    return model;
  }
};

class FakeSlotEnvironment final : public config::IdleBatchAudioEnvironment {
 public:
  std::atomic<std::uint32_t> phase{0};
  std::shared_ptr<FakeWhisperModel> whisper = std::make_shared<FakeWhisperModel>();

  std::uint32_t phase_word() const override { return phase.load(); }
  config::BatchJobFlags import_flags() const override { return config::import_job_flags(); }
  config::BatchJobFlags retranscription_flags() const override { return config::retranscription_job_flags(); }
  std::shared_ptr<config::LocalWhisperEngine> whisper_engine() override { return whisper; }
};

struct Report {
  std::string stage;
  std::uint32_t percent = 0;
  std::string message;
  bool operator==(const Report&) const = default;
};

class ProgressLog {
 public:
  ProgressEmitter emitter() {
    return [this](std::string_view stage, std::uint32_t percent, std::string_view message) {
      std::lock_guard lock(mutex_);
      reports_.push_back({std::string(stage), percent, std::string(message)});
    };
  }
  std::vector<Report> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::size_t count(const Report& report) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(reports_.begin(), reports_.end(), report));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Report> reports_;
};

// Waits on its own thread until the profile's parked flag is up, runs `while_parked` (the test's checks), then
// ends the pause the way `end` says: clear the pause request (a resume) or raise the cancel request.
class ParkedHelper {
 public:
  enum class End { Resume, Cancel };
  ParkedHelper(const BatchRunProfile& profile, End end, std::function<void()> while_parked = {}, int parks = 1)
      : thread_([&profile, end, while_parked = std::move(while_parked), parks, this] {
          for (int park = 0; park < parks; ++park) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!profile.parked->load()) {
              if (std::chrono::steady_clock::now() > deadline) return;
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ++seen_;
            if (while_parked) while_parked();
            if (end == End::Cancel) {
              profile.cancel->store(true);
            } else {
              profile.paused->store(false);
            }
            while (profile.parked->load() && std::chrono::steady_clock::now() < deadline) {
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
          }
        }) {}
  ~ParkedHelper() { thread_.join(); }
  int parks_seen() const { return seen_.load(); }

 private:
  std::atomic<int> seen_{0};
  std::thread thread_;
};

inline PauseTiming fast_pause() { return {std::chrono::milliseconds(1), std::chrono::milliseconds(1), 240}; }

// A run of the import that holds its own batch-audio slot (taken, as its starter would), with fast pause periods
// and its progress recorded; the process-wide batch flags are clear before and after each test.
class BatchRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_batch_flags();
    auto guard = slot_.acquire_batch_audio_job(config::BatchAudioJob::Import);
    ASSERT_TRUE(guard) << guard.error();
    guard_.emplace(std::move(*guard));
    run_.runtime = &runtime_;
    run_.slot = &slot_;
    run_.emit = progress_.emitter();
    run_.pause = fast_pause();
  }
  void TearDown() override { clear_batch_flags(); }

  std::shared_ptr<FakeSlotEnvironment> env_ = std::make_shared<FakeSlotEnvironment>();
  config::BatchAudioSlot slot_{env_};
  std::optional<config::BatchAudioJobGuard> guard_;
  shell::Runtime runtime_{2, 2};
  ProgressLog progress_;
  BatchRun run_;
};

}  // namespace corvane::import::testing
