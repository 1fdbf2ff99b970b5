// The doorway between the interface and the local Whisper engine: the process-wide slots (the one shared engine,
// the models folder, the custom-words path), the start-up setters, `whisper_init`, and the interface commands of
// the engine (models, loading, transcription, the models folder), of its model files (download, cancellation,
// deletion) and of the custom models from the model hub ("hf_*").
//
// Slots. The engine slot is filled once by whisper_init (under its lock, so concurrent first calls create one
// engine) and never emptied; a command copies the reference out and never holds a slot lock while it waits. The
// models folder is set once at start-up (created owner-only, 0700).
//
// Commands run as their own tasks; engine work is awaited in the command's task. Events go to every window; a
// failed send is logged and never fails a command. Failure texts are the interface's ("Whisper engine not
// initialized", "Failed to load model: {}", ...).
//
// What the commands read of the rest of the process (the session owner's phase word, the speaker-diarization
// gate, the hub's origin, the engine's options) comes through `CommandHooks`; the defaults are the real ones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "shell/dispatcher.h"
#include "shell/runtime.h"
#include "shell/shell.h"
#include "util/result.h"
#include "whisper_engine/huggingface_remote.h"
#include "whisper_engine/whisper_engine.h"

namespace corvane::whisper_engine::commands {

inline constexpr std::string_view ENGINE_NOT_INITIALIZED = "Whisper engine not initialized";
inline constexpr std::string_view MODELS_DIR_NOT_INITIALIZED = "Models directory not initialized";
inline constexpr std::string_view RECORDING_IN_PROGRESS =
    "Cannot change the transcription model while a recording is in progress.";

struct CommandHooks {
  // The session owner's phase word; unset: the process-wide owner's.
  std::function<std::uint64_t()> phase_word;
  // Whether speaker diarization is in effect; unset: the stored setting.
  std::function<util::Result<bool>()> diarization_gate;
  // Options of the engine whisper_init creates (download base URL and no-data limit among them).
  EngineOptions engine_options;
  // The hub of the custom-model commands.
  huggingface::HubRequestOptions hub;
};
// Replaces the hooks (start-up leaves the defaults; tests install theirs before whisper_init).
void set_command_hooks(CommandHooks hooks);

// The shared engine, none before whisper_init succeeded.
std::shared_ptr<WhisperEngine> shared_engine();
// Creates the shared engine once, on `runtime` (the other form uses the runtime the models folder was set with,
// else the calling worker's). "Failed to initialize whisper engine: {}".
util::Status whisper_init(shell::Runtime& runtime);
util::Status whisper_init();

// Start-up: "<app data>/models" (created 0700 when missing; a failure is logged and leaves the slot empty), where
// the part files of downloads whose process is gone are removed (there and in its "custom" folder), and
// "<app data>/custom_words.json". The app-data error stops start-up in the caller ("Failed to get app data dir").
util::Status set_models_directory(shell::Shell& shell);
util::Status set_custom_words_config_path(shell::Shell& shell);
std::optional<std::filesystem::path> get_models_directory();

// The ten engine commands and the three model-file commands.
std::vector<shell::CommandEntry> whisper_commands();
// The seven "hf_*" commands.
std::vector<shell::CommandEntry> custom_model_commands();

// Empties the engine slot and forgets the runtime and models folder that set_models_directory took: the end of
// the run whose shell they belong to.
void release_run_state();
// Tests only: release_run_state and the default hooks.
void reset_for_tests();

}  // namespace corvane::whisper_engine::commands
