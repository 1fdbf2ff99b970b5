// Which speech engine a recording uses, and whether it can run.
//
// validate_transcription_model_ready runs before capture starts; a failure stops the start. For a local engine it
// creates the engine when needed and loads a model (the configured one when available, else the first available
// one); for a remote provider it only checks that the settings are complete, without network access. It emits
// nothing. get_or_init_transcription_engine runs when the live transcription task starts and returns the engine
// the worker drives: for Whisper it reuses the loaded model, reloads when the settings name another available one,
// and with nothing loaded and a requested model that does not exist loads the first available one and tells the
// interface with "model-fallback" {"actualModel","message","requestedModel"}. Nothing is cached between calls: a
// remote provider is built anew for each recording.
//
// Provider ids compare exactly: "localWhisper", "parakeet", the four keyed remote presets, "openai-compatible";
// every other id is refused. A settings read that fails, or finds nothing stored, counts as the default settings
// (Parakeet). Errors are texts for the user.
//
// Concurrency: runs on the caller's task and awaits reads, discovery and loads inline; several callers may run at
// once, the engines' own locks order the loads. The slots' locks are held only to copy a handle out.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "transcription/providers/engine.h"
#include "database/transcript_config.h"
#include "shell/runtime.h"
#include "shell/shell.h"
#include "util/result.h"

namespace corvane::transcription {

struct SelectionHooks {
  // The stored settings; unset: the meetings database and store of the shell's state, read on the blocking pool.
  std::function<shell::Task<util::Result<std::optional<database::TranscriptConfig>>>(shell::Shell&)> read_config;
  // Whether the running recording has speaker diarization on; unset: the recording state's snapshot.
  std::function<std::optional<bool>()> diarization_snapshot;
};
// Replaces the hooks (start-up keeps the defaults; tests install theirs).
void set_selection_hooks(SelectionHooks hooks);

// The settings as the hooks read them: failure text, nothing stored, or the settings.
shell::Task<util::Result<std::optional<database::TranscriptConfig>>> api_get_transcript_config(shell::Shell& shell);

shell::Task<util::Status> validate_transcription_model_ready(shell::Shell& shell, bool diarization_enabled);
shell::Task<util::Result<TranscriptionEngine>> get_or_init_transcription_engine(shell::Shell& shell);
// The shared Whisper engine with a model loaded.
shell::Task<util::Result<std::shared_ptr<WhisperEngineInterface>>> get_or_init_whisper(shell::Shell& shell);

// Readiness of the local engines: the name of the loaded model. A loaded model is kept as it is.
shell::Task<util::Result<std::string>> whisper_validate_model_ready_with_config(shell::Shell& shell,
                                                                                std::optional<bool> gate);
shell::Task<util::Result<std::string>> parakeet_validate_model_ready_with_config(shell::Shell& shell);

}  // namespace corvane::transcription
