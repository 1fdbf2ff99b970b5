// `TranscriptionEngine`: the one value through which the live transcription worker drives the speech engine of a
// recording: the shared local Whisper engine, the shared local Parakeet engine, or a remote provider. It is a
// thin handle: copying or dropping it copies or drops a reference only, never loading or unloading a model. The
// local engines live for the whole process; a remote provider lives as long as the handles that share it.
//
// Engine selection and the provider registry make it. Any task may hold, copy or move it; asking a local engine
// whether it is loaded may wait while a model is being loaded or unloaded, a provider answers at once without
// network access.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "speech/batch/traits.h"
#include "transcription/providers/engine_slots.h"
#include "shell/runtime.h"

namespace corvane::transcription {

class TranscriptionEngine {
 public:
  enum class Kind { Whisper, Parakeet, Provider };

  // Each requires a non-null handle.
  static TranscriptionEngine whisper(std::shared_ptr<WhisperEngineInterface> engine);
  static TranscriptionEngine parakeet(std::shared_ptr<ParakeetEngineInterface> engine);
  static TranscriptionEngine provider(std::shared_ptr<speech::batch::BatchTranscriptionProvider> provider);

  Kind kind() const { return static_cast<Kind>(engine_.index()); }
  // "Whisper (direct)", "Parakeet (direct)", or the provider's display name.
  std::string label() const;

  // The held handle of that kind; null for another kind.
  std::shared_ptr<WhisperEngineInterface> whisper_engine() const;
  std::shared_ptr<ParakeetEngineInterface> parakeet_engine() const;
  std::shared_ptr<speech::batch::BatchTranscriptionProvider> batch_provider() const;

  // Whether the engine can transcribe now.
  shell::Task<bool> is_model_loaded() const;

 private:
  using Handle = std::variant<std::shared_ptr<WhisperEngineInterface>, std::shared_ptr<ParakeetEngineInterface>,
                              std::shared_ptr<speech::batch::BatchTranscriptionProvider>>;
  explicit TranscriptionEngine(Handle engine) : engine_(std::move(engine)) {}
  Handle engine_;
};

}  // namespace corvane::transcription
