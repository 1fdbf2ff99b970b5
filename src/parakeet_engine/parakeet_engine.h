// The local Parakeet speech engine: a catalogue of three downloadable models, the scan that tells from the files on
// disk which of them are usable, and one loaded model at a time that turns 16 kHz mono samples into text with word
// timings.
//
//   auto engine = ParakeetEngine::new_with_models_dir(models_dir);       // <models>/parakeet, created 0700
//   auto models = co_await (*engine)->discover_models();                 // the three rows with their statuses
//   if (auto loaded = co_await (*engine)->load_model("parakeet-tdt-0.6b-v3-int8"); !loaded) ...
//   auto result = co_await (*engine)->transcribe_audio(std::move(samples), std::nullopt);
//
// Model folders live in the engine folder, one per catalogue name. A model is `Available` when every file of its
// quantisation's list is there and at least its minimum size (only metadata is read), `Missing` when its folder
// or a listed file is absent, `Corrupted` when the files are there but too small. Loading refuses every name the
// last scan did not list as `Available`.
//
// Concurrency: the catalogue, the loaded model and its name are each behind an asynchronous read-write lock
// (waiting suspends the task, never a thread). Loads and unloads run one at a time, so the stored model and its
// name always agree once a load has returned; the model is built on the runtime's blocking pool. A transcription
// holds the model exclusively for the whole inference, so transcriptions run one after another and a load or an
// unload waits for the running one (a model is never freed under an inference). Where both model locks are held,
// the model's comes before the name's. `try_get_current_model` and `try_is_model_loaded` never wait.
//
// Errors are message texts (see each operation); the scan turns every disk problem into a status.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "speech/types.h"
#include "config/batch_audio_slot.h"
#include "config/custom_words.h"
#include "parakeet_engine/model.h"
#include "shell/runtime.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::parakeet_engine {

enum class QuantizationType { FP32, Int8 };

// "FP32" or "Int8" (also the JSON form).
std::string_view quantization_name(QuantizationType quantization);

namespace status {
struct Available {
  bool operator==(const Available&) const = default;
};
struct Missing {
  bool operator==(const Missing&) const = default;
};
struct Downloading {
  std::uint8_t progress = 0;  // 0 to 100
  bool operator==(const Downloading&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
struct Corrupted {
  std::uint64_t file_size = 0;
  std::uint64_t expected_min_size = 0;
  bool operator==(const Corrupted&) const = default;
};
}  // namespace status

// The state of one model on disk.
using ModelStatus =
    std::variant<status::Available, status::Missing, status::Downloading, status::Error, status::Corrupted>;

// "Available", "Missing", {"Downloading":{"progress":N}}, {"Error":"message"},
// {"Corrupted":{"file_size":N,"expected_min_size":M}}.
util::OrderedJson to_json(const ModelStatus& status);
// The form of log lines and messages: Available, Missing, Downloading { progress: 40 }, Error("x"),
// Corrupted { file_size: 1, expected_min_size: 2 }.
std::string status_text(const ModelStatus& status);
inline bool is_available(const ModelStatus& status) { return std::holds_alternative<status::Available>(status); }

// One catalogue entry with its status, as the interface shows it.
struct ModelInfo {
  std::string name;            // also the name of its folder
  std::filesystem::path path;  // the engine folder joined with `name`
  std::uint32_t size_mb = 0;
  QuantizationType quantization = QuantizationType::Int8;
  std::string speed;
  ModelStatus status;
  std::string description;

  bool operator==(const ModelInfo&) const = default;
};

// Keys in the order name, path, size_mb, quantization, speed, status, description.
util::OrderedJson to_json(const ModelInfo& info);

// What the engine offers and what it requires of a model folder.
struct Catalogue {
  struct Row {
    std::string name;
    std::string speed;
    std::uint32_t size_mb = 0;
    QuantizationType quantization = QuantizationType::Int8;
    std::string description;
  };
  struct File {
    std::string name;
    std::uint64_t min_size = 0;  // bytes
  };

  std::vector<Row> rows;          // in the order of the scan's list
  std::vector<File> int8_files;   // in checking order
  std::vector<File> fp32_files;

  const std::vector<File>& files(QuantizationType quantization) const {
    return quantization == QuantizationType::Int8 ? int8_files : fp32_files;
  }
  const Row* find(std::string_view name) const;

  // The three Parakeet TDT 0.6B models and the real minimum sizes.
  static const Catalogue& built_in();
};

inline constexpr std::string_view VOCAB_FILE = "vocab.txt";
inline constexpr std::string_view INT8_ENCODER_FILE = "encoder-model.int8.onnx";
inline constexpr std::string_view FP32_ENCODER_FILE = "encoder-model.onnx";
inline constexpr std::string_view FP32_ENCODER_DATA_FILE = "encoder-model.onnx.data";
inline constexpr std::string_view PREPROCESSOR_FILE = "nemo128.onnx";

// The custom-words settings the engine reads before each transcription's word check.
using CustomWordsConfig = config::custom_words::CustomWordsConfigData;

// A transcription's text and its word timings (no confidences).
struct Transcription {
  std::string text;
  std::vector<WordTiming> words;
};

class ModelDownloads;  // model_download.h

class ParakeetEngine {
 public:
  // The engine folder is `models_dir` joined with "parakeet"; without one it is $XDG_CONFIG_HOME (else
  // ~/.config) joined with "Corvane/models/parakeet". The folder is created (0700, with its parents) when missing.
  // Errors: "Could not find system data directory" (no configuration nor home folder), the system error of the
  // folder's creation.
  static util::Result<std::shared_ptr<ParakeetEngine>> new_with_models_dir(
      std::optional<std::filesystem::path> models_dir, Catalogue catalogue = Catalogue::built_in());

  ParakeetEngine(const ParakeetEngine&) = delete;
  ParakeetEngine& operator=(const ParakeetEngine&) = delete;

  const std::filesystem::path& models_dir() const { return models_dir_; }
  const Catalogue& catalogue() const { return catalogue_; }

  // Rescans every catalogue row (file metadata only, no lock held meanwhile), replaces the remembered statuses
  // with the result and returns the rows in catalogue order. Never fails.
  shell::Task<std::vector<ModelInfo>> discover_models();

  // The folder check shared by scanning, loading and downloading; the first problem decides: "vocab.txt not
  // found", "No ONNX model files found", "Preprocessor (nemo128.onnx) not found", "{} not found",
  // "Failed to read {} metadata: {}", "{} is incomplete: {} bytes (expected at least {} bytes)". A folder with
  // the int8 encoder is checked against the int8 list. Reads metadata only; never waits.
  util::Status validate_model_directory(const std::filesystem::path& folder) const;

  // Loads the named model, unloading another one first. Errors: "Model {} not found" (not in the last scan),
  // "Parakeet model {} is not downloaded", "Parakeet model {} is currently downloading",
  // "Parakeet model {} has error: {}", "Parakeet model {} is corrupted and cannot be loaded",
  // "Parakeet model-load task join error: {}", "Failed to load Parakeet model {}: {}" (the slot is then empty when
  // a model had been unloaded for it). The name already loaded: success, nothing rebuilt.
  shell::Task<util::Status> load_model(std::string name);
  // Drops the loaded model; whether there was one.
  shell::Task<bool> unload_model();

  shell::Task<bool> is_model_loaded();
  // Whether a model is loaded, or none when the model is held by a writer (a transcription, a load) just now.
  std::optional<bool> try_is_model_loaded();
  shell::Task<std::optional<std::string>> get_current_model();
  // The loaded model's name, or none when there is none or its name is being written just now. Never waits.
  std::optional<std::string> try_get_current_model();

  // Recognises the samples (16 kHz mono) with the loaded model. `job` names the batch job the call is made for
  // (its pause or cancel aborts the decoding); none for live transcription and commands. Errors: "No Parakeet
  // model loaded. Please load a model first.", "Parakeet transcription failed: {}". When the text's words and the
  // timings differ in number, the timings are realigned to the text.
  shell::Task<util::Result<Transcription>> transcribe_audio(std::vector<float> samples,
                                                            std::optional<config::BatchAudioJob> job);

  // The custom-words file named by the commands module, or the defaults (enabled, no words, 0.2) when no path is
  // set, the file is missing, unreadable or invalid (the last two logged). Never fails.
  CustomWordsConfig load_custom_words_config() const;

  // The engine's model downloads (model_download.h): download, cancel, delete.
  ModelDownloads& downloads() const { return *downloads_; }
  // A copy of the catalogue entry of `name` as the last scan or update left it; none when it is not there.
  shell::Task<std::optional<ModelInfo>> model_entry(std::string name);
  // Sets the status (and the folder, when given) of a catalogued name; false when the name is not there.
  shell::Task<bool> set_model_status(std::string name, ModelStatus status,
                                     std::optional<std::filesystem::path> path = std::nullopt);

 private:
  friend struct ParakeetEngineTestAccess;
  ParakeetEngine(std::filesystem::path models_dir, Catalogue catalogue)
      : models_dir_(std::move(models_dir)), catalogue_(std::move(catalogue)) {}

  ModelStatus scan_row(const Catalogue::Row& row, const std::filesystem::path& path) const;
  // Both model locks, model first; the caller holds `load_lock_`.
  shell::Task<bool> unload_locked();

  std::filesystem::path models_dir_;
  Catalogue catalogue_;

  shell::AsyncRwLock available_lock_;
  std::unordered_map<std::string, ModelInfo> available_models_;  // guarded by available_lock_

  shell::AsyncRwLock model_lock_;
  std::unique_ptr<ParakeetModel> current_model_;  // guarded by model_lock_

  shell::AsyncRwLock name_lock_;
  std::optional<std::string> current_model_name_;  // guarded by name_lock_

  // One load or unload at a time (never taken by transcriptions).
  shell::AsyncMutex load_lock_;

  std::shared_ptr<ModelDownloads> downloads_;  // set at creation, never replaced
};

}  // namespace corvane::parakeet_engine
