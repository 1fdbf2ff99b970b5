// A background job that follows a pipeline it does not call: the import and retranscription jobs. The job's
// creator registers the job's three event listeners (progress, complete, error of the pipeline's scope) before
// enqueueing it, so no event is missed; the pipeline is launched by the job's starter and reports only through
// those events.
//
//   - Progress events go into an unbounded channel and from there, without waiting, into the job's bounded
//     progress channel (a full channel drops the message), so the event dispatch never waits on the job.
//   - The first complete or error event of the scope is the result: a one-shot slot taken under a try-lock, so
//     a complete and an error never both deliver; later ones do nothing.
//   - `run` waits with priority cancel > result > progress. A cancel raises the pipeline's cancel flag (and
//     clears its pause flag) and waits at most 30 s for the pipeline to stop; after that the job ends cancelled
//     and a drain task keeps waiting for the worker, counting it in ZOMBIE_DRAIN_COUNT until it reports (the
//     complete and error listeners stay until then, so its final event still reaches the drain task).
//   - `pause` / `resume` set and clear the pipeline's pause flag; `wait_parked` polls the pipeline's flags.
//
// Errors: "{Name}Job run called twice", the pipeline's error text (failed), its cancel text (cancelled),
// "{Name} pipeline closed without reporting a result", "timed out waiting for {name} to park".
// Concurrency: every member is safe from any thread; the listeners run on the emitting thread and only send.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "jobs/job.h"
#include "jobs/job_clock.h"
#include "shell/channel_ends.h"
#include "shell/shell.h"
#include "util/json.h"

namespace corvane::jobs {

inline constexpr std::chrono::seconds CANCEL_DRAIN_LIMIT{30};
inline constexpr std::chrono::milliseconds PARK_WAIT_POLL{100};

// What the pipeline reported at its end: the job's result, or its error text.
using PipelineEnd = std::expected<JobResult, std::string>;

// The registered listeners of one job, taken once by its run.
struct PipelineListeners {
  std::array<std::uint64_t, 3> ids{};  // progress, complete, error
  shell::Receiver<JobProgress> progress;
  shell::Receiver<PipelineEnd> result;
  // Rung after every delivery, so the run wakes for whichever came.
  std::shared_ptr<shell::Channel<char>> bell;
};

// How one pipeline's events are read; a reader answers none for a payload that does not parse or belongs to
// another job.
struct PipelineEvents {
  std::string_view progress;
  std::string_view complete;
  std::string_view error;
  std::function<std::optional<JobProgress>(const util::OrderedJson&)> read_progress;
  std::function<std::optional<PipelineEnd>(const util::OrderedJson&)> read_complete;
  std::function<std::optional<PipelineEnd>(const util::OrderedJson&)> read_error;
};

PipelineListeners register_pipeline_listeners(shell::Shell& shell, PipelineEvents events);

// Removes every pipeline listener still registered on `shell`, for the exit: a job still waiting for its
// pipeline then sees the pipeline's channel closed and ends (cancelled after a cancel, else failed with its
// "closed" text), and a drain task ends too. It must run while the shell's runtime still runs: the removal rings
// the waiting jobs' bells, and those wakes go to the runtime. Any thread.
void detach_pipeline_listeners(shell::Shell& shell);

// The texts and flags of one pipeline kind.
struct PipelineTraits {
  std::string_view name;          // "import": the prefix of the drain log lines and the park time-out text
  std::string_view log_target;
  std::string_view run_twice;     // "ImportJob run called twice"
  std::string_view cancelled;     // the pipeline's error text of a cancelled run: "Import cancelled"
  std::string_view closed;        // "Import pipeline closed without reporting a result"
  std::atomic<bool>* paused_flag;
  std::atomic<bool>* cancelled_flag;
  std::atomic<bool>* parked_flag;
  std::atomic<bool>* in_progress_flag;
};

// Reading helpers of the pipelines' payloads: the field when present with the named type.
std::optional<std::string> text_field(const util::OrderedJson& payload, std::string_view key);
std::optional<double> number_field(const util::OrderedJson& payload, std::string_view key);
std::optional<std::uint64_t> unsigned_field(const util::OrderedJson& payload, std::string_view key);

class PipelineJob : public Job {
 public:
  ~PipelineJob() override;
  bool is_retryable() const override { return true; }
  bool is_pausable() const override { return true; }
  std::optional<std::string> meeting_id_for_dedup() const override { return std::nullopt; }
  shell::Task<JobOutcome> run(shell::CancelToken token, shell::Sender<JobProgress> progress) override;
  void pause() override;
  void resume() override;
  shell::Task<ParkOutcome> wait_parked(std::chrono::milliseconds limit) override;

 protected:
  PipelineJob(shell::Shell& shell, JobClock clock, const PipelineTraits& traits, PipelineListeners listeners);
  const JobClock& clock() const { return clock_; }

 private:
  JobOutcome outcome_of(PipelineEnd end) const;
  void spawn_drain_task(PipelineListeners listeners, std::chrono::steady_clock::time_point cancelled_at);

  shell::Shell& shell_;
  JobClock clock_;
  const PipelineTraits& traits_;
  std::mutex listeners_mutex_;
  std::optional<PipelineListeners> listeners_;  // guarded by listeners_mutex_; taken by run
};

}  // namespace corvane::jobs
