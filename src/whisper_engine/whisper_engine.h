// The local Whisper engine on whisper.cpp: one record that knows the models folder and its catalogue, loads one
// model at a time into a context, and transcribes 16 kHz mono samples on it.
//
// Catalogue. discover_models lists the twelve built-in models (model_catalogue.h) with a status judged from the
// file on disk (size rule, then the header check) and the custom models of the "custom" folder, and rebuilds the
// engine's map of entries; it never fails. A partial file whose map entry says Downloading keeps that status.
//
// Loading. load_model(name, gate) turns an Available catalogue entry into a context; it decides once per context
// whether DTW token timestamps are computed (only with the speaker-diarization gate on and a model whose name has
// alignment heads; never together with flash attention) and whether the GPU is used (never on this build, which
// has no GPU backend: the hardware profile says so; one CPU attempt). Asking again for the loaded model with the
// same choices only stores the gate. A refused name ("Model {} not found", "... is not downloaded", ...) keeps
// the loaded model; a failure after the old model was unloaded leaves none. Loads and unloads are serialised.
//
// Transcription. transcribe_audio_with_confidence returns the cleaned text, its mean segment probability, the
// detected language and, with a DTW context, word timings; transcribe_audio returns the text and language only
// and keeps the short-audio warnings. The language argument: "auto" or none detects, "auto-translate" detects and
// translates to English, anything else is the language code. A call made for a batch job passes its kind and
// stops when that job is paused or cancelled (config/batch_abort_flags.h); other calls are never stopped. The
// callers record what they accepted (record_accepted_transcription / _language: the next prompt) and reset the
// chunk-linking state when a new recording, import or retranscription begins.
//
// Model files. download_model fetches one of the twelve built-in models from the model repository (base URL
// BUILT_IN_MODELS_BASE_URL + "/resolve/main/" + file name) into a unique ".part" file beside its final name, and
// only a complete, flushed file that passes discovery's size and header rules replaces the final file; a failure
// removes the part file and keeps an older model (its status is restored). Progress goes to the callback (0
// first, then at each whole percent or every two seconds, then 100) and is what discovery and available_models
// show as Downloading while it runs. Each running download has its own cancel token: cancel_download stops only
// a running download of that name (seen within a second, also while no byte arrives) and waits briefly for it
// to end; with none running it changes nothing. A transfer that receives no byte for the no-data limit (60 s)
// fails as a read error. delete_model removes the file of an Available or Corrupted entry.
//
// Concurrency. Every field sits behind its own asynchronous reader–writer lock; an operation holds one at a time
// except a run, which holds the context's read side from its start until whisper.cpp returns. The run itself
// happens on the runtime's blocking pool and keeps that read side and the context alive by itself, so an unload
// or a load waits for it and never frees a model under a running call, even when the awaiting task was dropped.
// Errors are message texts; no exception leaves a method. Callers name class-type arguments in locals before
// co_await (shell/runtime.h's coroutine-temporary rule).
//
//   auto engine = WhisperEngine::new_with_models_dir(runtime, models_dir);
//   co_await (*engine)->discover_models();
//   auto loaded = co_await (*engine)->load_model(name, gate);
//   auto result = co_await (*engine)->transcribe_audio_with_confidence(std::move(samples), language, job);
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "speech/types.h"
#include "net/http_download.h"
#include "config/batch_audio_slot.h"
#include "config/custom_words.h"
#include "shell/runtime.h"
#include "util/result.h"
#include "whisper_engine/acceleration.h"
#include "whisper_engine/model_catalogue.h"

namespace corvane::whisper_engine {

class WhisperContext;

inline constexpr std::string_view NO_MODEL_LOADED = "No model loaded. Please load a model first.";
// Audio shorter than this is partial.
inline constexpr double PARTIAL_BELOW_SECONDS = 15.0;

struct WhisperTranscription {
  std::string text;
  std::optional<std::string> language;
  std::optional<std::vector<speech::WordTiming>> words;  // only from a DTW context
  float confidence = 0.0f;  // transcribe_audio: always 0
  bool partial = false;
};

// The public repository that publishes whisper.cpp's GGML model files under the catalogue's file names.
inline constexpr std::string_view BUILT_IN_MODELS_BASE_URL = "https://huggingface.co/ggerganov/whisper.cpp";

struct DownloadOptions {
  std::string base_url{BUILT_IN_MODELS_BASE_URL};  // tests point it at a loopback server
  std::chrono::milliseconds no_data_timeout = net::DOWNLOAD_NO_DATA_LIMIT;
};

struct EngineOptions {
  std::optional<HardwareProfile> profile;  // none: the process's hardware profile
  AccelerationSink acceleration_sink;      // none: log_acceleration_event
  DownloadOptions download;
};

// Receives a download's percentage; called on the thread that runs the transfer.
using DownloadProgress = std::function<void(std::uint8_t)>;

class DownloadRegistry;

// The custom-words file path the engine reads (set at start-up); none until then.
namespace commands {
void set_custom_words_config_path(std::optional<std::filesystem::path> path);
std::optional<std::filesystem::path> get_custom_words_config_path();
}  // namespace commands

class WhisperEngine;

// Reaches into an engine for tests and benchmarks only: the lock of the loaded model's name, the loaded context
// itself (none when no model is loaded), the chunk-linking state.
struct WhisperEngineTestAccess {
  static shell::AsyncRwLock& current_model_lock(WhisperEngine& engine);
  static shell::AsyncRwLock& context_lock(WhisperEngine& engine);
  static std::shared_ptr<WhisperContext> loaded_context(WhisperEngine& engine);
  // The accepted text and language (none also while a writer holds either).
  static std::pair<std::optional<std::string>, std::optional<std::string>> accepted(WhisperEngine& engine);
};

class WhisperEngine {
 public:
  // Without a folder: $XDG_CONFIG_HOME (else ~/.config) + "Corvane/models", with a warning. Errors: "Failed to get
  // current directory: {}", "Could not find system data directory". The folder is not created here.
  static util::Result<std::shared_ptr<WhisperEngine>> new_with_models_dir(
      shell::Runtime& runtime, std::optional<std::filesystem::path> models_dir, EngineOptions options = {});

  WhisperEngine(const WhisperEngine&) = delete;
  WhisperEngine& operator=(const WhisperEngine&) = delete;
  ~WhisperEngine();

  const std::filesystem::path& models_dir() const { return models_dir_; }
  const HardwareProfile& hardware_profile() const { return profile_; }

  // Catalogue.
  shell::Task<std::vector<ModelInfo>> discover_models();
  shell::Task<util::Status> validate_model_file(std::filesystem::path path);
  // A copy of the entries as the last discovery (and later status updates) left them.
  shell::Task<std::map<std::string, ModelInfo>> available_models();
  // Changes the status (and, when given, the path) of an existing entry; false when there is none.
  shell::Task<bool> set_model_status(std::string name, ModelStatus status, std::optional<std::filesystem::path> path);
  shell::Task<bool> is_model_loaded();
  shell::Task<std::optional<std::string>> get_current_model();
  // Never waits: none also while a load or unload is writing the name.
  std::optional<std::string> try_get_current_model();
  // The custom-words file, read afresh; defaults on any problem.
  config::custom_words::CustomWordsConfigData load_custom_words_config() const;

  // Model files. Errors of download_model: "Download already in progress for model: {}", "Unsupported model: {}",
  // "Failed to create models directory: {}", "Failed to start download: {}", "Download failed with status: {}"
  // ("404 Not Found"), "Failed to create file: {}", "Download cancelled by user", "Failed to read chunk: {}",
  // "Failed to write chunk to file: {}", "Failed to flush file: {}", "Downloaded file failed validation: {}",
  // "Failed to move the downloaded file into place: {}".
  shell::Task<util::Status> download_model(std::string model_name, DownloadProgress progress);
  shell::Task<void> cancel_download(std::string model_name);
  bool is_downloading(const std::string& model_name) const;
  // "Successfully deleted model '{}'" / "Successfully deleted corrupted model '{}'"; errors: "Model '{}' not
  // found", "Can only delete corrupted or available models. Model '{}' has status: {}", "Failed to delete file
  // '{}': {}".
  shell::Task<util::Result<std::string>> delete_model(std::string model_name);

  // Loading.
  shell::Task<util::Status> load_model(std::string model_name, std::optional<bool> diarization_gate);
  // True when a model was loaded.
  shell::Task<bool> unload_model();
  shell::Task<std::optional<bool>> loaded_diarization_gate();

  // Transcription of 16 kHz mono samples.
  shell::Task<util::Result<WhisperTranscription>> transcribe_audio_with_confidence(
      std::vector<float> samples, std::optional<std::string> language,
      std::optional<config::BatchAudioJob> batch_job = std::nullopt);
  shell::Task<util::Result<WhisperTranscription>> transcribe_audio(
      std::vector<float> samples, std::optional<std::string> language,
      std::optional<config::BatchAudioJob> batch_job = std::nullopt);
  shell::Task<void> record_accepted_transcription(std::string text);
  shell::Task<void> record_accepted_language(std::optional<std::string> language);
  shell::Task<void> reset_transcription_state();
  // Forgets the accepted text and language only (a changed language preference).
  shell::Task<void> reset_prompt_and_language();

 private:
  friend struct WhisperEngineTestAccess;
  struct State;
  enum class CallKind { WithConfidence, Plain };

  WhisperEngine(shell::Runtime& runtime, std::filesystem::path models_dir, HardwareProfile profile,
                AccelerationSink sink, DownloadOptions download);
  shell::Task<util::Status> download_model_inner(std::string model_name, DownloadProgress progress,
                                                 std::shared_ptr<std::atomic<bool>> cancel,
                                                 std::shared_ptr<std::atomic<std::uint8_t>> shown_progress);
  // The map's entries with every running download shown as Downloading at its last progress.
  void overlay_downloads(std::map<std::string, ModelInfo>& map) const;
  shell::Task<bool> unload_model_locked();
  shell::Task<util::Result<WhisperTranscription>> transcribe(CallKind kind, std::vector<float> samples,
                                                             std::optional<std::string> language,
                                                             std::optional<config::BatchAudioJob> batch_job);

  shell::Runtime& runtime_;
  const std::filesystem::path models_dir_;
  const HardwareProfile profile_;
  AccelerationSink acceleration_sink_;
  const DownloadOptions download_options_;
  std::shared_ptr<DownloadRegistry> downloads_;
  std::shared_ptr<State> state_;
};

}  // namespace corvane::whisper_engine
