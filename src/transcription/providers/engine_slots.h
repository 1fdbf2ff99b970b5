// The two local speech engines as the transcription road sees them, and the process-wide slots that hold them.
//
// `WhisperEngineInterface` and `ParakeetEngineInterface` are what the engine handle, the provider registry and
// the live worker call of the local Whisper and Parakeet engines; the engines themselves implement them. Each
// has a non-waiting loaded check and a non-waiting model name: both answer "not loaded" / "no name" while a load
// or unload holds the model at that instant, so the settings screen never waits behind a model load.
//
// A slot holds at most one shared engine for the whole process; it is filled once and never emptied (tests may
// clear it). Callers take the lock only to copy the handle out. `parakeet_init` fills the Parakeet slot with
// the installed factory, under the slot's lock, keeping an engine already present.
//
// Concurrency: slots are safe from any thread; the engines guard their own state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/batch_audio_slot.h"
#include "speech/types.h"
#include "shell/runtime.h"
#include "util/result.h"

namespace corvane::transcription {

// A catalogue entry of the Whisper engine, as engine selection reads it.
struct WhisperModelEntry {
  enum class Status { Available, Missing, Downloading, Error, Corrupted };
  std::string name;
  Status status = Status::Missing;
  std::uint8_t progress = 0;  // Downloading: whole percent
  std::string error;          // Error: the engine's message
  std::string path;           // the file the entry stands for
};
std::string_view status_name(WhisperModelEntry::Status status);  // "Available", "Missing", ...

// What the Whisper engine recognised in one call.
struct WhisperRecognition {
  std::string text;
  std::optional<std::vector<speech::WordTiming>> words;
  float confidence = 0.0f;
  bool partial = false;
  std::optional<std::string> language;
};

class WhisperEngineInterface {
 public:
  virtual ~WhisperEngineInterface() = default;
  // Whether a model is loaded; may wait while one is being loaded or unloaded.
  virtual shell::Task<bool> is_model_loaded() = 0;
  // Never waits: false while a load or unload holds the model.
  virtual bool try_is_model_loaded() = 0;
  // Never waits: none when no model is loaded or the model is held by a load or unload.
  virtual std::optional<std::string> try_get_current_model() = 0;
  // The loaded model's name; may wait like is_model_loaded.
  virtual shell::Task<std::optional<std::string>> get_current_model() = 0;
  // The catalogue with each entry's status from the files on disk, in listing order.
  virtual shell::Task<util::Result<std::vector<WhisperModelEntry>>> discover_models() = 0;
  // Loads the named model with the speaker-diarization gate; keeps a loaded model with the same choices.
  virtual shell::Task<util::Status> load_model(std::string name, std::optional<bool> diarization_gate) = 0;
  // 16 kHz mono samples; `language` as the language preference gives it (none: detect). A call made for a batch
  // job names its kind and stops early when that job is paused or cancelled (config/batch_abort_flags.h); a call
  // without a kind (live transcription, commands) is never stopped.
  virtual shell::Task<util::Result<WhisperRecognition>> transcribe_audio_with_confidence(
      std::vector<float> samples, std::optional<std::string> language,
      std::optional<config::BatchAudioJob> batch_job = std::nullopt) = 0;
  // What a live recording accepted: the engine's prompt for the next chunk.
  virtual shell::Task<void> record_accepted_transcription(std::string text) = 0;
  virtual shell::Task<void> record_accepted_language(std::optional<std::string> language) = 0;
  // Forgets the prompt and language carried from one call to the next (a new import or retranscription begins).
  virtual shell::Task<void> reset_transcription_state() = 0;
};

// A catalogue entry of the Parakeet engine, as the transcription road reads it.
struct ParakeetModelInfo {
  enum class Quantization { Int8, FP32 };
  std::string name;
  bool available = false;  // downloaded and complete
  Quantization quantization = Quantization::Int8;
};

// What a local engine recognised: the text with word timings when the engine gives them.
struct LocalTranscription {
  std::string text;
  std::optional<std::vector<speech::WordTiming>> words;
};

class ParakeetEngineInterface {
 public:
  virtual ~ParakeetEngineInterface() = default;
  virtual shell::Task<bool> is_model_loaded() = 0;
  virtual shell::Task<std::optional<std::string>> get_current_model() = 0;
  // Never waits: none when no model is loaded or its state is locked at this instant.
  virtual std::optional<std::string> try_get_current_model() = 0;
  // Never waits: true only when the model state could be read at once and a model is present.
  virtual bool try_is_model_loaded() = 0;
  // The catalogue in its fixed order with each entry's status from the files on disk.
  virtual shell::Task<util::Result<std::vector<ParakeetModelInfo>>> discover_models() = 0;
  // Unloads the current model, then loads the named one.
  virtual shell::Task<util::Status> load_model(std::string name) = 0;
  // 16 kHz mono samples; a batch job's call names its kind and stops like the Whisper engine's.
  virtual shell::Task<util::Result<LocalTranscription>> transcribe_audio(
      std::vector<float> samples, std::optional<config::BatchAudioJob> batch_job = std::nullopt) = 0;
};

template <class Engine>
class EngineSlot {
 public:
  std::shared_ptr<Engine> get() const {
    std::lock_guard lock(mutex_);
    return engine_;
  }
  // Stores `engine` unless one is present; answers the engine the slot holds afterwards.
  std::shared_ptr<Engine> fill(std::shared_ptr<Engine> engine) {
    std::lock_guard lock(mutex_);
    if (!engine_) engine_ = std::move(engine);
    return engine_;
  }
  // Runs `make` under the slot's lock when the slot is empty and stores its engine.
  util::Status fill_with(const std::function<util::Result<std::shared_ptr<Engine>>()>& make) {
    std::lock_guard lock(mutex_);
    if (engine_) return util::ok();
    auto made = make();
    if (!made) return util::fail(made.error());
    engine_ = std::move(*made);
    return util::ok();
  }
  // Empties the slot (the end of a run; tests).
  void clear() {
    std::lock_guard lock(mutex_);
    engine_.reset();
  }
  void clear_for_tests() { clear(); }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Engine> engine_;
};

EngineSlot<WhisperEngineInterface>& whisper_engine_slot();
EngineSlot<ParakeetEngineInterface>& parakeet_engine_slot();

// How the Parakeet engine is created for its models folder; installed by the Parakeet engine's area at start-up.
using ParakeetEngineFactory = std::function<util::Result<std::shared_ptr<ParakeetEngineInterface>>()>;
void install_parakeet_engine_factory(ParakeetEngineFactory factory);

// Fills the Parakeet slot when empty. Error: "Failed to initialize Parakeet engine: {}" (the slot stays empty).
util::Status parakeet_init();

// How the shared Whisper engine is created and put into its slot (the Whisper commands' init, which keeps an
// engine already present); installed at start-up. Without one, an engine already in the slot counts as
// initialized.
using WhisperInit = std::function<util::Status()>;
void install_whisper_init(WhisperInit init);
util::Status whisper_init();

}  // namespace corvane::transcription
