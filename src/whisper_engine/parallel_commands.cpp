/*
 * Exposes the parallel processor to the interface as commands that share one state: a slot for the
 * processor, the lock that guards it and a system monitor. initialize fills the slot; until then
 * the commands that need a processor answer NOT_INITIALIZED. Replacing, starting and stopping take
 * the lock exclusively, while pausing, resuming and reading the status share it. Audio is cut into
 * chunks by one command, handed to the caller as JSON and passed back as JSON to the start
 * command, so no chunks are kept here in between. The monitor commands work without a processor.
 */
#include "whisper_engine/parallel_commands.h"

#include "whisper_engine/commands.h"

#include <fmt/format.h>

#include <cmath>

#include "config/app_paths.h"
#include "util/log.h"

namespace corvane::whisper_engine::parallel_commands {
namespace {

constexpr std::string_view kLogTarget = "corvane::whisper_engine::parallel_commands";
// Caps the number a caller may ask for; the safe count from the monitor can lower it further.
constexpr std::size_t WORKER_LIMIT = 4;

using parallel_processor::AudioChunk;
using parallel_processor::ParallelProcessor;
using shell::Arg;
using shell::CommandMode;
using shell::OptArg;
using shell::StateParam;
using State = std::shared_ptr<ParallelProcessorState>;
using Text = util::Result<std::string>;

constexpr StateParam<ParallelProcessorState> STATE{"state"};

// A command on the filled slot, under its shared lock.
template <class F>
shell::Task<Text> with_processor_shared(State state, F body) {
  // The guard lives in this coroutine's frame until body has finished, so the processor cannot be
  // replaced while body uses its reference. The slot has to be tested after the lock is held,
  // since an earlier answer could be outdated.
  auto guard = co_await state->processor_lock.read();
  if (!state->processor) co_return util::fail(std::string(NOT_INITIALIZED));
  co_return co_await body(*state->processor);
}

// Tries each part in turn and adds one line for it, good or bad. A failed step does not stop the
// later ones, so the report is complete and the command itself has no error result.
shell::Task<std::string> setup_report(State state, shell::Runtime& runtime) {
  auto& monitor = *state->system_monitor;
  std::string report;
  auto resources = co_await monitor.get_current_resources();
  if (resources) {
    report += fmt::format("✅ System Resources: {:.1f}% CPU, {:.1f}% Memory, {} cores\n", resources->cpu_usage_percent,
                          resources->memory_used_percent, resources->cpu_cores);
  } else {
    report += fmt::format("❌ System monitoring failed: {}\n", resources.error());
  }
  auto status = co_await monitor.check_resource_constraints();
  if (!status) {
    report += fmt::format("❌ Resource constraint check failed: {}\n", status.error());
  } else if (status->can_proceed) {
    report += "✅ Resource constraints: All clear\n";
  } else {
    // The fallback text covers a status that forbids going on but names no primary constraint.
    report += fmt::format("⚠️ Resource constraints: {}\n", status->get_primary_constraint().value_or("Unknown constraint"));
  }
  auto count = co_await monitor.calculate_safe_worker_count();
  report += count ? fmt::format("✅ Safe worker count: {}\n", *count)
                  : fmt::format("❌ Worker calculation failed: {}\n", count.error());
  // A trial only: the processor made here is dropped when the report is done and never enters the
  // slot, so an initialized one stays in use.
  auto made = ParallelProcessor::create(runtime, default_config(), state->system_monitor, state->hooks(runtime));
  report += made ? std::string("✅ Parallel processor: Can be initialized\n")
                 : fmt::format("❌ Parallel processor initialization failed: {}\n", made.error());
  co_return report;
}

// Settles the worker count in two steps, then swaps the new processor in. A request for 10 workers
// is cut to 4, and a safe count of 3 makes it 3; a request for 2 stays 2.
shell::Task<Text> initialize(State state, shell::Runtime& runtime, std::optional<std::uint64_t> max_workers,
                             std::optional<std::uint64_t> memory_mb) {
  auto config = default_config();
  // The minimum is taken in 64 bits before the conversion, so a huge request cannot wrap to a
  // small number where size_t is narrower.
  if (max_workers) config.max_workers = static_cast<std::size_t>(std::min<std::uint64_t>(*max_workers, WORKER_LIMIT));
  if (memory_mb) config.memory_per_worker_mb = *memory_mb;
  auto safe = co_await state->system_monitor->calculate_safe_worker_count();
  if (!safe) co_return util::fail("Failed to calculate safe worker count: " + safe.error());
  config.max_workers = std::min(config.max_workers, *safe);
  // Built before the lock is taken: if this fails, the old processor stays in the slot and keeps
  // running.
  auto made = ParallelProcessor::create(runtime, config, state->system_monitor, state->hooks(runtime));
  if (!made) co_return util::fail("Failed to create parallel processor: " + made.error());
  {
    // Waits until the commands that hold the shared lock are done, so none of them is left with a
    // reference to the replaced processor.
    auto guard = co_await state->processor_lock.write();
    // The replaced processor's run ends here: its workers would otherwise go on holding their models.
    if (state->processor) co_await state->processor->stop_processing();
    state->processor = std::move(*made);
  }
  // Reports the values after the limits were applied, which can be lower than those asked for.
  co_return fmt::format("Parallel processor initialized with {} workers, {}MB memory per worker", config.max_workers,
                        config.memory_per_worker_mb);
}

// Reads all chunks before it takes the lock, so parsing a large list does not hold up other
// commands. One bad chunk refuses the whole list and nothing is started. A parse error is answered
// ahead of NOT_INITIALIZED, and that ahead of the complaint about an empty list.
shell::Task<Text> start(State state, util::OrderedJson chunks_json, std::string model_name) {
  std::vector<AudioChunk> chunks;
  // Needed because the loop below would also run over the values of a JSON object. A string, for
  // instance, is answered with "invalid type: string, expected a sequence".
  if (!chunks_json.is_array()) {
    co_return util::fail(fmt::format("Failed to parse audio chunks: invalid type: {}, expected a sequence",
                                     chunks_json.type_name()));
  }
  for (const auto& element : chunks_json) {
    auto chunk = parallel_processor::chunk_from_json(element);
    if (!chunk) co_return util::fail("Failed to parse audio chunks: " + chunk.error());
    chunks.push_back(std::move(*chunk));
  }
  auto guard = co_await state->processor_lock.write();
  if (!state->processor) co_return util::fail(std::string(NOT_INITIALIZED));
  if (chunks.empty()) co_return util::fail(std::string("Failed to start parallel processing: no audio chunks given"));
  // Taken now because the list is moved away in the next call and the reply still needs its
  // length.
  const std::size_t count = chunks.size();
  auto started = co_await state->processor->start_processing(std::move(chunks), model_name);
  if (!started) co_return util::fail("Failed to start parallel processing: " + started.error());
  co_return fmt::format("Started parallel processing of {} chunks with model {}", count, model_name);
}

}  // namespace

// A null monitor is replaced by a new one, since the commands use system_monitor without testing
// it.
ParallelProcessorState::ParallelProcessorState(std::shared_ptr<system_monitor::SystemMonitor> monitor)
    : system_monitor(monitor ? std::move(monitor) : std::make_shared<system_monitor::SystemMonitor>()) {}

// Picks where the workers look for models; the first source that is set wins. make_hooks replaces
// everything, then come models_dir, the engine's folder and "models" under the application data.
// If none gives a folder, the factory receives an empty optional.
parallel_processor::ProcessorHooks ParallelProcessorState::hooks(shell::Runtime& runtime) const {
  if (make_hooks) return make_hooks(runtime);
  std::optional<std::filesystem::path> folder;
  // A models_dir that is set ends the search, whatever it returns.
  if (models_dir) {
    folder = models_dir();
  } else if (auto set = commands::get_models_directory()) {
    folder = std::move(set);  // the folder start-up gave the Whisper engine
  } else if (auto data = config::app_data_dir()) {
    folder = *data / "models";
  }
  parallel_processor::ProcessorHooks hooks;
  hooks.factory = parallel_processor::whisper_worker_factory(runtime, folder);
  return hooks;
}

// The values are positional, so their order has to follow the declaration of
// ParallelProcessorConfig. Both initialize and the setup report start from them.
parallel_processor::ParallelProcessorConfig default_config() { return {2, 512, 10000, 3}; }

namespace {
// 2^63: below the largest size, and exactly representable as a double.
constexpr double MAX_SAMPLES_PER_CHUNK = 9'223'372'036'854'775'808.0;
}  // namespace

// Cuts the audio into pieces of equal length, the last one taking the rest. At 16000 Hz and the
// default 30000 ms a chunk has 480000 samples, so 1000000 samples give chunks of 480000, 480000
// and 40000, starting at 0, 30000 and 60000 ms.
util::Result<std::vector<AudioChunk>> prepare_audio_chunks(const std::vector<float>& audio, std::uint32_t sample_rate,
                                                           std::optional<double> chunk_ms) {
  const double duration = chunk_ms.value_or(30000.0);
  const double per_chunk = duration * static_cast<double>(sample_rate) / 1000.0;
  // A count beyond what a size can hold cannot be converted (and no audio is that long): refused, like one that
  // gives no sample.
  if (std::isfinite(per_chunk) && per_chunk >= MAX_SAMPLES_PER_CHUNK) {
    return util::fail("Chunk duration and sample rate give more samples per chunk than can be held");
  }
  // Truncated toward zero; a negative or non-number result gives no sample.
  const std::size_t samples_per_chunk =
      std::isfinite(per_chunk) && per_chunk >= 1.0 ? static_cast<std::size_t>(per_chunk) : 0;
  // With 0 the loop below would never advance. This also refuses a sample rate of 0, which keeps
  // the division for duration_ms valid.
  if (samples_per_chunk == 0) {
    return util::fail("Chunk duration and sample rate must give at least one sample per chunk");
  }
  std::vector<AudioChunk> chunks;
  // Empty audio skips the loop and gives an empty list without an error; it is the start command
  // that refuses an empty list.
  for (std::size_t offset = 0, i = 0; offset < audio.size(); offset += samples_per_chunk, ++i) {
    const std::size_t length = std::min(samples_per_chunk, audio.size() - offset);
    AudioChunk c;
    c.id = static_cast<std::uint32_t>(i);
    c.data.assign(audio.begin() + static_cast<std::ptrdiff_t>(offset),
                  audio.begin() + static_cast<std::ptrdiff_t>(offset + length));
    c.sample_rate = sample_rate;
    c.start_time_ms = duration * static_cast<double>(i);
    // Computed from the samples really held, so a last chunk of 40000 samples at 16000 Hz lasts
    // 2500 ms, not the full 30000.
    c.duration_ms = static_cast<double>(length) / static_cast<double>(sample_rate) * 1000.0;
    chunks.push_back(std::move(c));
  }
  return chunks;
}

// Builds the command table. In each entry the descriptors after the lambda supply its parameters
// in the same order, so both must be changed together. The quoted names are what the interface
// sends, so renaming one breaks its callers.
std::vector<shell::CommandEntry> parallel_commands() {
  constexpr CommandMode Task = CommandMode::Task;
  std::vector<shell::CommandEntry> out;
  out.push_back(shell::command(
      "test_parallel_processing_setup", Task, 9,
      [](State state, std::reference_wrapper<shell::Shell> shell) -> shell::Task<std::string> {
        co_return co_await setup_report(std::move(state), shell.get().runtime());
      },
      STATE, shell::AppParam{}));
  out.push_back(shell::command(
      "prepare_audio_chunks", Task, 9,
      [](std::vector<float> audio, std::uint32_t rate, std::optional<double> ms) -> util::Result<util::OrderedJson> {
        auto chunks = prepare_audio_chunks(audio, rate, ms);
        if (!chunks) return util::fail(chunks.error());
        util::OrderedJson list = util::OrderedJson::array();
        for (const auto& c : *chunks) list.push_back(parallel_processor::to_json(c));
        return list;
      },
      Arg<std::vector<float>>{"audioData"}, Arg<std::uint32_t>{"sampleRate"}, OptArg<double>{"chunkDurationMs"}));
  out.push_back(shell::command(
      "calculate_optimal_workers", Task, 9,
      [](State state) -> shell::Task<util::Result<std::size_t>> {
        // The monitor's count is passed on as it is; WORKER_LIMIT is applied only by initialize.
        auto count = co_await state->system_monitor->calculate_safe_worker_count();
        if (!count) co_return util::fail("Failed to calculate optimal workers: " + count.error());
        co_return *count;
      },
      STATE));
  out.push_back(shell::command(
      "check_resource_constraints", Task, 9,
      [](State state) -> shell::Task<util::Result<util::Json>> {
        auto status = co_await state->system_monitor->check_resource_constraints();
        if (!status) co_return util::fail("Failed to check resource constraints: " + status.error());
        co_return system_monitor::to_json(*status);
      },
      STATE));
  out.push_back(shell::command(
      "get_system_resources", Task, 9,
      [](State state) -> shell::Task<util::Result<util::Json>> {
        // Refreshed first so that the figures describe this moment and not an earlier reading.
        co_await state->system_monitor->refresh_system_info();
        auto resources = co_await state->system_monitor->get_current_resources();
        if (!resources) co_return util::fail("Failed to get system resources: " + resources.error());
        co_return system_monitor::to_json(*resources);
      },
      STATE));
  out.push_back(shell::command(
      "get_parallel_processing_status", Task, 9,
      [](State state) -> shell::Task<util::Result<util::OrderedJson>> {
        // Held until the awaited status has been turned into JSON, so the processor cannot be
        // swapped out halfway.
        auto guard = co_await state->processor_lock.read();
        if (!state->processor) co_return util::fail(std::string(NOT_INITIALIZED));
        co_return parallel_processor::to_json(co_await state->processor->get_processing_status());
      },
      STATE));
  out.push_back(shell::command(
      "stop_parallel_processing", Task, 9,
      [](State state) -> shell::Task<Text> {
        // Exclusive, so stopping does not overlap with a start, a pause or a replacement. The
        // processor stays in the slot afterwards, and later commands still find it.
        auto guard = co_await state->processor_lock.write();
        if (!state->processor) co_return util::fail(std::string(NOT_INITIALIZED));
        co_await state->processor->stop_processing();
        co_return std::string("Processing stopped");
      },
      STATE));
  out.push_back(shell::command(
      "resume_parallel_processing", Task, 9,
      [](State state) -> shell::Task<Text> {
        // The lambda captures nothing and gets the processor as an argument, so it depends on no
        // local of this command. The reference is valid only while with_processor_shared holds its
        // lock.
        auto body = [](ParallelProcessor& p) -> shell::Task<Text> {
          CZ_INFO("Resuming parallel processing");
          co_await p.resume();
          co_return std::string("Processing resumed");
        };
        co_return co_await with_processor_shared(std::move(state), body);
      },
      STATE));
  out.push_back(shell::command(
      "pause_parallel_processing", Task, 9,
      [](State state) -> shell::Task<Text> {
        auto body = [](ParallelProcessor& p) -> shell::Task<Text> {
          CZ_INFO("Pausing parallel processing");
          co_await p.pause();
          co_return std::string("Processing paused");
        };
        // The shared lock is enough here: the slot is not changed, and a status request can run at
        // the same time.
        co_return co_await with_processor_shared(std::move(state), body);
      },
      STATE));
  out.push_back(shell::command(
      "start_parallel_processing", Task, 9,
      [](State state, util::OrderedJson chunks, std::string model) -> shell::Task<Text> {
        co_return co_await start(std::move(state), std::move(chunks), std::move(model));
      },
      STATE, Arg<util::OrderedJson>{"audioChunks"}, Arg<std::string>{"modelName"}));
  out.push_back(shell::command(
      "initialize_parallel_processor", Task, 9,
      [](State state, std::reference_wrapper<shell::Shell> shell, std::optional<std::uint64_t> workers,
         std::optional<std::uint64_t> memory) -> shell::Task<Text> {
        // The value sent as "memoryBudgetMb" becomes the memory of each worker, not a total
        // divided among them. Both numbers are optional, and an absent one keeps the default.
        co_return co_await initialize(std::move(state), shell.get().runtime(), workers, memory);
      },
      STATE, shell::AppParam{}, OptArg<std::uint64_t>{"maxWorkers"}, OptArg<std::uint64_t>{"memoryBudgetMb"}));
  return out;
}

}  // namespace corvane::whisper_engine::parallel_commands
