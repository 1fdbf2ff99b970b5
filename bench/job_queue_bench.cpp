// The job queue's hand-over: 1,000 no-op jobs enqueued at once run one after another; the time from one job's
// end (its run returns) to the next job's start (its run begins, just after its "starting" event) is measured
// for every pair. Goal: median under 1 ms. Reported as the counters median_handover_us and p95_handover_us.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "jobs/manager.h"
#include "shell/headless/headless_shell.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
// The enqueue loop and the completion check in run share this count; with fewer jobs enqueued than
// the check expects, the wait on all_done would never end.
constexpr int kJobs = 1'000;

// One instance serves all the jobs of one benchmark iteration. Each iteration makes a new one,
// because a promise can be fulfilled only once and done must start from zero.
struct Marks {
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> runs;  // start, end in run order
  std::atomic<int> done{0};
  std::promise<void> all_done;
};

class NoOpJob final : public jobs::Job {
 public:
  explicit NoOpJob(std::shared_ptr<Marks> marks) : marks_(std::move(marks)) {}
  jobs::JobKind kind() const override { return jobs::JobKind::Import; }
  jobs::ResourceClass resource_class() const override { return jobs::ResourceClass::Cloud; }
  jobs::JobSnapshot initial_snapshot() const override {
    jobs::JobSnapshot s;
    s.display_title = "bench";
    s.provider = "groq";
    return s;
  }
  bool is_retryable() const override { return true; }
  shell::Task<jobs::JobOutcome> run(shell::CancelToken, shell::Sender<jobs::JobProgress>) override {
    // Nothing happens between the two clock reads. The lock and the append come after the end
    // mark, so their small cost counts towards the gap before the next job.
    const auto start = Clock::now();
    const auto end = Clock::now();
    {
      std::lock_guard lock(marks_->mutex);
      marks_->runs.emplace_back(start, end);
    }
    // The increment returns the new value, so exactly one job sees 1,000 and fulfils the promise;
    // a second set_value would throw. The pair is stored before this, so whoever wakes finds every
    // run recorded.
    if (++marks_->done == kJobs) marks_->all_done.set_value();
    co_return jobs::ImportResult{"m", 0};
  }
  void pause() override {}
  void resume() override {}
  bool is_pausable() const override { return true; }
  shell::Task<jobs::ParkOutcome> wait_parked(std::chrono::milliseconds) override { co_return jobs::ParkOutcome{}; }
  std::optional<std::string> meeting_id_for_dedup() const override { return std::nullopt; }

 private:
  std::shared_ptr<Marks> marks_;
};

void BM_JobHandover(benchmark::State& state) {
  shell::ShellHooks hooks;
  hooks.app_data_dir = [] { return util::Result<std::filesystem::path>(std::filesystem::temp_directory_path()); };
  auto built = shell::HeadlessShell::build(std::move(hooks));
  if (!built) {
    fmt::print(stderr, "job_queue_bench: {}\n", built.error());
    std::exit(1);
  }
  auto shell = std::move(*built);
  std::vector<double> gaps_us;
  for (auto _ : state) {
    auto manager = jobs::JobManager::create(*shell);
    auto marks = std::make_shared<Marks>();
    auto finished = marks->all_done.get_future();
    // A promise cannot be copied; holding it by shared pointer keeps the lambda below copyable.
    auto enqueued = std::make_shared<std::promise<void>>();
    auto enqueued_future = enqueued->get_future();
    shell->runtime().spawn_task([manager, marks, enqueued]() -> shell::Task<void> {
      for (int i = 0; i < kJobs; ++i) {
        auto job = std::make_shared<NoOpJob>(marks);
        auto id = co_await manager->enqueue(job);
        benchmark::DoNotOptimize(id);
      }
      enqueued->set_value();
    });
    // The last job may finish before its enqueue call has returned to the loop, so both ends are
    // awaited before the iteration closes.
    enqueued_future.wait();
    finished.wait();
    std::lock_guard lock(marks->mutex);
    // Starts at the second run, as the first has no predecessor: 1,000 runs give 999 gaps.
    for (std::size_t i = 1; i < marks->runs.size(); ++i) {
      gaps_us.push_back(std::chrono::duration<double, std::micro>(marks->runs[i].first - marks->runs[i - 1].second).count());
    }
  }
  // Gaps of all iterations are pooled. Three iterations give 2,997 values, so the median is read
  // at index 1498 and the 95th percentile at 2847.
  std::sort(gaps_us.begin(), gaps_us.end());
  if (!gaps_us.empty()) {
    state.counters["median_handover_us"] = gaps_us[gaps_us.size() / 2];
    state.counters["p95_handover_us"] = gaps_us[gaps_us.size() * 95 / 100];
  }
}
// The time shown per iteration covers creating the manager, enqueueing and running all jobs; the
// hand-over itself appears only in the counters.
BENCHMARK(BM_JobHandover)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
