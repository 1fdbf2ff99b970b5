/*
 * Turns the events of a separately running pipeline into the outcome of one job. Listeners put
 * progress and the final result into channels and ring a shared bell; run sleeps on that bell and
 * looks at cancel, result and progress again after each wake. Requests travel the other way
 * through atomic flags that the traits point to. Listener ids are also kept in a registry on the
 * shell, so they can be removed by run, its drain task, the destructor of a job that never ran, or
 * all together at exit.
 */
#include "jobs/pipeline_job.h"

#include <set>

#include "config/batch_audio_slot.h"
#include "util/log.h"

namespace corvane::jobs {

namespace {

// The one-shot result of one job: the first delivery takes the sender; a delivery that finds the slot locked at
// that instant is dropped. Going away (its listeners removed) rings the bell, so a waiting run sees the closed
// channel.
struct ResultSlot {
  std::mutex mutex;
  std::optional<shell::Sender<PipelineEnd>> sender;
  std::shared_ptr<shell::Channel<char>> bell;
  ~ResultSlot() {
    // The sender goes before the bell rings. In the other order a run could wake, find the channel
    // still open and go back to sleep with no further ring to come.
    sender.reset();
    bell->try_send(1);
  }
};

// The bell holds one ring, and a ring that finds it full is dropped. That loses nothing: ten
// deliveries before a wake leave one ring, and the woken loop looks at all channels anyway.
void ring(const std::shared_ptr<shell::Channel<char>>& bell) { bell->try_send(1); }

// The pipeline listeners registered on one shell and not yet removed, so that the exit can remove them all.
struct RegisteredPipelineListeners {
  std::mutex mutex;
  std::set<std::uint64_t> ids;
};

std::shared_ptr<RegisteredPipelineListeners> registered(shell::Shell& shell) {
  if (auto known = shell.state().try_get<RegisteredPipelineListeners>()) return known;
  shell.state().manage_new<RegisteredPipelineListeners>();  // a racing first registration wins; either will do
  return shell.state().try_get<RegisteredPipelineListeners>();
}

std::uint64_t listen_for_pipeline(shell::Shell& shell, std::string_view event, shell::BackendListeners::Listener listener) {
  auto known = registered(shell);
  // Held over both the registration and the insert, so a detach cannot swap the set out between
  // them and miss this listener.
  std::lock_guard lock(known->mutex);
  const auto id = shell.listeners().listen(event, std::move(listener));
  known->ids.insert(id);
  return id;
}

void unlisten_pipeline(shell::Shell& shell, std::uint64_t id) {
  shell.listeners().unlisten(id);
  auto known = registered(shell);
  std::lock_guard lock(known->mutex);
  // After a detach the id is already gone from the set, and erasing it again does nothing.
  known->ids.erase(id);
}

}  // namespace

void detach_pipeline_listeners(shell::Shell& shell) {
  auto known = registered(shell);
  std::set<std::uint64_t> ids;
  {
    std::lock_guard lock(known->mutex);
    ids.swap(known->ids);
  }
  // Outside the lock: a removed listener may be the last holder of its job's result slot, whose end rings the
  // job's bell.
  for (auto id : ids) shell.listeners().unlisten(id);
}

std::optional<std::string> text_field(const util::OrderedJson& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<double> number_field(const util::OrderedJson& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  // Integers pass too, so 5 is read as 5.0.
  if (it == payload.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<std::uint64_t> unsigned_field(const util::OrderedJson& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Covers a non-negative value stored as a signed integer: a signed 7 gives 7, while -1 and 7.0
  // give none.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

PipelineListeners register_pipeline_listeners(shell::Shell& shell, PipelineEvents events) {
  PipelineListeners out;
  out.bell = std::make_shared<shell::Channel<char>>(1);
  auto [progress_tx, progress_rx] = shell::make_channel<JobProgress>();
  auto [result_tx, result_rx] = shell::make_channel<PipelineEnd>(1);
  auto slot = std::make_shared<ResultSlot>();
  slot->sender = std::move(result_tx);
  slot->bell = out.bell;

  // After this function returns, only the complete and error listeners hold the slot, through
  // their copies of this closure. Removing both therefore destroys it and closes the result
  // channel.
  auto deliver = [slot](PipelineEnd end) {
    std::unique_lock lock(slot->mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    auto sender = std::exchange(slot->sender, std::nullopt);
    lock.unlock();
    if (!sender) return;
    // The result must be in the channel before the bell rings, or the run could wake to an empty
    // channel and sleep on.
    sender->send(std::move(end));
    ring(slot->bell);
  };

  out.ids[0] = listen_for_pipeline(shell, events.progress, [read = events.read_progress, tx = std::move(progress_tx),
                                                  bell = out.bell](const util::OrderedJson& payload) {
    auto message = read(payload);
    if (message && tx.send(std::move(*message))) ring(bell);
  });
  out.ids[1] = listen_for_pipeline(shell, events.complete, [read = events.read_complete, deliver](const util::OrderedJson& p) {
    if (auto end = read(p)) deliver(std::move(*end));
  });
  out.ids[2] = listen_for_pipeline(shell, events.error, [read = events.read_error, deliver](const util::OrderedJson& p) {
    if (auto end = read(p)) deliver(std::move(*end));
  });
  out.progress = std::move(progress_rx);
  out.result = std::move(result_rx);
  return out;
}

PipelineJob::PipelineJob(shell::Shell& shell, JobClock clock, const PipelineTraits& traits,
                         PipelineListeners listeners)
    : shell_(shell), clock_(clock.filled()), traits_(traits), listeners_(std::move(listeners)) {}

PipelineJob::~PipelineJob() {
  std::unique_lock lock(listeners_mutex_, std::try_to_lock);
  // An empty member means run took the listeners, and run or its drain task removes them. This
  // path serves a job that was never run.
  if (!lock.owns_lock() || !listeners_) return;
  for (auto id : listeners_->ids) unlisten_pipeline(shell_, id);
  listeners_.reset();  // closes both receivers
}

void PipelineJob::pause() { traits_.paused_flag->store(true, std::memory_order_release); }

void PipelineJob::resume() { traits_.paused_flag->store(false, std::memory_order_release); }

JobOutcome PipelineJob::outcome_of(PipelineEnd end) const {
  if (end) return std::move(*end);
  // A cancel is recognised by exact text: "Import cancelled" ends as cancelled, the same words
  // with a suffix as failed.
  if (end.error() == traits_.cancelled) return std::unexpected(JobError::cancelled());
  return std::unexpected(JobError::failed(std::move(end.error())));
}

shell::Task<JobOutcome> PipelineJob::run(shell::CancelToken token, shell::Sender<JobProgress> progress) {
  std::optional<PipelineListeners> taken;
  {
    std::lock_guard lock(listeners_mutex_);
    // Emptied under the lock, so a second run finds nothing and fails at once instead of sharing
    // the channels.
    taken = std::exchange(listeners_, std::nullopt);
  }
  if (!taken) co_return std::unexpected(JobError::failed(std::string(traits_.run_twice)));
  PipelineListeners listeners = std::move(*taken);
  auto bell = listeners.bell;
  auto on_cancel = token.on_cancel([bell] { ring(bell); });

  std::optional<JobOutcome> outcome;
  bool progress_open = true;
  for (;;) {
    // A result that arrived together with the cancel is not lost: the drain below still reads it
    // and it becomes the outcome, even a successful one.
    if (token.cancelled()) break;
    if (auto end = listeners.result.try_receive()) {
      outcome = outcome_of(std::move(*end));
      break;
    }
    if (listeners.result.closed()) {
      // The result may have been sent and the sender dropped between the first try and the closed
      // check, so one more try comes before declaring failure.
      auto late = listeners.result.try_receive();
      outcome = late ? outcome_of(std::move(*late))
                     : JobOutcome(std::unexpected(JobError::failed(std::string(traits_.closed))));
      break;
    }
    if (progress_open) {
      if (auto message = listeners.progress.try_receive()) {
        progress.try_send(std::move(*message));  // a full channel drops it
        // Goes back to the top after each message, so a cancel or result overtakes progress still
        // queued, which is then not forwarded.
        continue;
      }
      if (listeners.progress.closed()) progress_open = false;
    }
    // A ring that comes during the checks above stays in the bell and makes this return at once,
    // so no wake is missed.
    co_await bell->receive();
  }

  bool handed_off = false;
  std::chrono::steady_clock::time_point cancelled_at{};
  if (!outcome) {
    // The cancel drain: ask the worker to stop and give it a bounded time to report.
    traits_.cancelled_flag->store(true, std::memory_order_release);
    traits_.paused_flag->store(false, std::memory_order_release);
    cancelled_at = clock_.mono();
    shell::CancelToken timer_stop;
    auto expired = std::make_shared<std::atomic<bool>>(false);
    // The time limit rings the same bell, so the drain has a single thing to wait on. Everything
    // is captured by value or shared, because the timer task may end after run has returned.
    shell_.runtime().spawn_task([clock = clock_, timer_stop, expired, bell]() -> shell::Task<void> {
      try {
        co_await clock.sleep(timer_stop, CANCEL_DRAIN_LIMIT);
      } catch (const shell::TaskCancelled&) {
        co_return;
      }
      expired->store(true);
      ring(bell);
    });
    for (;;) {
      // Progress after a cancel is thrown away.
      while (listeners.progress.try_receive()) {
      }
      if (auto end = listeners.result.try_receive()) {
        outcome = outcome_of(std::move(*end));
        break;
      }
      if (listeners.result.closed()) {
        auto late = listeners.result.try_receive();
        // Closing without a result counts as cancelled here, whereas before the cancel it is a
        // failure.
        outcome = late ? outcome_of(std::move(*late)) : JobOutcome(std::unexpected(JobError::cancelled()));
        break;
      }
      // Checked after the result, so one that arrives just as the time runs out still wins.
      if (expired->load()) {
        const std::string_view kLogTarget = traits_.log_target;
        CZ_WARN("{}: cancellation drain timed out after 30s — declaring Cancelled with worker still in flight",
                traits_.name);
        // Raised before run returns and lowered by the drain task's CountBack, so there is no
        // moment when the leftover worker goes uncounted.
        config::ZOMBIE_DRAIN_COUNT.fetch_add(1);
        outcome = JobOutcome(std::unexpected(JobError::cancelled()));
        handed_off = true;
        break;
      }
      co_await bell->receive();
    }
    timer_stop.cancel();
  }

  unlisten_pipeline(shell_, listeners.ids[0]);
  if (handed_off) {
    spawn_drain_task(std::move(listeners), cancelled_at);
  } else {
    unlisten_pipeline(shell_, listeners.ids[1]);
    unlisten_pipeline(shell_, listeners.ids[2]);
  }
  co_return std::move(*outcome);
}

void PipelineJob::spawn_drain_task(PipelineListeners listeners, std::chrono::steady_clock::time_point cancelled_at) {
  auto held = std::make_shared<PipelineListeners>(std::move(listeners));
  // The task holds pointers to the shell and the traits but not to the job, which may be destroyed
  // first; both must outlive the task.
  shell_.runtime().spawn_task([shell = &shell_, clock = clock_, traits = &traits_, held,
                               cancelled_at]() -> shell::Task<void> {
    // Counts the worker back also when this task is dropped before it finishes.
    struct CountBack {
      ~CountBack() { config::ZOMBIE_DRAIN_COUNT.fetch_sub(1); }
    } count_back;
    auto end = co_await held->result.receive();
    // Time beyond the limit: a worker that reports 42 s after the cancel gives 42 - 30 = 12.0.
    const double past =
        std::chrono::duration<double>(clock.mono() - cancelled_at - CANCEL_DRAIN_LIMIT).count();
    const std::string_view kLogTarget = traits->log_target;
    // Two layers are told apart: no value at all means the channel closed, while a value holds
    // either the job's result or an error text.
    if (!end) {
      CZ_INFO("{}: zombie worker channel closed without result after {:.1f}s past drain deadline — engine released",
              traits->name, past);
    } else if (*end) {
      CZ_INFO("{}: zombie worker exited successfully after {:.1f}s past drain deadline — engine released",
              traits->name, past);
    } else {
      CZ_INFO("{}: zombie worker exited with error after {:.1f}s past drain deadline: {} — engine released",
              traits->name, past, end->error());
    }
    unlisten_pipeline(*shell, held->ids[1]);
    unlisten_pipeline(*shell, held->ids[2]);
  });
}

// A cancelled pipeline, or one not in progress, counts as parked. The flags are read before the
// deadline, so a zero limit still gets one look; with a limit of 250 ms the looks come at about 0,
// 100, 200 and 300 ms, and the last one fails.
shell::Task<ParkOutcome> PipelineJob::wait_parked(std::chrono::milliseconds limit) {
  const auto deadline = saturating_deadline(clock_.mono(), limit);
  shell::CancelToken never;
  for (;;) {
    if (traits_.cancelled_flag->load(std::memory_order_acquire) ||
        traits_.parked_flag->load(std::memory_order_acquire) ||
        !traits_.in_progress_flag->load(std::memory_order_acquire)) {
      co_return ParkOutcome{};
    }
    if (clock_.mono() >= deadline) {
      co_return std::unexpected(JobError::failed(fmt::format("timed out waiting for {} to park", traits_.name)));
    }
    co_await clock_.sleep(never, PARK_WAIT_POLL);
  }
}

}  // namespace corvane::jobs
