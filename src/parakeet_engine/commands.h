// The process's one Parakeet engine and the interface's commands for it.
//
// The slot `PARAKEET_ENGINE` holds the engine once `parakeet_init` has created it (start-up, the interface's
// `parakeet_init` command or a recording's model check, whichever runs first); it is never emptied or replaced.
// Users copy the shared handle out and unlock before they call the engine:
//
//   auto engine = commands::PARAKEET_ENGINE.get();            // null while the slot is empty
//   if (!engine) return fail("Parakeet engine not initialized");
//   co_await engine->load_model(name);
//
// Start-up remembers two paths beside it: the application's models folder (`<app data>/models`, created 0700 when
// missing; the engine keeps its models in its "parakeet" subfolder) and the custom-words file
// (`<app data>/custom_words.json`) that every transcription reads.
//
// Concurrency: the slot and the two paths each have their own mutex, held only to copy or set the value (slot
// before models folder inside `parakeet_init`); no lock is held across a wait. Commands run as their own tasks;
// the engine's locks order their work.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/batch_audio_slot.h"
#include "parakeet_engine/parakeet_engine.h"
#include "shell/dispatcher.h"
#include "shell/runtime.h"
#include "shell/shell.h"
#include "util/result.h"

namespace corvane::parakeet_engine::commands {

inline constexpr std::string_view ENGINE_NOT_INITIALIZED = "Parakeet engine not initialized";
inline constexpr std::string_view LOADING_STARTED_EVENT = "parakeet-model-loading-started";
inline constexpr std::string_view LOADING_COMPLETED_EVENT = "parakeet-model-loading-completed";
inline constexpr std::string_view LOADING_FAILED_EVENT = "parakeet-model-loading-failed";

class EngineSlot {
 public:
  // A copy of the shared handle; null while the slot is empty.
  std::shared_ptr<ParakeetEngine> get() const;

 private:
  friend util::Status parakeet_init(const Catalogue& catalogue);
  friend void release_run_state();
  mutable std::mutex mutex_;
  std::shared_ptr<ParakeetEngine> engine_;
};

// The process's one engine.
extern EngineSlot PARAKEET_ENGINE;

// Creates the engine over `get_models_directory()` (the engine's fallback folder when unset) unless the slot
// holds one already; creation runs under the slot's lock, so concurrent callers make one engine. Never waits.
// Error: "Failed to initialize Parakeet engine: {}" (the slot stays empty; a later call tries again).
util::Status parakeet_init(const Catalogue& catalogue = Catalogue::built_in());

// Start-up: `<app data>/models` (created when missing; a failure is logged as "Failed to create models
// directory: {}" and leaves the remembered folder as it was) and `<app data>/custom_words.json` (not looked at).
void set_models_directory(shell::Shell& shell);
void set_custom_words_config_path(shell::Shell& shell);
std::optional<std::filesystem::path> get_models_directory();
std::optional<std::filesystem::path> get_custom_words_config_path();

// Makes sure some model is loaded and names it: the loaded one, else the first available Int8 model of a fresh
// scan, else the first available one. Errors: "Parakeet engine not initialized", "No Parakeet models are
// available. Please download a model to enable fast transcription.", "Failed to load Parakeet model {}: {}".
shell::Task<util::Result<std::string>> validate_model_ready();

// The engine in the slot as the batch-audio slot uses it; null while the slot is empty.
std::shared_ptr<config::LocalParakeetEngine> local_parakeet_engine();

// parakeet_init, parakeet_get_available_models, parakeet_load_model, parakeet_get_current_model,
// parakeet_is_model_loaded, parakeet_has_available_models, parakeet_validate_model_ready,
// parakeet_transcribe_audio, parakeet_get_models_directory and open_parakeet_models_folder (all task mode).
std::vector<shell::CommandEntry> parakeet_commands();

// Empties the slot and forgets both paths: the end of the run whose shell set them up (the engine may hold its
// runtime).
void release_run_state();
// Tests only: the same.
void reset_for_tests();
// Tests only: sets the two remembered paths outright.
void set_paths_for_tests(std::optional<std::filesystem::path> models_dir,
                         std::optional<std::filesystem::path> custom_words);

}  // namespace corvane::parakeet_engine::commands
