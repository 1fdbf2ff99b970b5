/*
 * Keeps the list of known models, scans their folders, and loads, runs and unloads one model at a
 * time. `discover_models` fills `available_models_` from the catalogue and the disk, and
 * `load_model` accepts only names found in that map, so a scan has to come first. A load builds
 * the model, then stores it and its name, and `transcribe_audio` runs on the stored model. Loads
 * and unloads are serialised by `load_lock_`, which is taken before `model_lock_`, which in turn
 * is taken before `name_lock_`.
 */
#include "parakeet_engine/parakeet_engine.h"
#include "parakeet_engine/model_download.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "parakeet_engine/commands.h"
#include "util/bounded_read.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::parakeet_engine {
namespace {
namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "corvane::parakeet_engine::parakeet_engine";

// Used here only to put a duration in the log: 48000 samples read as 3.0s.
constexpr double SAMPLE_RATE = 16000.0;
constexpr std::uint64_t BYTES_PER_MB = 1048576;

// Gathers several lambdas into one visitor, so `std::visit` picks the one whose parameter matches
// the held status. The visitors below have no catch-all lambda, so a status type added to the
// variant stops the build until it is handled in each of them.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The `error_code` overload reports filesystem trouble through `ec` and does not throw for it.
// Links are followed, so a dangling one counts as absent, and a directory counts as present.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string error_text(const std::error_code& ec) { return util::os_error_text(ec.value()); }

// The user's configuration folder: $XDG_CONFIG_HOME, else ~/.config.
std::optional<fs::path> user_config_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // An empty or relative value is treated as unset: with XDG_CONFIG_HOME=conf and HOME=/home/u the
  // result is /home/u/.config.
  if (config && *config && fs::path(config).is_absolute()) return fs::path(config);
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".config";
  return std::nullopt;
}

}  // namespace

std::string_view quantization_name(QuantizationType quantization) {
  return quantization == QuantizationType::Int8 ? "Int8" : "FP32";
}

// A status without data becomes a bare string, and one with data an object whose single key is the
// status name: progress 42 gives {"Downloading":{"progress":42}}. Readers of this JSON must accept
// both shapes.
util::OrderedJson to_json(const ModelStatus& status) {
  using util::OrderedJson;
  return std::visit(Overloaded{
                        [](const status::Available&) { return OrderedJson("Available"); },
                        [](const status::Missing&) { return OrderedJson("Missing"); },
                        [](const status::Downloading& s) {
                          OrderedJson inner = OrderedJson::object();
                          inner["progress"] = s.progress;
                          OrderedJson out = OrderedJson::object();
                          out["Downloading"] = std::move(inner);
                          return out;
                        },
                        [](const status::Error& s) {
                          OrderedJson out = OrderedJson::object();
                          out["Error"] = s.message;
                          return out;
                        },
                        [](const status::Corrupted& s) {
                          OrderedJson inner = OrderedJson::object();
                          inner["file_size"] = s.file_size;
                          inner["expected_min_size"] = s.expected_min_size;
                          OrderedJson out = OrderedJson::object();
                          out["Corrupted"] = std::move(inner);
                          return out;
                        },
                    },
                    status);
}

// The one-line form for message texts, not for parsing. Doubled braces in the formats print as
// single ones.
std::string status_text(const ModelStatus& status) {
  return std::visit(Overloaded{
                        [](const status::Available&) { return std::string("Available"); },
                        [](const status::Missing&) { return std::string("Missing"); },
                        [](const status::Downloading& s) {
                          return fmt::format("Downloading {{ progress: {} }}", s.progress);
                        },
                        [](const status::Error& s) {
                          // Dumping the message as JSON puts it in quotes and escapes quotes and
                          // line breaks inside it, so the status stays on one line.
                          return fmt::format("Error({})", util::OrderedJson(s.message).dump());
                        },
                        [](const status::Corrupted& s) {
                          return fmt::format("Corrupted {{ file_size: {}, expected_min_size: {} }}", s.file_size,
                                             s.expected_min_size);
                        },
                    },
                    status);
}

util::OrderedJson to_json(const ModelInfo& info) {
  util::OrderedJson out = util::OrderedJson::object();
  out["name"] = info.name;
  // A path may hold bytes that are not UTF-8, which JSON text cannot carry. The converted text can
  // then differ from the real path, so file access should use `info.path` itself.
  out["path"] = util::utf8_lossy(info.path.string());
  out["size_mb"] = info.size_mb;
  out["quantization"] = quantization_name(info.quantization);
  out["speed"] = info.speed;
  out["status"] = to_json(info.status);
  out["description"] = info.description;
  return out;
}

// The pointer leads into `rows` and is valid only while the catalogue lives and its rows are
// unchanged. An unknown name gives null, and the first row wins if a name occurs twice.
const Catalogue::Row* Catalogue::find(std::string_view name) const {
  for (const auto& row : rows) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// Built once, on the first call, which the language makes safe across threads. The number beside
// each file is the smallest size in bytes that validation accepts, while the number in a row is
// the model's size in MB, used for display and for the corrupted status.
const Catalogue& Catalogue::built_in() {
  static const Catalogue catalogue{
      .rows =
          {
              {"parakeet-tdt-0.6b-v3-int8", "Ultra Fast (v3)", 670, QuantizationType::Int8, "Int8 quantized, fastest"},
              {"parakeet-tdt-0.6b-v2-int8", "Fast (v2)", 661, QuantizationType::Int8,
               "Previous version with int8 quantization, good balance of speed and accuracy"},
              {"parakeet-tdt-0.6b-v3-fp32", "Accurate (v3)", 2550, QuantizationType::FP32,
               "Full precision FP32, higher accuracy"},
          },
      .int8_files =
          {
              {std::string(INT8_ENCODER_FILE), 580'000'000},
              {"decoder_joint-model.int8.onnx", 8'000'000},
              {std::string(PREPROCESSOR_FILE), 100'000},
              {std::string(VOCAB_FILE), 5'000},
          },
      .fp32_files =
          {
              {std::string(FP32_ENCODER_FILE), 37'000'000},
              {std::string(FP32_ENCODER_DATA_FILE), 2'200'000'000},
              {"decoder_joint-model.onnx", 65'000'000},
              {std::string(PREPROCESSOR_FILE), 100'000},
              {std::string(VOCAB_FILE), 5'000},
          },
  };
  return catalogue;
}

util::Result<std::shared_ptr<ParakeetEngine>> ParakeetEngine::new_with_models_dir(std::optional<fs::path> models_dir,
                                                                                 Catalogue catalogue) {
  fs::path folder;
  if (models_dir) {
    // The given folder is a parent, not the model folder itself: /m leads to /m/parakeet, with one
    // subfolder per model below it.
    folder = *models_dir / "parakeet";
  } else {
    auto config = user_config_dir();
    if (!config) return util::fail("Could not find system data directory");
    folder = *config / "Corvane" / "models" / "parakeet";
  }
  CZ_INFO("ParakeetEngine using models directory: {}", util::redact_path(folder));
  if (!present(folder)) {
    // Owner-only: another local user must not be able to swap model files under the engine.
    if (auto created = util::create_private_dirs(folder); !created) return util::fail(created.error());
  }
  auto engine = std::shared_ptr<ParakeetEngine>(new ParakeetEngine(std::move(folder), std::move(catalogue)));
  // Made after the engine because it keeps a plain reference to it. That reference does not keep
  // the engine alive, so downloads must not be used once the engine is gone.
  engine->downloads_ = std::make_shared<ModelDownloads>(*engine);
  return engine;
}

// Returns a copy taken under the read lock, so the caller can keep it while a scan clears the map.
// The copy does not follow later status changes.
shell::Task<std::optional<ModelInfo>> ParakeetEngine::model_entry(std::string name) {
  auto lock = co_await available_lock_.read();
  auto found = available_models_.find(name);
  if (found == available_models_.end()) co_return std::nullopt;
  co_return found->second;
}

// Changes an existing entry only: a name not in the map gives false and nothing is inserted.
// Without a `path` the entry keeps its old one.
shell::Task<bool> ParakeetEngine::set_model_status(std::string name, ModelStatus status,
                                                   std::optional<fs::path> path) {
  auto lock = co_await available_lock_.write();
  auto found = available_models_.find(name);
  if (found == available_models_.end()) co_return false;
  found->second.status = std::move(status);
  if (path) found->second.path = std::move(*path);
  co_return true;
}

// ---- Scanning -------------------------------------------------------------------------------------------------

util::Status ParakeetEngine::validate_model_directory(const fs::path& folder) const {
  if (!present(folder / VOCAB_FILE)) return util::fail("vocab.txt not found");
  const bool int8 = present(folder / INT8_ENCODER_FILE);
  const bool fp32 = present(folder / FP32_ENCODER_FILE);
  const bool fp32_data = present(folder / FP32_ENCODER_DATA_FILE);
  // The Int8 encoder alone is enough, while the FP32 encoder also needs its data file. A folder
  // holding the FP32 encoder without its data therefore fails here, unless the Int8 encoder is
  // there too.
  if ((!int8 && !fp32) || (fp32 && !int8 && !fp32_data)) return util::fail("No ONNX model files found");
  if (!present(folder / PREPROCESSOR_FILE)) return util::fail("Preprocessor (nemo128.onnx) not found");
  // Int8 takes precedence when both encoders are present, and then only the Int8 list is checked.
  for (const auto& file : catalogue_.files(int8 ? QuantizationType::Int8 : QuantizationType::FP32)) {
    const fs::path path = folder / file.name;
    if (!present(path)) return util::fail(fmt::format("{} not found", file.name));
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return util::fail(fmt::format("Failed to read {} metadata: {}", file.name, error_text(ec)));
    // The minimum itself passes: with a minimum of 5000 bytes, a vocab.txt of 5000 is accepted and
    // one of 4999 is reported as incomplete.
    if (size < file.min_size) {
      return util::fail(
          fmt::format("{} is incomplete: {} bytes (expected at least {} bytes)", file.name, size, file.min_size));
    }
  }
  return util::ok();
}

// Tells apart a model that is not all there from one that is damaged. An absent folder or listed
// file gives `Missing`, so a download that has left only a ".partial" for some file reads as
// `Missing`. `Corrupted` needs all files present under their final names and a failed validation,
// such as a file below its minimum size.
ModelStatus ParakeetEngine::scan_row(const Catalogue::Row& row, const fs::path& path) const {
  if (!present(path)) return status::Missing{};
  const auto& files = catalogue_.files(row.quantization);
  for (const auto& file : files) {
    if (!present(path / file.name)) return status::Missing{};
  }
  if (validate_model_directory(path)) return status::Available{};
  CZ_WARN("Model directory {} appears corrupted", row.name);
  std::uint64_t total = 0;
  for (const auto& file : files) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path / file.name, ec);
    // A file whose size cannot be read adds nothing, so the total can be lower than what is on
    // disk.
    if (!ec) total += size;
  }
  // Widened before multiplying: 2550 MB is 2673868800 bytes, more than a signed 32-bit integer
  // holds. This figure comes from the row's size and is for reporting; the decision above used the
  // minimum of each file.
  return status::Corrupted{total, std::uint64_t{row.size_mb} * BYTES_PER_MB};
}

// Scans the disk without holding the map's lock, so other tasks can read the old entries
// meanwhile. The result follows the catalogue's order.
shell::Task<std::vector<ModelInfo>> ParakeetEngine::discover_models() {
  std::vector<ModelInfo> models;
  for (const auto& row : catalogue_.rows) {
    fs::path path = models_dir_ / row.name;
    ModelStatus status = scan_row(row, path);
    models.push_back(
        ModelInfo{row.name, std::move(path), row.size_mb, row.quantization, row.speed, std::move(status),
                  row.description});
  }
  {
    // Clearing and refilling happen under one write guard, so no reader sees a half-filled map.
    // Statuses set earlier through `set_model_status` are replaced by what the scan found.
    auto guard = co_await available_lock_.write();
    available_models_.clear();
    for (const auto& model : models) available_models_.emplace(model.name, model);
  }
  co_return models;
}

// ---- Loading --------------------------------------------------------------------------------------------------

shell::Task<util::Status> ParakeetEngine::load_model(std::string name) {
  std::optional<ModelInfo> entry;
  {
    auto guard = co_await available_lock_.read();
    if (auto found = available_models_.find(name); found != available_models_.end()) entry = found->second;
  }
  if (!entry) co_return util::fail(fmt::format("Model {} not found", name));
  // The status checks come before any unload, so a refused request leaves the current model
  // loaded.
  if (std::holds_alternative<status::Missing>(entry->status)) {
    co_return util::fail(fmt::format("Parakeet model {} is not downloaded", name));
  }
  if (std::holds_alternative<status::Downloading>(entry->status)) {
    co_return util::fail(fmt::format("Parakeet model {} is currently downloading", name));
  }
  if (const auto* error = std::get_if<status::Error>(&entry->status)) {
    co_return util::fail(fmt::format("Parakeet model {} has error: {}", name, error->message));
  }
  if (std::holds_alternative<status::Corrupted>(entry->status)) {
    co_return util::fail(fmt::format("Parakeet model {} is corrupted and cannot be loaded", name));
  }

  // One load or unload at a time from here to the name's write, so that the stored model and its recorded name
  // always belong together even when two loads race.
  auto load_guard = co_await load_lock_.lock();
  std::optional<std::string> loaded;
  {
    auto guard = co_await name_lock_.read();
    loaded = current_model_name_;
  }
  // An empty `loaded` compares unequal to any name, so this needs no separate test for "nothing
  // loaded".
  if (loaded == name) {
    CZ_INFO("Parakeet model {} is already loaded, skipping reload", name);
    co_return util::ok();
  }
  if (loaded) {
    CZ_INFO("Unloading current Parakeet model '{}' before loading '{}'", *loaded, name);
    // The old model is freed before the new one is built, so the two do not occupy memory
    // together. The price is that a failed build leaves no model loaded. `unload_locked` is used
    // because this task already holds `load_lock_`, which `unload_model` would try to take again.
    co_await unload_locked();
  }

  CZ_INFO("Loading Parakeet model: {}", name);
  const bool quantized = entry->quantization == QuantizationType::Int8;
  // Captures its own copies of the folder and the flag, since it may run on another thread.
  auto build = [folder = entry->path, quantized] { return ParakeetModel::create(folder, quantized); };
  // A placeholder, because the result is assigned inside the `try`. It survives only when the job
  // throws, which is why `join_error` is tested before `built`.
  ParakeetResult<std::unique_ptr<ParakeetModel>> built = std::unexpected(ParakeetError::io("not built"));
  std::optional<std::string> join_error;
  if (auto* runtime = shell::Runtime::current()) {
    try {
      auto pending = runtime->spawn_blocking(std::move(build));
      built = co_await std::move(pending);
    } catch (const std::exception& e) {
      join_error = e.what();
    } catch (...) {
      join_error = "unknown failure";
    }
  } else {
    // Not on a runtime thread (a caller driving the task on its own executor): build here.
    built = build();
  }
  if (join_error) co_return util::fail(fmt::format("Parakeet model-load task join error: {}", *join_error));
  if (!built) co_return util::fail(fmt::format("Failed to load Parakeet model {}: {}", name, built.error().display()));

  {
    // Waits for a running transcription to finish, as that holds the same lock. The name is
    // written after the model, so between the two blocks a reader can see a loaded model with no
    // name yet, but not a new name without its model.
    auto guard = co_await model_lock_.write();
    current_model_ = std::move(*built);
  }
  {
    auto guard = co_await name_lock_.write();
    current_model_name_ = name;
  }
  CZ_INFO("Successfully loaded Parakeet model: {} ({})", name, quantized ? "Int8 quantized" : "FP32");
  co_return util::ok();
}

// Waits for a load in progress and then removes the model it stored. The result tells whether
// there was a model to remove.
shell::Task<bool> ParakeetEngine::unload_model() {
  auto load_guard = co_await load_lock_.lock();
  co_return co_await unload_locked();
}

// The caller must hold `load_lock_`. The name is cleared while the model's write lock is still
// held, so code that needs both locks must take the model's first, or two tasks could wait on each
// other.
shell::Task<bool> ParakeetEngine::unload_locked() {
  auto model_guard = co_await model_lock_.write();
  // The move leaves `current_model_` null, which is the state the other methods read as "not
  // loaded".
  std::unique_ptr<ParakeetModel> model = std::move(current_model_);
  const bool had_model = model != nullptr;
  if (had_model) {
    model.reset();
    CZ_INFO("Parakeet model unloaded");
  }
  {
    auto name_guard = co_await name_lock_.write();
    current_model_name_.reset();
  }
  co_return had_model;
}

// Can wait as long as a whole transcription, which holds this lock for writing.
shell::Task<bool> ParakeetEngine::is_model_loaded() {
  auto guard = co_await model_lock_.read();
  co_return current_model_ != nullptr;
}

// For callers that cannot wait. An empty result means the lock was busy, not that no model is
// loaded.
std::optional<bool> ParakeetEngine::try_is_model_loaded() {
  auto guard = model_lock_.try_read();
  if (!guard) return std::nullopt;
  return current_model_ != nullptr;
}

// Does not wait for a transcription, which leaves `name_lock_` alone, so the name can be read
// during inference.
shell::Task<std::optional<std::string>> ParakeetEngine::get_current_model() {
  auto guard = co_await name_lock_.read();
  co_return current_model_name_;
}

// An empty result can mean either that the lock was busy or that no model is loaded; the caller
// cannot tell which.
std::optional<std::string> ParakeetEngine::try_get_current_model() {
  auto guard = name_lock_.try_read();
  if (!guard) return std::nullopt;
  return current_model_name_;
}

// ---- Transcription --------------------------------------------------------------------------------------------

shell::Task<util::Result<Transcription>> ParakeetEngine::transcribe_audio(std::vector<float> samples,
                                                                          std::optional<config::BatchAudioJob> job) {
  // Exclusive for the whole inference: one transcription at a time, and no load or unload meanwhile.
  if (auto fit = speech::check_engine_input(samples); !fit) {
    co_return util::fail("Parakeet transcription failed: " + fit.error());
  }
  // Taken after the input check, so refused samples get their error without waiting for another
  // transcription.
  auto guard = co_await model_lock_.write();
  if (!current_model_) co_return util::fail("No Parakeet model loaded. Please load a model first.");
  CZ_DEBUG("Parakeet transcribing {} samples ({:.1f}s duration)", samples.size(),
           static_cast<double>(samples.size()) / SAMPLE_RATE);
  // Runs directly on the awaiting task, not on the blocking pool, so its thread is occupied until
  // inference ends. The samples are moved away here, so their count has to be logged before this
  // call.
  auto result = current_model_->transcribe_samples(std::move(samples), job);
  if (!result) co_return util::fail(fmt::format("Parakeet transcription failed: {}", result.error().display()));
  Transcription out{std::move(result->text), std::move(result->words)};
  CZ_DEBUG("Parakeet transcription result: chars={} words={}", util::utf8_scalar_count(out.text), out.words.size());

  // No correction rule is applied to the text; the settings are read so that one can sit here.
  (void)load_custom_words_config();
  // Word timings should match the text's whitespace tokens one to one. The text "hello big world"
  // with two timings gives 3 against 2, so the timings are rebuilt to fit the text; equal counts
  // are kept as they are.
  const std::size_t tokens = split_whitespace(out.text).size();
  if (tokens != out.words.size()) {
    CZ_WARN(
        "parakeet word/text count mismatch after custom-word correction: {} word timings vs {} whitespace tokens; "
        "realigning to text",
        out.words.size(), tokens);
    out.words = reconcile_words_to_text(std::move(out.words), out.text);
  }
  co_return out;
}

// Falls back to a default config on each failure, so a missing or malformed settings file does not
// fail a transcription. The file is read anew on each call, so an edit counts from the next one.
CustomWordsConfig ParakeetEngine::load_custom_words_config() const {
  const auto path = commands::get_custom_words_config_path();
  if (!path) return CustomWordsConfig{};
  auto read = util::read_bounded_regular_file(*path);
  if (!read) {
    CZ_DEBUG("Could not read custom words config: {}", read.error());
    return CustomWordsConfig{};
  }
  // The read succeeded but returned no content, which is treated as having no settings and is not
  // logged.
  if (!*read) return CustomWordsConfig{};
  auto parsed = util::parse_strict(**read);
  // A parse error is carried over into the same result type, so the one check below handles both
  // malformed JSON and JSON that does not fit the config.
  util::Result<CustomWordsConfig> config =
      parsed ? config::custom_words::from_json_strict(*parsed) : util::Result<CustomWordsConfig>(util::fail(parsed.error()));
  if (!config) {
    CZ_WARN("Failed to parse custom words config: {}", config.error());
    return CustomWordsConfig{};
  }
  CZ_DEBUG("Loaded custom words config: {} words, enabled: {}", config->words.size(), config->enabled);
  return *config;
}

}  // namespace corvane::parakeet_engine
