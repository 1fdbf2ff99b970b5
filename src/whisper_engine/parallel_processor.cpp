/*
 * Runs queued audio chunks through up to four worker coroutines and watches system resources
 * beside them. start refuses what cannot run, ends the previous run, refills the queue and then
 * spawns the workers and a MonitoringLoop. A chunk goes from pending to processing and on to
 * completed, failed or back through the retry queue. Processor, workers and loop meet in one
 * Shared object: the queue sits behind an async lock, the flags behind a plain mutex. A run must
 * be joined through stop_locked before queue or flags are reset, since its workers still read
 * both.
 */
#include "whisper_engine/parallel_processor.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include "config/language_preference.h"
#include "shell/dispatcher.h"
#include "util/log.h"

namespace corvane::whisper_engine::parallel_processor {
namespace {

constexpr std::string_view kLogTarget = "corvane::whisper_engine::parallel_processor";
// Serves twice: as the ceiling on the configured worker count, and in memory_cap as the answer for
// "no memory limit known".
constexpr std::size_t WORKER_LIMIT = 4;
// Pauses and an empty queue are polled, not signalled, so a worker may notice a resume or a
// returned chunk about 100 ms late.
constexpr auto IDLE_WAIT = std::chrono::milliseconds(100);
constexpr auto TRANSCRIPTION_LIMIT = std::chrono::seconds(120);
constexpr auto PAUSE_SPACING = std::chrono::seconds(30);
constexpr std::uint64_t MIB = 1048576;

// With distinct ids a chunk sits in exactly one of these containers whenever queue_lock is free,
// because each move between them happens under one write lock. The maps are keyed by chunk id, so
// a repeated id replaces the earlier entry.
struct ChunkQueue {
  std::vector<AudioChunk> pending;
  // The number is how many attempts have already failed: 1 after the first failure.
  std::vector<std::pair<AudioChunk, std::uint32_t>> retry_queue;
  std::map<std::uint32_t, AudioChunk> processing;
  std::map<std::uint32_t, TranscriptionResult> completed;
  std::map<std::uint32_t, ProcessingError> failed;
};

// paused_by_monitor has a meaning only while paused is set. It tells the monitoring loop whether
// it may lift the pause, so code that changes paused must settle both.
struct Flags {
  bool paused = false;
  bool paused_by_monitor = false;
  bool stopped = false;
};


class WhisperWorkerEngine final : public WorkerEngine {
 public:
  explicit WhisperWorkerEngine(std::shared_ptr<WhisperEngine> engine) : engine_(std::move(engine)) {}

  shell::Task<util::Status> load_model(std::string model_name) override {
    // The catalogue is empty until a discovery; without one every name is unknown.
    co_await engine_->discover_models();
    co_return co_await engine_->load_model(std::move(model_name), std::nullopt);
  }

  shell::Task<util::Result<WhisperTranscription>> transcribe_audio(std::vector<float> samples,
                                                                  std::optional<std::string> language,
                                                                  std::function<void()> started) override {
    // The engine belongs to this worker alone and its model is loaded: nothing else holds its locks, so the
    // inference begins at once.
    started();
    co_return co_await engine_->transcribe_audio(std::move(samples), std::move(language));
  }

  shell::Task<void> record_accepted(std::string text, std::optional<std::string> language) override {
    co_await engine_->record_accepted_transcription(std::move(text));
    co_await engine_->record_accepted_language(std::move(language));
  }

 private:
  std::shared_ptr<WhisperEngine> engine_;
};

}  // namespace

// One run's end, seen by its monitoring loop: a later run's loop never keeps an earlier one alive.
struct Run {
  std::atomic<bool> ended{false};
};

// Owned jointly by the processor, its workers and its loops. It must not hold a pointer that keeps
// the processor alive, or dropping the processor would no longer run the destructor that stops
// them. The runtime is a plain reference and has to outlive all of them.
struct ParallelProcessor::Shared {
  shell::Runtime& runtime;
  ProcessorHooks hooks;
  std::uint32_t max_retries = 0;
  shell::AsyncRwLock queue_lock;
  ChunkQueue queue;
  std::mutex flags_mutex;
  Flags flags;
  shell::Channel<int> permits;  // the worker semaphore: one value per free permit

  Shared(shell::Runtime& r, ProcessorHooks h, std::uint32_t retries)
      : runtime(r), hooks(std::move(h)), max_retries(retries) {}

  Flags read_flags() {
    std::lock_guard lock(flags_mutex);
    return flags;
  }
  // The change runs under a non-recursive mutex: it must be short and must not call read_flags or
  // update_flags itself. Related flags belong in one change, so that no reader sees half of it.
  template <class F>
  void update_flags(F change) {
    std::lock_guard lock(flags_mutex);
    change(flags);
  }
};

// The join point of one worker task: it sends once when it ends, the abnormal failure if there was one.
struct ParallelProcessor::WorkerHandle {
  std::uint32_t id = 0;
  shell::Channel<std::optional<std::string>> done;
};

namespace {

using Shared = ParallelProcessor::Shared;

// The first of a transcription's result and its deadline.
struct Race {
  shell::Channel<bool> signal;  // true: the result is in; false: the deadline passed
  std::atomic<bool> started{false};
  std::mutex mutex;
  std::optional<util::Result<WhisperTranscription>> result;
};

// The result is stored before the signal goes out. In the other order the worker could wake and
// dereference an empty optional.
shell::Task<void> transcribe_into(std::shared_ptr<Race> race, std::shared_ptr<WorkerEngine> engine,
                                  std::vector<float> samples, std::optional<std::string> language) {
  std::function<void()> started = [race] { race->started = true; };
  auto result = co_await engine->transcribe_audio(std::move(samples), std::move(language), started);
  {
    std::lock_guard lock(race->mutex);
    race->result = std::move(result);
  }
  race->signal.send(true);
}

// Nothing cancels this task when the result comes first. It sleeps to its end and sends a false
// that nobody reads any more, which is harmless because it holds its own reference to the race.
// Timing is taken by value for the same reason: the worker may be gone by then.
shell::Task<void> deadline_of(std::shared_ptr<Race> race, Timing timing) {
  co_await timing.sleep(TRANSCRIPTION_LIMIT);
  race->signal.send(false);
}

class Worker : public std::enable_shared_from_this<Worker> {
 public:
  Worker(std::shared_ptr<Shared> shared, std::shared_ptr<ParallelProcessor::Live> live, std::uint32_t id,
         std::string model_name, std::shared_ptr<ParallelProcessor::WorkerHandle> handle)
      : shared_(std::move(shared)), live_(std::move(live)), id_(id), model_name_(std::move(model_name)),
        handle_(std::move(handle)) {}

  shell::Task<void> run() {
    // Keeps the worker alive across every suspension of this coroutine, independent of the handle
    // the spawner holds.
    auto self = shared_from_this();
    std::optional<std::string> abnormal;
    try {
      // An error of the start (permit, engine, model) goes to nobody but the task's handle.
      (void)co_await body();
    } catch (const std::exception& e) {
      abnormal = e.what();
    } catch (...) {
      abnormal = "unknown failure";
    }
    // Counted down before the join signal, so that whoever has waited on the handle already sees
    // the lower number.
    live_->workers.fetch_sub(1);
    handle_->done.send(std::move(abnormal));
  }

 private:
  shell::Task<util::Status> body() {
    auto permit = co_await shared_->permits.receive();
    if (!permit) co_return util::fail("Failed to acquire worker permit: semaphore closed");
    // Gives the permit back on every way out of body: a normal end, a failed engine or model, or
    // an exception. A lost permit would leave a worker of some later run waiting in receive. Since
    // body's locals are gone before run sends its join signal, the next run finds the permits in
    // place.
    struct PermitBack {
      Shared* shared;
      ~PermitBack() { shared->permits.send(1); }
    } permit_back{shared_.get()};
    CZ_INFO("Worker {} started", id_);
    {
      // Held for writing through creation and loading. engine_ is assigned last, so a non-null
      // engine_ means that its model is loaded; a failure leaves it null and ends this worker
      // alone.
      auto slot = co_await engine_lock_.write();
      auto created = shared_->hooks.factory.create();
      if (!created) co_return util::fail("Failed to create WhisperEngine: " + created.error());
      std::shared_ptr<WorkerEngine> engine = *created;
      auto loaded = co_await engine->load_model(model_name_);
      if (!loaded) co_return util::fail(fmt::format("Failed to load model {}: {}", model_name_, loaded.error()));
      engine_ = std::move(engine);
      CZ_INFO("Worker {} loaded model {}", id_, model_name_);
    }
    for (;;) {
      // Checked between chunks, so a chunk in hand is transcribed and filed before a stop takes
      // effect. Chunks still pending stay in the queue and show up in the status.
      if (shared_->read_flags().stopped) break;
      // A stop ends the wait, and the worker takes one more chunk.
      while (true) {
        // One copy of the flags serves both tests, so they describe the same moment.
        const Flags flags = shared_->read_flags();
        if (!flags.paused || flags.stopped) break;
        co_await shared_->hooks.timing.sleep(IDLE_WAIT);
      }
      std::optional<std::pair<AudioChunk, std::uint32_t>> taken;
      {
        // Taking from the back is cheap on a vector and reverses the order: chunks 0, 1, 2 are
        // started as 2, 1, 0. Callers who need the original order have to sort by id or start
        // time.
        auto guard = co_await shared_->queue_lock.write();
        auto& q = shared_->queue;
        if (!q.retry_queue.empty()) {
          taken = std::move(q.retry_queue.back());
          q.retry_queue.pop_back();
        } else if (!q.pending.empty()) {
          taken.emplace(std::move(q.pending.back()), 0);
          q.pending.pop_back();
        }
        // Entered in processing under the same lock that removed it from its queue. Otherwise
        // another worker could find all three containers empty in between and leave while this
        // chunk may still come back for a retry. The chunk is copied because the worker goes on
        // using its own.
        if (taken) q.processing.insert_or_assign(taken->first.id, taken->first);
      }
      if (!taken) {
        bool drained = false;
        {
          auto guard = co_await shared_->queue_lock.read();
          const auto& q = shared_->queue;
          // processing counts too: a chunk in another worker's hands can fail and return to the
          // retry queue, so an idle worker waits until none is left.
          drained = q.pending.empty() && q.retry_queue.empty() && q.processing.empty();
        }
        if (drained) break;
        co_await shared_->hooks.timing.sleep(IDLE_WAIT);
        continue;
      }
      // Both calls take the chunk by reference. That holds because taken lives in this coroutine's
      // frame until they have finished.
      auto outcome = co_await process_chunk_safely(taken->first);
      co_await file(taken->first, taken->second, std::move(outcome));
    }
    CZ_INFO("Worker {} stopped", id_);
    co_return util::ok();
  }

  // Runs one attempt and reports failures as error texts, which file turns into a retry or a final
  // failure. The transcription runs in a task of its own, so this coroutine can give up on one
  // that has not begun. An input the engine check refuses fails here before any task is spawned,
  // and uses up its retries like any other failure.
  shell::Task<util::Result<TranscriptionResult>> process_chunk_safely(const AudioChunk& chunk) {
    const auto began = shared_->hooks.timing.now();
    CZ_DEBUG("Worker {} processing chunk {} ({:.1f}s audio)", id_, chunk.id, chunk.duration_ms / 1000.0);
    if (auto fit = speech::check_engine_input(chunk.data); !fit) {
      co_return util::fail(fmt::format("Transcription failed for chunk {}: {}", chunk.id, fit.error()));
    }
    // Held to the end of the method, so engine_ cannot be replaced between the check below and the
    // recording of the accepted text.
    auto slot = co_await engine_lock_.read();
    if (!engine_) co_return util::fail(fmt::format("WhisperEngine not loaded for worker {}", id_));
    std::optional<std::string> language =
        shared_->hooks.language ? shared_->hooks.language() : config::get_language_preference_internal();

    auto race = std::make_shared<Race>();
    auto engine = engine_;
    // A copy, because chunk.data must stay whole: file puts the same chunk into the retry queue if
    // this attempt fails.
    auto samples = chunk.data;
    // Calling this moves the samples out, so it is good for a single call. It owns all it needs
    // and can outlive this method after a timeout.
    auto call = [race, engine, samples = std::move(samples), language]() mutable {
      return transcribe_into(race, engine, std::move(samples), std::move(language));
    };
    shared_->runtime.spawn_task(std::move(call));
    auto timing = shared_->hooks.timing;
    auto limit = [race, timing]() { return deadline_of(race, timing); };
    shared_->runtime.spawn_task(std::move(limit));
    // Example: if inference begins after 110 s and takes 40 s, the false at 120 s finds started
    // set, the loop waits again, and the true at 150 s ends it. Had the engine still been waiting
    // at 120 s, the chunk would fail with the timeout text.
    for (;;) {
      auto signal = co_await race->signal.receive();
      if (signal && *signal) break;
      // The limit covers only the wait before the inference; a begun inference runs to its end.
      if (!race->started.load()) co_return util::fail(fmt::format("Transcription timeout for chunk {}", chunk.id));
    }
    // The pointer needs no check: a true signal is sent only after the result was stored.
    util::Result<WhisperTranscription> result = [&] {
      std::lock_guard lock(race->mutex);
      return std::move(*race->result);
    }();
    if (!result) co_return util::fail(fmt::format("Transcription failed for chunk {}: {}", chunk.id, result.error()));

    std::string trimmed = result->text;
    const auto first = trimmed.find_first_not_of(" \t\r\n\f\v");
    // For " hi\n" first is 1 and the last kept position is 2, giving a length of 2 and "hi". Text
    // of whitespace alone becomes empty and is not recorded as accepted, yet the chunk still
    // counts as completed.
    trimmed = first == std::string::npos ? std::string() : trimmed.substr(first, trimmed.find_last_not_of(" \t\r\n\f\v") - first + 1);
    if (!trimmed.empty()) co_await engine_->record_accepted(std::move(trimmed), result->language);

    // The untrimmed text goes into the result; trimming concerns just the copy handed to the
    // engine.
    TranscriptionResult done{chunk.id, std::move(result->text), chunk.start_time_ms, 0, model_name_};
    // Measured from the start of this attempt, with the language lookup, the wait before inference
    // and the recording included. Earlier failed attempts are not added.
    done.processing_time_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(shared_->hooks.timing.now() - began).count());
    CZ_DEBUG("Worker {} completed chunk {} in {}ms", id_, chunk.id, done.processing_time_ms);
    co_return done;
  }

  // Takes the chunk out of processing and puts it in its next place under one write lock, so
  // neither the drained test nor a status reading catches it in between. With max_retries 3 the
  // attempts carry retry 0, 1, 2 and 3: the first three failures requeue it, the fourth files it
  // as failed with retry_count 3. With max_retries 0 the first failure is final.
  shell::Task<void> file(const AudioChunk& chunk, std::uint32_t retry, util::Result<TranscriptionResult> outcome) {
    auto guard = co_await shared_->queue_lock.write();
    auto& q = shared_->queue;
    q.processing.erase(chunk.id);
    if (outcome) {
      q.completed.insert_or_assign(chunk.id, std::move(*outcome));
    } else if (retry < shared_->max_retries) {
      q.retry_queue.emplace_back(chunk, retry + 1);
      CZ_WARN("Worker {} failed chunk {}, queued for retry {}/{}", id_, chunk.id, retry + 1, shared_->max_retries);
    } else {
      q.failed.insert_or_assign(chunk.id, ProcessingError{chunk.id, outcome.error(), retry});
      CZ_ERROR("Worker {} permanently failed chunk {} after {} retries", id_, chunk.id, retry);
    }
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<ParallelProcessor::Live> live_;
  std::uint32_t id_;
  std::string model_name_;
  std::shared_ptr<ParallelProcessor::WorkerHandle> handle_;
  shell::AsyncRwLock engine_lock_;
  std::shared_ptr<WorkerEngine> engine_;
};

// Pauses and resumes a run through the shared flags alone; it does not touch workers or queue, so
// a pause takes effect between chunks. It holds the shared part and not the processor, and
// stop_locked does not wait for it: it ends when its current sleep is over.
class MonitoringLoop : public std::enable_shared_from_this<MonitoringLoop> {
 public:
  MonitoringLoop(std::shared_ptr<Shared> shared, std::shared_ptr<ParallelProcessor::Live> live,
                 std::shared_ptr<SystemMonitor> monitor, std::shared_ptr<Run> run, std::uint64_t interval_ms)
      : shared_(std::move(shared)), live_(std::move(live)), monitor_(std::move(monitor)), run_(std::move(run)),
        interval_(std::chrono::milliseconds(interval_ms)) {}

  shell::Task<void> run() {
    auto self = shared_from_this();
    const auto& timing = shared_->hooks.timing;
    // Starting from now means an overload in the first 30 s of a run does not pause it.
    auto last_change = timing.now();
    while (!ended()) {
      co_await timing.sleep(interval_);
      // Asked again after the sleep, since the run may have ended meanwhile and its loop must not
      // change the flags of the next one.
      if (ended()) break;
      auto status = co_await monitor_->check_resource_constraints();
      // A failed check leaves the flags as they are: a paused run stays paused and a running one
      // goes on.
      if (!status) {
        CZ_ERROR("Failed to check system resources: {}", status.error());
        continue;
      }
      if (!status->can_proceed) {
        // Strictly more than 30 s must have passed since the run began or since this branch last
        // ran; a resume does not move that mark. This keeps resources hovering around the limit
        // from pausing the run at every check. Resuming below has no such spacing.
        if (timing.now() - last_change > PAUSE_SPACING) {
          CZ_WARN("Resource constraint detected: {}",
                  status->get_primary_constraint().value_or("Resource constraints violated"));
          // A pause the interface asked for stays the interface's.
          shared_->update_flags([](Flags& f) {
            if (!f.paused) f.paused_by_monitor = true;
            f.paused = true;
          });
          last_change = timing.now();
        }
        continue;
      }
      bool resumed = false;
      // Test and change share one lock, so a pause() arriving at the same time is either seen here
      // or applied afterwards, and is not lost.
      shared_->update_flags([&resumed](Flags& f) {
        if (f.paused && f.paused_by_monitor) {
          f.paused = false;
          f.paused_by_monitor = false;
          resumed = true;
        }
      });
      if (resumed) CZ_INFO("Resources available, auto-resuming processing");
    }
    live_->loops.fetch_sub(1);
  }

 private:
  // Both conditions are needed. The next start clears stopped, possibly while this loop sleeps,
  // but the Run it holds stays ended. The processor's destructor, in turn, sets only stopped.
  bool ended() const { return run_->ended.load() || shared_->read_flags().stopped; }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<ParallelProcessor::Live> live_;
  std::shared_ptr<SystemMonitor> monitor_;
  std::shared_ptr<Run> run_;
  std::chrono::steady_clock::duration interval_;
};

}  // namespace

util::OrderedJson to_json(const AudioChunk& chunk) {
  util::OrderedJson j = util::OrderedJson::object();
  j["id"] = chunk.id;
  j["data"] = chunk.data;
  j["sample_rate"] = chunk.sample_rate;
  j["start_time_ms"] = chunk.start_time_ms;
  j["duration_ms"] = chunk.duration_ms;
  return j;
}

util::Result<AudioChunk> chunk_from_json(const util::OrderedJson& value) {
  if (!value.is_object()) {
    return util::fail(std::string("invalid type: ") + value.type_name() + ", expected struct AudioChunk");
  }
  // All keys are looked for before any value is decoded, so an object with a malformed id and no
  // duration_ms is reported as missing duration_ms.
  for (std::string_view key : {"id", "data", "sample_rate", "start_time_ms", "duration_ms"}) {
    if (!value.contains(key)) return util::fail(fmt::format("missing field `{}`", key));
  }
  AudioChunk chunk;
  auto id = shell::decode_json<std::uint32_t>(value["id"]);
  if (!id) return util::fail(id.error());
  chunk.id = *id;
  const auto& data = value["data"];
  if (!data.is_array()) return util::fail(std::string("invalid type: ") + data.type_name() + ", expected a sequence");
  chunk.data.reserve(data.size());
  for (const auto& sample : data) {
    auto s = shell::decode_json<float>(sample);
    if (!s) return util::fail(s.error());
    chunk.data.push_back(*s);
  }
  auto rate = shell::decode_json<std::uint32_t>(value["sample_rate"]);
  if (!rate) return util::fail(rate.error());
  chunk.sample_rate = *rate;
  auto start = shell::decode_json<double>(value["start_time_ms"]);
  if (!start) return util::fail(start.error());
  chunk.start_time_ms = *start;
  auto duration = shell::decode_json<double>(value["duration_ms"]);
  if (!duration) return util::fail(duration.error());
  chunk.duration_ms = *duration;
  return chunk;
}

util::OrderedJson to_json(const ProcessingStatus& s) {
  util::OrderedJson j = util::OrderedJson::object();
  j["total_chunks"] = s.total_chunks;
  j["pending_chunks"] = s.pending_chunks;
  j["processing_chunks"] = s.processing_chunks;
  j["completed_chunks"] = s.completed_chunks;
  j["failed_chunks"] = s.failed_chunks;
  j["retry_queue_size"] = s.retry_queue_size;
  j["is_paused"] = s.is_paused;
  j["is_stopped"] = s.is_stopped;
  return j;
}

// Both functions capture the runtime by reference, so it must outlive the factory; folder and
// options are copied.
WorkerEngineFactory whisper_worker_factory(shell::Runtime& runtime, std::optional<std::filesystem::path> models_dir,
                                           EngineOptions options) {
  WorkerEngineFactory factory;
  factory.create = [&runtime, models_dir, options]() -> util::Result<std::shared_ptr<WorkerEngine>> {
    auto engine = WhisperEngine::new_with_models_dir(runtime, models_dir, options);
    if (!engine) return util::fail(engine.error());
    return std::shared_ptr<WorkerEngine>(std::make_shared<WhisperWorkerEngine>(std::move(*engine)));
  };
  // Looks the model up through a temporary engine of its own and loads nothing. The coroutine
  // reads its captures from this stored function object, so the factory must live until the task
  // has finished; start uses the one inside Shared.
  factory.model_file_mib = [&runtime, models_dir,
                            options](std::string name) -> shell::Task<std::optional<std::uint64_t>> {
    auto engine = WhisperEngine::new_with_models_dir(runtime, models_dir, options);
    if (!engine) co_return std::nullopt;
    std::shared_ptr<WhisperEngine> catalogue = std::move(*engine);
    co_await catalogue->discover_models();
    auto models = co_await catalogue->available_models();
    auto it = models.find(name);
    if (it == models.end()) co_return std::nullopt;
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(it->second.path, ec);
    if (ec) co_return std::nullopt;
    // Rounds down: 1572864 bytes give 1, and a file under one MiB gives 0, which still counts as
    // found.
    co_return bytes / MIB;
  };
  return factory;
}

ParallelProcessor::ParallelProcessor(shell::Runtime& runtime, ParallelProcessorConfig config,
                                     std::shared_ptr<SystemMonitor> monitor, ProcessorHooks hooks)
    : runtime_(runtime),
      max_workers_(std::min(config.max_workers, WORKER_LIMIT)),
      memory_per_worker_mb_(config.memory_per_worker_mb),
      resource_check_interval_ms_(config.resource_check_interval_ms),
      max_retries_(config.max_retries),
      monitor_(std::move(monitor)),
      shared_(std::make_shared<Shared>(runtime, std::move(hooks), config.max_retries)),
      live_(std::make_shared<Live>()) {
  if (config.max_workers > WORKER_LIMIT) {
    CZ_WARN("Limiting workers from {} to {} for system safety", config.max_workers, WORKER_LIMIT);
  }
  // Permits are issued once for the processor's whole life, and workers give them back. A
  // max_workers of 6 yields four. start does not spawn more than max_workers_, so with the
  // previous run joined each new worker finds a permit waiting.
  for (std::size_t i = 0; i < max_workers_; ++i) shared_->permits.send(1);
  CZ_INFO("Parallel processor initialized with {} workers", max_workers_);
}

util::Result<std::shared_ptr<ParallelProcessor>> ParallelProcessor::create(shell::Runtime& runtime,
                                                                           ParallelProcessorConfig config,
                                                                           std::shared_ptr<SystemMonitor> monitor,
                                                                           ProcessorHooks hooks) {
  if (!monitor) return util::fail("No system monitor");
  // Calling an empty std::function throws, so the two that every run needs are checked here. The
  // language hook may stay empty because its caller tests it.
  if (!hooks.factory.create || !hooks.factory.model_file_mib) return util::fail("No worker engine factory");
  return std::shared_ptr<ParallelProcessor>(
      new ParallelProcessor(runtime, config, std::move(monitor), std::move(hooks)));
}

// A destructor cannot co_await, so this does not wait for the tasks. The flag alone is enough for
// workers and loop, as nothing can start another run and clear it.
ParallelProcessor::~ParallelProcessor() {
  // Workers and the loop hold the shared part, not the processor: a dropped processor lets them end.
  shared_->update_flags([](Flags& f) { f.stopped = true; });
}

shell::Task<util::Result<std::size_t>> ParallelProcessor::calculate_safe_worker_count() {
  auto system = co_await monitor_->calculate_safe_worker_count();
  if (!system) co_return util::fail(system.error());
  const std::size_t count = std::min(max_workers_, *system);
  CZ_INFO("Calculated safe worker count: {} (system: {}, config: {})", count, *system, max_workers_);
  co_return count;
}

// Caps the workers by the memory they would need with the model in each. With the limit at 70
// percent, 8192 MiB available, a 1500 MiB model and 512 MiB per worker, 5734.4 / 2012 gives 2. A
// failed reading or a zero need sets no cap of its own.
shell::Task<std::size_t> ParallelProcessor::memory_cap(std::uint64_t model_mib) {
  // Every worker loads the model: plan its file beside the per-worker figure.
  auto reading = co_await monitor_->get_current_resources();
  if (!reading) co_return WORKER_LIMIT;
  const double per_worker = static_cast<double>(model_mib + memory_per_worker_mb_);
  if (per_worker <= 0) co_return WORKER_LIMIT;
  const auto cap = static_cast<std::size_t>(SystemMonitor::max_memory_percent / 100.0 *
                                            static_cast<double>(reading->available_memory_mb) / per_worker);
  // A model too large for the share computes to 0; one worker is still allowed.
  co_return std::max<std::size_t>(cap, 1);
}

shell::Task<util::Status> ParallelProcessor::start_processing(std::vector<AudioChunk> chunks, std::string model_name) {
  // Moves the arguments to the heap, so the coroutine owns them and its references into the
  // request stay valid across suspensions.
  auto request = std::make_shared<StartRequest>(StartRequest{std::move(chunks), std::move(model_name)});
  return start(std::move(request));
}

// Everything that can refuse the request comes before stop_locked, so a refused start leaves the
// previous run working and its results readable. run_lock_ is held throughout, which makes a
// concurrent start or stop wait.
shell::Task<util::Status> ParallelProcessor::start(std::shared_ptr<StartRequest> request) {
  auto& chunks = request->chunks;
  const std::string& model_name = request->model_name;
  auto run_guard = co_await run_lock_.lock();
  CZ_INFO("Starting parallel processing of {} chunks with model {}", chunks.size(), model_name);
  // Workers that cannot load the model would only fail every chunk: a model without a file is refused here.
  const auto model_mib = co_await shared_->hooks.factory.model_file_mib(model_name);
  if (!model_mib) co_return util::fail(fmt::format("Model not found: {}", model_name));
  auto status = co_await monitor_->check_resource_constraints();
  if (!status) co_return util::fail(status.error());
  if (!status->can_proceed) {
    co_return util::fail("Cannot start processing: " +
                         status->get_primary_constraint().value_or("Resource constraints violated"));
  }
  auto safe = co_await calculate_safe_worker_count();
  if (!safe) co_return util::fail(safe.error());
  const std::size_t cap = co_await memory_cap(*model_mib);
  const std::size_t count = std::min(*safe, cap);
  if (count < *safe) CZ_INFO("Memory for model {} carries {} workers", model_name, count);

  // One run at a time: the previous run's workers end before the queue is refilled under them.
  co_await stop_locked();
  {
    auto guard = co_await shared_->queue_lock.write();
    // Drops the previous run's results along with its leftover chunks.
    shared_->queue = ChunkQueue{};
    shared_->queue.pending = std::move(chunks);
  }
  // Must come after the old workers have ended, or they could miss their stop, and before the new
  // ones are spawned, or they would quit at once. It also clears a pause set before this start.
  shared_->update_flags([](Flags& f) { f = Flags{}; });
  spawn_workers(count, model_name);
  start_resource_monitoring();
  CZ_INFO("Parallel processing started with {} workers", count);
  co_return util::ok();
}

void ParallelProcessor::spawn_workers(std::size_t count, const std::string& model_name) {
  workers_.clear();
  for (std::uint32_t id = 0; id < count; ++id) {
    CZ_INFO("Creating worker {}", id);
    auto handle = std::make_shared<WorkerHandle>();
    handle->id = id;
    auto worker = std::make_shared<Worker>(shared_, live_, id, model_name, handle);
    // Counted before the spawn: a task that ended first would take the unsigned counter below
    // zero.
    live_->workers.fetch_add(1);
    runtime_.spawn_task([worker] { return worker->run(); });
    workers_.push_back(std::move(handle));
  }
}

void ParallelProcessor::start_resource_monitoring() {
  // A fresh object for each run; the old loop keeps its own, already marked as ended.
  run_ = std::make_shared<Run>();
  auto loop = std::make_shared<MonitoringLoop>(shared_, live_, monitor_, run_, resource_check_interval_ms_);
  live_->loops.fetch_add(1);
  runtime_.spawn_task([loop] { return loop->run(); });
}

shell::Task<void> ParallelProcessor::stop_processing() {
  auto run_guard = co_await run_lock_.lock();
  co_await stop_locked(true);
}

// The caller must hold run_lock_. Without a run it returns at once, so a first start does nothing
// here; stop_processing passes true, so that the stopped flag is set and reported even then.
shell::Task<void> ParallelProcessor::stop_locked(bool always) {
  if (!always && workers_.empty() && !run_) co_return;
  CZ_INFO("Stopping parallel processing");
  shared_->update_flags([](Flags& f) { f.stopped = true; });
  if (run_) run_->ended = true;
  for (auto& worker : workers_) {
    // Each handle delivers once, and a worker that finished long ago has already sent, so this
    // does not block on it. Failures to load the engine or model do not appear here; exceptions
    // do.
    auto ended = co_await worker->done.receive();
    if (ended && *ended) CZ_ERROR("Worker {} failed to stop cleanly: {}", worker->id, **ended);
  }
  workers_.clear();
  run_.reset();
  CZ_INFO("All workers stopped");
}

// Queue and flags are read one after the other under different locks, so the counts and the flags
// may belong to slightly different moments.
shell::Task<ProcessingStatus> ParallelProcessor::get_processing_status() {
  ProcessingStatus s;
  {
    auto guard = co_await shared_->queue_lock.read();
    const auto& q = shared_->queue;
    s.pending_chunks = q.pending.size();
    s.processing_chunks = q.processing.size();
    s.completed_chunks = q.completed.size();
    s.failed_chunks = q.failed.size();
    s.retry_queue_size = q.retry_queue.size();
    // Chunks waiting for a retry appear only in retry_queue_size: of 10 chunks with one waiting,
    // the total reads 9 until a worker takes it.
    s.total_chunks = s.pending_chunks + s.processing_chunks + s.completed_chunks + s.failed_chunks;
  }
  const Flags flags = shared_->read_flags();
  s.is_paused = flags.paused;
  s.is_stopped = flags.stopped;
  co_return s;
}

// Clearing paused_by_monitor also takes over a pause the loop had made, which the loop then no
// longer lifts.
shell::Task<void> ParallelProcessor::pause() {
  shared_->update_flags([](Flags& f) {
    f.paused = true;
    f.paused_by_monitor = false;
  });
  co_return;
}

// Lifts a pause from either source. The monitoring loop may set a new one if resources are still
// short at a later check.
shell::Task<void> ParallelProcessor::resume() {
  shared_->update_flags([](Flags& f) {
    f.paused = false;
    f.paused_by_monitor = false;
  });
  co_return;
}

// Returns a copy, which stays valid when a later start empties the queue. Called during a run, it
// holds what has been filed so far.
shell::Task<std::map<std::uint32_t, TranscriptionResult>> ParallelProcessor::completed() {
  auto guard = co_await shared_->queue_lock.read();
  co_return shared_->queue.completed;
}

shell::Task<std::map<std::uint32_t, ProcessingError>> ParallelProcessor::failed() {
  auto guard = co_await shared_->queue_lock.read();
  co_return shared_->queue.failed;
}

}  // namespace corvane::whisper_engine::parallel_processor
