// The eleven interface commands of the parallel batch processor and the resource monitor, and the one state
// they share (registered before any window): an empty processor slot, filled by initialize_parallel_processor,
// and the process's one SystemMonitor. The monitor commands work from the start; status, pause, resume, stop
// and start answer "Parallel processor not initialized" until a processor exists.
//
// Concurrency: the slot's lock is taken shared by status, pause and resume, exclusively by start, stop and
// initialise (stop holds it until every worker has ended); locks are taken slot first, then the processor's.
// initialize_parallel_processor stops the processor it replaces. Failures are plain texts.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "shell/dispatcher.h"
#include "shell/runtime.h"
#include "whisper_engine/parallel_processor.h"
#include "whisper_engine/system_monitor.h"

namespace corvane::whisper_engine::parallel_commands {

inline constexpr std::string_view NOT_INITIALIZED = "Parallel processor not initialized";

struct ParallelProcessorState {
  // The workers' engines and time. Unset: real Whisper engines over models_dir() and real time.
  std::function<parallel_processor::ProcessorHooks(shell::Runtime&)> make_hooks;
  // The Whisper models folder of the workers' engines; unset: the Whisper engine's models folder, else
  // "<app data>/models".
  std::function<std::optional<std::filesystem::path>()> models_dir;

  // Takes the monitor's first snapshot (the Linux reader when none is given).
  explicit ParallelProcessorState(std::shared_ptr<system_monitor::SystemMonitor> monitor = nullptr);

  parallel_processor::ProcessorHooks hooks(shell::Runtime& runtime) const;

  shell::AsyncRwLock processor_lock;
  std::shared_ptr<parallel_processor::ParallelProcessor> processor;
  std::shared_ptr<system_monitor::SystemMonitor> system_monitor;
};

// The default configuration of initialize_parallel_processor and the self-test.
parallel_processor::ParallelProcessorConfig default_config();

// The chunks of prepare_audio_chunks; refuses a request that gives no sample per chunk, or more than 2^63.
util::Result<std::vector<parallel_processor::AudioChunk>> prepare_audio_chunks(const std::vector<float>& audio,
                                                                                std::uint32_t sample_rate,
                                                                                std::optional<double> chunk_ms);

std::vector<shell::CommandEntry> parallel_commands();

}  // namespace corvane::whisper_engine::parallel_commands
