// Transcribes a list of prepared audio chunks with several Whisper workers at once, each with an engine and
// model of its own (never the shared engine). Workers draw from one queue (retries first, both taken from the
// end), try a failed chunk again up to max_retries times and file every chunk as completed or failed; the
// results stay inside the processor. Beside the workers a monitoring loop checks the resource monitor every
// resource_check_interval_ms: after more than 30 s without a change it pauses an overloaded run, and it resumes
// only a pause it made itself (a pause asked for with pause() lasts until resume()).
//
// One run at a time: start_processing stops the previous run and waits for its workers before it refills the
// queue, and a run's monitoring loop ends with its run. The worker count is the smallest of max_workers (at most
// 4), the monitor's safe count and what the memory carries with the model loaded in every worker:
// ⌊0.7 × available MiB ÷ (model file MiB + memory_per_worker_mb)⌋, never below 1.
//
// Workers transcribe inline in their task with no batch-job kind, so the job flags never abort them; the 120 s
// limit of a chunk covers only the wait before its inference begins. Errors are message texts; no exception
// leaves a task. The engine factory, the monitor and the passage of time are injected.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/runtime.h"
#include "util/json.h"
#include "util/result.h"
#include "whisper_engine/system_monitor.h"
#include "whisper_engine/whisper_engine.h"

namespace corvane::whisper_engine::parallel_processor {

using system_monitor::SystemMonitor;
using system_monitor::Timing;
struct Run;

struct ParallelProcessorConfig {
  std::size_t max_workers = 2;
  std::uint64_t memory_per_worker_mb = 512;
  std::uint64_t resource_check_interval_ms = 10000;
  std::uint32_t max_retries = 3;
};

struct AudioChunk {
  std::uint32_t id = 0;
  std::vector<float> data;  // mono, 16 kHz for the engine
  std::uint32_t sample_rate = 0;
  double start_time_ms = 0;
  double duration_ms = 0;
};
// Keys "id", "data", "sample_rate", "start_time_ms", "duration_ms" in that order.
util::OrderedJson to_json(const AudioChunk& chunk);
// All five keys required (the error names the first missing one: "missing field `duration_ms`"), other keys
// ignored, a repeated key refused.
util::Result<AudioChunk> chunk_from_json(const util::OrderedJson& value);

struct TranscriptionResult {
  std::uint32_t chunk_id = 0;
  std::string text;  // as the engine returned it
  double start_time_ms = 0;
  std::uint64_t processing_time_ms = 0;
  std::string model_name;
};

struct ProcessingError {
  std::uint32_t chunk_id = 0;
  std::string error;
  std::uint32_t retry_count = 0;
};

struct ProcessingStatus {
  std::size_t total_chunks = 0;  // pending + processing + completed + failed
  std::size_t pending_chunks = 0;
  std::size_t processing_chunks = 0;
  std::size_t completed_chunks = 0;
  std::size_t failed_chunks = 0;
  std::size_t retry_queue_size = 0;
  bool is_paused = false;
  bool is_stopped = false;
};
util::OrderedJson to_json(const ProcessingStatus& status);

// One worker's engine.
class WorkerEngine {
 public:
  virtual ~WorkerEngine() = default;
  // Discovers the catalogue and loads the model.
  virtual shell::Task<util::Status> load_model(std::string model_name) = 0;
  // Calls `started` when the inference begins (after the engine's own waits).
  virtual shell::Task<util::Result<WhisperTranscription>> transcribe_audio(std::vector<float> samples,
                                                                          std::optional<std::string> language,
                                                                          std::function<void()> started) = 0;
  virtual shell::Task<void> record_accepted(std::string text, std::optional<std::string> language) = 0;
};

struct WorkerEngineFactory {
  // A fresh, empty engine ("Failed to create WhisperEngine: {}" is added by the worker).
  std::function<util::Result<std::shared_ptr<WorkerEngine>>()> create;
  // The size of the named model's file in MiB; none when there is no such model (or no file of it).
  std::function<shell::Task<std::optional<std::uint64_t>>(std::string)> model_file_mib;
};

// Workers on real Whisper engines over `models_dir` (none: the engine's fallback folder).
WorkerEngineFactory whisper_worker_factory(shell::Runtime& runtime, std::optional<std::filesystem::path> models_dir,
                                           EngineOptions options = {});

struct ProcessorHooks {
  WorkerEngineFactory factory;       // required
  Timing timing = Timing::real();
  // The language preference; unset: the process-wide one.
  std::function<std::optional<std::string>()> language;
};

class ParallelProcessor {
 public:
  static util::Result<std::shared_ptr<ParallelProcessor>> create(shell::Runtime& runtime,
                                                                 ParallelProcessorConfig config,
                                                                 std::shared_ptr<SystemMonitor> monitor,
                                                                 ProcessorHooks hooks);
  ~ParallelProcessor();

  // Errors: "Model not found: {}" (no model file of that name), the monitor's, "Cannot start processing: {}" (the
  // primary constraint). A chunk without samples, or with a non-finite one, fails without reaching an engine.
  // Not a coroutine itself, so callers may pass temporaries (shell/runtime.h's coroutine-temporary rule).
  shell::Task<util::Status> start_processing(std::vector<AudioChunk> chunks, std::string model_name);
  struct StartRequest {
    std::vector<AudioChunk> chunks;
    std::string model_name;
  };
  // Sets the stop flag and waits for every worker of the run.
  shell::Task<void> stop_processing();
  shell::Task<ProcessingStatus> get_processing_status();
  // The smaller of max_workers and the monitor's count.
  shell::Task<util::Result<std::size_t>> calculate_safe_worker_count();
  // The interface's pause and resume.
  shell::Task<void> pause();
  shell::Task<void> resume();

  std::size_t max_workers() const { return max_workers_; }
  std::uint64_t memory_per_worker_mb() const { return memory_per_worker_mb_; }
  // Diagnostics: the worker tasks and monitoring loops alive now.
  std::size_t live_workers() const { return live_->workers.load(); }
  std::size_t live_monitoring_loops() const { return live_->loops.load(); }
  // The completed and failed chunks of the last run.
  shell::Task<std::map<std::uint32_t, TranscriptionResult>> completed();
  shell::Task<std::map<std::uint32_t, ProcessingError>> failed();

  struct Shared;
  struct WorkerHandle;
  struct Live {
    std::atomic<std::size_t> workers{0};
    std::atomic<std::size_t> loops{0};
  };

 private:
  ParallelProcessor(shell::Runtime& runtime, ParallelProcessorConfig config, std::shared_ptr<SystemMonitor> monitor,
                    ProcessorHooks hooks);
  shell::Task<util::Status> start(std::shared_ptr<StartRequest> request);
  shell::Task<std::size_t> memory_cap(std::uint64_t model_mib);
  void spawn_workers(std::size_t count, const std::string& model_name);
  void start_resource_monitoring();
  // Ends the current run (when there is one, or `always`) and waits for its workers.
  shell::Task<void> stop_locked(bool always = false);

  shell::Runtime& runtime_;
  std::size_t max_workers_;
  std::uint64_t memory_per_worker_mb_;
  std::uint64_t resource_check_interval_ms_;
  std::uint32_t max_retries_;
  std::shared_ptr<SystemMonitor> monitor_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Live> live_;
  std::vector<std::shared_ptr<WorkerHandle>> workers_;
  std::shared_ptr<Run> run_;
  shell::AsyncMutex run_lock_;  // one start or stop at a time
};

}  // namespace corvane::whisper_engine::parallel_processor
