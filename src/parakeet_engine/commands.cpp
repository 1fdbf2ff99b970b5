/*
 * Holds the one Parakeet engine of the process and the command functions that work on it. Startup
 * code records the models directory, parakeet_init builds the engine from it, and the commands
 * then take a shared pointer from the slot and await the engine's own tasks. The engine and the
 * two remembered paths each sit behind their own mutex. None of those locks is held across a
 * co_await, because getters hand out copies. The command table at the end ties public names to the
 * functions, and release_run_state empties everything again.
 */
#include "parakeet_engine/commands.h"

#include <fmt/format.h>

#include <system_error>

#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::parakeet_engine::commands {

EngineSlot PARAKEET_ENGINE;

namespace {
namespace fs = std::filesystem;
using util::OrderedJson;
constexpr std::string_view kLogTarget = "corvane::parakeet_engine::commands";

constexpr std::string_view NO_MODELS_AVAILABLE =
    "No Parakeet models are available. Please download a model to enable fast transcription.";

// One remembered path behind its own lock.
class PathCell {
 public:
  // Returns a copy, so the caller can use the path after the lock is gone and without seeing a
  // later set().
  std::optional<fs::path> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::optional<fs::path> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<fs::path> value_;
};

PathCell MODELS_DIR;
PathCell CUSTOM_WORDS_CONFIG_PATH;

std::optional<fs::path> app_data_folder(shell::Shell& shell) {
  auto folder = shell.app_data_dir();
  if (!folder) {
    CZ_ERROR("Failed to get app data dir");
    return std::nullopt;
  }
  return *folder;
}

// The error_code overload keeps a failed check from throwing; such a failure reads as "not
// present", and the callers then try to create the folder.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

OrderedJson model_event(const std::string& name) {
  OrderedJson payload = OrderedJson::object();
  payload["modelName"] = name;
  return payload;
}

// A failed emit is logged and goes no further, so trouble in delivering an event does not change
// the result of the command that sent it.
void emit_logged(shell::Shell& shell, std::string_view event, const OrderedJson& payload) {
  if (auto sent = shell.emit(event, payload); !sent) CZ_ERROR("Failed to emit {} event: {}", event, sent.error());
}

// Turns an empty slot into an error for the commands. The shared pointer handed back keeps the
// engine alive across the caller's awaits, even if release_run_state empties the slot meanwhile.
util::Result<std::shared_ptr<ParakeetEngine>> engine_or_error() {
  auto engine = PARAKEET_ENGINE.get();
  if (!engine) return util::fail(std::string(ENGINE_NOT_INITIALIZED));
  return engine;
}

OrderedJson models_json(const std::vector<ModelInfo>& models) {
  OrderedJson out = OrderedJson::array();
  for (const auto& model : models) out.push_back(to_json(model));
  return out;
}

// ---- Command bodies -------------------------------------------------------------------------------------------

shell::Task<util::Result<OrderedJson>> get_available_models_command() {
  auto engine = engine_or_error();
  if (!engine) co_return util::fail(engine.error());
  auto models = co_await (*engine)->discover_models();
  co_return models_json(models);
}

// With no engine it fails before any event is sent. Otherwise the started event is followed by
// exactly one attempt at a failed or completed event, so a listener can pair them by `modelName`.
shell::Task<util::Status> load_model_command(shell::Shell& shell, std::string name) {
  CZ_INFO("Parakeet model change requested: {}", name);
  auto engine = engine_or_error();
  if (!engine) co_return util::fail(engine.error());
  emit_logged(shell, LOADING_STARTED_EVENT, model_event(name));
  auto loaded = co_await (*engine)->load_model(name);
  if (!loaded) {
    std::string message = fmt::format("Failed to load Parakeet model: {}", loaded.error());
    OrderedJson payload = model_event(name);
    // The same full message goes into the event and the returned error, so it is copied here and
    // moved only at the return.
    payload["error"] = message;
    emit_logged(shell, LOADING_FAILED_EVENT, payload);
    co_return util::fail(std::move(message));
  }
  emit_logged(shell, LOADING_COMPLETED_EVENT, model_event(name));
  co_return util::ok();
}

shell::Task<util::Result<OrderedJson>> get_current_model_command() {
  auto engine = engine_or_error();
  if (!engine) co_return util::fail(engine.error());
  auto name = co_await (*engine)->get_current_model();
  // No current model is a normal answer and becomes JSON null; only a missing engine is an error.
  co_return name ? OrderedJson(*name) : OrderedJson(nullptr);
}

shell::Task<util::Result<bool>> is_model_loaded_command() {
  auto engine = engine_or_error();
  if (!engine) co_return util::fail(engine.error());
  co_return co_await (*engine)->is_model_loaded();
}

shell::Task<util::Result<bool>> has_available_models_command() {
  auto engine = PARAKEET_ENGINE.get();
  // Unlike the other model queries, this one treats a missing engine as "no models" and answers
  // false without an error.
  if (!engine) co_return false;
  auto models = co_await engine->discover_models();
  for (const auto& model : models) {
    if (is_available(model.status)) co_return true;
  }
  co_return false;
}

shell::Task<util::Result<std::string>> transcribe_audio_command(std::vector<float> samples) {
  auto engine = engine_or_error();
  if (!engine) co_return util::fail(engine.error());
  auto result = co_await (*engine)->transcribe_audio(std::move(samples), std::nullopt);
  if (!result) co_return util::fail(fmt::format("Parakeet transcription failed: {}", result.error()));
  co_return std::move(result->text);
}

util::Result<std::string> get_models_directory_command() {
  auto engine = engine_or_error();
  if (!engine) return util::fail(engine.error());
  return util::utf8_lossy_path((*engine)->models_dir());
}

// Works from the remembered directory and not from the engine, so it can succeed before
// parakeet_init has run. Only set_models_directory or the test setter fills that path; without it
// the command fails here.
util::Status open_models_folder_command(shell::Shell& shell) {
  auto models = get_models_directory();
  if (!models) return util::fail("Parakeet models directory not initialized");
  const fs::path folder = *models / "parakeet";
  // The "parakeet" subfolder may not exist yet, since set_models_directory creates only its
  // parent, so it is made before the shell is asked to open it.
  if (!present(folder)) {
    if (auto created = util::create_private_dirs(folder); !created) {
      return util::fail("Failed to create directory: " + created.error());
    }
  }
  if (auto opened = shell.open_path(folder); !opened) return util::fail("Failed to open folder: " + opened.error());
  CZ_INFO("Opened Parakeet models folder: {}", util::redact_path(folder));
  return util::ok();
}

// The batch-audio slot's view of the engine.
class SlotParakeetEngine final : public config::LocalParakeetEngine {
 public:
  explicit SlotParakeetEngine(std::shared_ptr<ParakeetEngine> engine) : engine_(std::move(engine)) {}
  shell::Task<std::optional<std::string>> get_current_model() override { return engine_->get_current_model(); }
  shell::Task<util::Status> load_model(std::string name) override { return engine_->load_model(std::move(name)); }
  shell::Task<void> unload_model() override { co_await engine_->unload_model(); }

 private:
  std::shared_ptr<ParakeetEngine> engine_;
};

}  // namespace

std::shared_ptr<ParakeetEngine> EngineSlot::get() const {
  // The lock covers only the copying of the pointer; work on the engine happens outside it.
  std::lock_guard lock(mutex_);
  return engine_;
}

util::Status parakeet_init(const Catalogue& catalogue) {
  // Held through the whole construction, so two calls at once cannot build two engines: the second
  // waits and then finds the first one's. MODELS_DIR's own lock is taken inside this one, so no
  // code should take them in the opposite order.
  std::lock_guard lock(PARAKEET_ENGINE.mutex_);
  // A repeated call succeeds without looking at `catalogue` or the directory again. Changes to the
  // models directory therefore reach the engine only if they come before the first successful
  // call.
  if (PARAKEET_ENGINE.engine_) return util::ok();
  auto created = ParakeetEngine::new_with_models_dir(MODELS_DIR.get(), catalogue);
  // On failure the slot stays empty, so a later call tries again.
  if (!created) return util::fail(fmt::format("Failed to initialize Parakeet engine: {}", created.error()));
  PARAKEET_ENGINE.engine_ = std::move(*created);
  return util::ok();
}

void set_models_directory(shell::Shell& shell) {
  auto app_data = app_data_folder(shell);
  if (!app_data) return;
  const fs::path folder = *app_data / "models";
  if (!present(folder)) {
    if (auto created = util::create_private_dirs(folder); !created) {
      CZ_ERROR("Failed to create models directory: {}", created.error());
      return;
    }
  }
  CZ_INFO("Parakeet models directory set to: {}", util::redact_path(folder));
  // Stored only once the folder exists or has been created; on an earlier return the previous
  // value stays as it was.
  MODELS_DIR.set(folder);
}

void set_custom_words_config_path(shell::Shell& shell) {
  auto app_data = app_data_folder(shell);
  if (!app_data) return;
  const fs::path file = *app_data / config::custom_words::FILE_NAME;
  CZ_INFO("Parakeet custom words config path set to: {}", util::redact_path(file));
  // The path is stored without checking that the file exists.
  CUSTOM_WORDS_CONFIG_PATH.set(file);
}

std::optional<fs::path> get_models_directory() { return MODELS_DIR.get(); }
std::optional<fs::path> get_custom_words_config_path() { return CUSTOM_WORDS_CONFIG_PATH.get(); }

// Returns the name of a loaded model, loading one if needed. If a model is loaded and has a name,
// that one wins, whatever its quantization. Otherwise the available models are searched, and
// failing to find or load one is an error.
shell::Task<util::Result<std::string>> validate_model_ready() {
  auto engine = engine_or_error();
  if (!engine) co_return util::fail(engine.error());
  if (co_await (*engine)->is_model_loaded()) {
    if (auto name = co_await (*engine)->get_current_model()) co_return *name;
  }
  auto models = co_await (*engine)->discover_models();
  // Points into `models`, which must therefore stay alive and unchanged until the name has been
  // copied below.
  const ModelInfo* chosen = nullptr;
  for (const auto& model : models) {
    if (!is_available(model.status)) continue;
    // The first available Int8 model ends the search; any other available model is only a
    // fallback, and the earliest one is kept. With A (not Int8), B (Int8) and C (Int8), all
    // available, A is noted first and then replaced by B, and C is not looked at.
    if (model.quantization == QuantizationType::Int8) {
      chosen = &model;
      break;
    }
    if (!chosen) chosen = &model;
  }
  if (!chosen) co_return util::fail(std::string(NO_MODELS_AVAILABLE));
  std::string name = chosen->name;
  if (auto loaded = co_await (*engine)->load_model(name); !loaded) {
    co_return util::fail(fmt::format("Failed to load Parakeet model {}: {}", name, loaded.error()));
  }
  co_return name;
}

// Gives null while no engine exists, so callers must test the result. Each call makes a new
// adapter around the engine held at that moment; an engine created later needs a new call.
std::shared_ptr<config::LocalParakeetEngine> local_parakeet_engine() {
  auto engine = PARAKEET_ENGINE.get();
  if (!engine) return nullptr;
  return std::make_shared<SlotParakeetEngine>(std::move(engine));
}

std::vector<shell::CommandEntry> parakeet_commands() {
  using shell::AppParam;
  using shell::Arg;
  using shell::CommandMode;
  using ShellRef = std::reference_wrapper<shell::Shell>;
  constexpr int AREA = 10;
  std::vector<shell::CommandEntry> entries;
  // The lambda calls parakeet_init without an argument, so the command uses the default catalogue
  // and takes nothing from its caller.
  entries.push_back(shell::command("parakeet_init", CommandMode::Task, AREA, [] { return parakeet_init(); }));
  entries.push_back(shell::command("parakeet_get_available_models", CommandMode::Task, AREA,
                                   [] { return get_available_models_command(); }));
  entries.push_back(shell::command(
      "parakeet_load_model", CommandMode::Task, AREA,
      [](ShellRef sh, std::string name) { return load_model_command(sh.get(), std::move(name)); }, AppParam{},
      Arg<std::string>{"modelName"}));
  entries.push_back(shell::command("parakeet_get_current_model", CommandMode::Task, AREA,
                                   [] { return get_current_model_command(); }));
  entries.push_back(shell::command("parakeet_is_model_loaded", CommandMode::Task, AREA,
                                   [] { return is_model_loaded_command(); }));
  entries.push_back(shell::command("parakeet_has_available_models", CommandMode::Task, AREA,
                                   [] { return has_available_models_command(); }));
  entries.push_back(shell::command("parakeet_validate_model_ready", CommandMode::Task, AREA,
                                   [] { return validate_model_ready(); }));
  entries.push_back(shell::command(
      "parakeet_transcribe_audio", CommandMode::Task, AREA,
      [](std::vector<float> samples) { return transcribe_audio_command(std::move(samples)); },
      Arg<std::vector<float>>{"audioData"}));
  entries.push_back(shell::command("parakeet_get_models_directory", CommandMode::Task, AREA,
                                   [] { return get_models_directory_command(); }));
  entries.push_back(shell::command(
      "open_parakeet_models_folder", CommandMode::Task, AREA,
      [](ShellRef sh) { return open_models_folder_command(sh.get()); }, AppParam{}));
  return entries;
}

// Empties the slot and both paths, after which parakeet_init can build a fresh engine. Tasks
// already running hold their own shared pointers, so the old engine is destroyed only when the
// last of them lets go.
void release_run_state() {
  {
    // The inner block releases the engine lock before the path locks are taken, so they are not
    // nested here.
    std::lock_guard lock(PARAKEET_ENGINE.mutex_);
    PARAKEET_ENGINE.engine_.reset();
  }
  MODELS_DIR.set(std::nullopt);
  CUSTOM_WORDS_CONFIG_PATH.set(std::nullopt);
}

void reset_for_tests() { release_run_state(); }

// Both paths are replaced on each call, so passing nullopt clears that path and does not leave it
// unchanged. An engine already in the slot is not touched.
void set_paths_for_tests(std::optional<fs::path> models_dir, std::optional<fs::path> custom_words) {
  MODELS_DIR.set(std::move(models_dir));
  CUSTOM_WORDS_CONFIG_PATH.set(std::move(custom_words));
}

}  // namespace corvane::parakeet_engine::commands
