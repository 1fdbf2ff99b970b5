/*
 * Exposes the Whisper engine and the Hugging Face model files as shell commands. whisper_commands
 * and custom_model_commands build the command tables; the engine handlers take a reference to one
 * shared engine, await it and turn its errors into text, and loads and downloads also emit events.
 * The engine, the models folder with its runtime, and the hooks are process-wide, each group
 * behind its own mutex. set_models_directory should come before whisper_init, because the engine
 * receives the folder when it is built. The custom-model commands need the folder but not the
 * engine.
 */
#include "whisper_engine/commands.h"

#include <fmt/format.h>

#include <mutex>
#include <system_error>

#include "audio/session/facade.h"
#include "config/batch_audio_slot.h"
#include "config/language_preference.h"
#include "config/speaker_diarization_config.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::whisper_engine::commands {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "corvane::whisper_engine::commands";
using shell::CommandMode;
using util::OrderedJson;

// Lock order: whisper_init holds this mutex while it takes the folder mutex and the hooks mutex in
// turn. Code that holds either of those must not ask for this one, or two threads could deadlock.
std::mutex g_engine_mutex;
std::shared_ptr<WhisperEngine> g_engine;  // WHISPER_ENGINE
std::mutex g_models_dir_mutex;
std::optional<fs::path> g_models_dir;  // MODELS_DIR
// Not owned, and guarded by g_models_dir_mutex like the folder. release_run_state clears it, which
// has to happen before the runtime goes away.
shell::Runtime* g_runtime = nullptr;   // the runtime of the shell that set the folder
std::mutex g_hooks_mutex;
CommandHooks g_hooks;

// Hands out a copy so a hook runs with the mutex free; a hook that itself replaces the hooks
// therefore doesn't deadlock.
CommandHooks hooks() {
  std::lock_guard lock(g_hooks_mutex);
  return g_hooks;
}

// An installed hook takes the place of the audio session's own phase word; the hook is looked up
// again on each call.
std::uint64_t phase_word() {
  auto h = hooks();
  return h.phase_word ? h.phase_word() : audio::session::owner().phase_word();
}

util::Result<bool> diarization_gate() {
  auto h = hooks();
  return h.diarization_gate ? h.diarization_gate()
                            : config::speaker_diarization::is_speaker_diarization_effectively_enabled();
}

// Sends an event; a failure is logged with `what` and goes no further.
void send(shell::Shell& shell, std::string_view event, const OrderedJson& payload, std::string_view what) {
  if (auto sent = shell.emit(event, payload); !sent) CZ_ERROR("Failed to emit {}: {}", what, sent.error());
}

// Creates the folder (owner-only) when nothing stands at its path.
util::Status ensure_folder(const fs::path& folder) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link or a plain file also counts as
  // something standing there and gives ok. If the status can't be read, creation is tried and its
  // error is what the caller sees.
  if (fs::exists(fs::symlink_status(folder, ec))) return util::ok();
  return util::create_private_dirs(folder);
}

OrderedJson model_list(const std::vector<ModelInfo>& models) {
  OrderedJson out = OrderedJson::array();
  for (const auto& m : models) out.push_back(to_json(m));
  return out;
}

std::string path_text(const fs::path& path) { return util::utf8_lossy(path.native()); }

// ---- The engine commands --------------------------------------------------------------------------------------

shell::Task<util::Status> load_model_command(std::reference_wrapper<shell::Shell> shell_ref, std::string name) {
  shell::Shell& shell = shell_ref.get();
  CZ_INFO("Whisper model change requested: {}", name);
  // Read once, so the phase and both flags tested below belong to the same moment. Refusal comes
  // before any event is sent, so listeners see no loading that never started.
  const std::uint64_t word = phase_word();
  const bool stopping = (word & config::PHASE_CODE_MASK) == config::PHASE_STOPPING;
  if (stopping || (word & config::CAPTURE_LIVE_FLAG) || (word & config::START_CLAIM_FLAG)) {
    co_return util::fail(std::string(RECORDING_IN_PROGRESS));
  }
  bool gate = false;
  bool degraded = false;
  if (auto read = diarization_gate()) {
    gate = *read;
  } else {
    CZ_WARN("Model switch: could not evaluate speaker diarization gate ({}); loading '{}' without DTW "
            "word-timestamps [transcription.word_timestamps.degraded_count.whisper]",
            read.error(), name);
    // A gate that can't be read does not block the load: gate stays false and the completed event
    // carries diarizationGateDegraded as true, so the listener can tell this from a gate that is
    // really off.
    degraded = true;
  }
  // The shared_ptr lives in the coroutine frame, so the engine survives the awaits below even if
  // release_run_state drops the global reference meanwhile.
  auto engine = shared_engine();
  if (!engine) co_return util::fail(std::string(ENGINE_NOT_INITIALIZED));
  send(shell, "model-loading-started", OrderedJson{{"modelName", name}}, "model-loading-started event");
  util::Status loaded = co_await engine->load_model(name, gate);
  if (loaded) {
    send(shell, "model-loading-completed", OrderedJson{{"diarizationGateDegraded", degraded}, {"modelName", name}},
         "model-loading-completed event");
    co_return util::ok();
  }
  // The event and the returned error carry the same prefixed text, unlike download_command, whose
  // event has the bare error.
  const std::string text = "Failed to load model: " + loaded.error();
  send(shell, "model-loading-failed", OrderedJson{{"error", text}, {"modelName", name}}, "model-loading-failed event");
  co_return util::fail(text);
}

// Returns the name of a model that is ready, loading one if need be. A loaded model is answered at
// once; otherwise the first available one in discover_models order is loaded. No loading events
// are sent on this path.
shell::Task<util::Result<std::string>> validate_model_ready_command() {
  auto engine = shared_engine();
  if (!engine) co_return util::fail(std::string(ENGINE_NOT_INITIALIZED));
  if (co_await engine->is_model_loaded()) {
    // The two awaits are separate, so the model may be gone by the second one; an empty answer
    // falls through to discovery.
    if (auto current = co_await engine->get_current_model()) co_return *current;
  }
  const std::vector<ModelInfo> models = co_await engine->discover_models();
  // Points into models, which stays alive and unchanged in the coroutine frame for as long as the
  // pointer is used.
  const ModelInfo* first = nullptr;
  for (const auto& m : models) {
    if (std::holds_alternative<model_status::Available>(m.status)) {
      first = &m;
      break;
    }
  }
  if (!first) {
    co_return util::fail(
        std::string("No Whisper models are available. Please download a model to enable transcription."));
  }
  const std::string name = first->name;
  util::Status loaded = co_await engine->load_model(name, std::nullopt);
  if (!loaded) co_return util::fail(fmt::format("Failed to load model {}: {}", name, loaded.error()));
  co_return name;
}

shell::Task<util::Result<std::string>> transcribe_command(std::vector<float> samples) {
  auto engine = shared_engine();
  if (!engine) co_return util::fail(std::string(ENGINE_NOT_INITIALIZED));
  // Looked up for each call, so a changed language preference applies from the next transcription.
  std::optional<std::string> language = config::get_language_preference_internal();
  auto result = co_await engine->transcribe_audio(std::move(samples), std::move(language));
  if (!result) co_return util::fail("Transcription failed: " + result.error());
  const std::string trimmed(util::utf8_trim(result->text));
  // Blank results are not recorded, neither text nor language. Trimming affects the record alone:
  // " hello " is recorded as "hello" but returned with its spaces.
  if (!trimmed.empty()) {
    co_await engine->record_accepted_transcription(trimmed);
    co_await engine->record_accepted_language(result->language);
  }
  co_return result->text;
}

util::Status open_models_folder(shell::Shell& shell) {
  // Uses the stored folder, not the engine, so this command works before whisper_init, and it
  // creates the folder when it is missing.
  auto folder = get_models_directory();
  if (!folder) return util::fail(std::string(MODELS_DIR_NOT_INITIALIZED));
  if (auto made = ensure_folder(*folder); !made) return util::fail("Failed to create directory: " + made.error());
  if (auto opened = shell.open_path(fs::path(path_text(*folder))); !opened) {
    return util::fail("Failed to open folder: " + opened.error());
  }
  CZ_INFO("Opened models folder: {}", util::redact_paths_in_text(path_text(*folder)));
  return util::ok();
}

// ---- The model-file commands ----------------------------------------------------------------------------------

shell::Task<util::Status> download_command(std::reference_wrapper<shell::Shell> shell_ref, std::string name) {
  shell::Shell* shell = &shell_ref.get();
  auto engine = shared_engine();
  if (!engine) co_return util::fail(std::string(ENGINE_NOT_INITIALIZED));
  // The callback owns a copy of the name but holds just a pointer to the shell, so the shell must
  // outlive the download.
  DownloadProgress progress = [shell, name](std::uint8_t p) {
    CZ_INFO("Download progress for {}: {}%", name, p);
    send(*shell, "model-download-progress", OrderedJson{{"modelName", name}, {"progress", p}},
         "download progress event");
  };
  util::Status done = co_await engine->download_model(name, std::move(progress));
  if (done) {
    send(*shell, "model-download-complete", OrderedJson{{"modelName", name}}, "download complete event");
    co_return util::ok();
  }
  // The event carries the engine's own error text; the returned status puts "Failed to download
  // model: " in front of it. A missing engine is reported through the status alone, with no event.
  send(*shell, "model-download-error", OrderedJson{{"error", done.error()}, {"modelName", name}},
       "download error event");
  co_return util::fail("Failed to download model: " + done.error());
}

shell::Task<util::Status> cancel_command(std::string name) {
  auto engine = shared_engine();
  if (!engine) co_return util::fail(std::string(ENGINE_NOT_INITIALIZED));
  // Whatever the engine does with the request, the command answers ok; the fate of the download
  // shows up in download_command's own events.
  co_await engine->cancel_download(std::move(name));
  co_return util::ok();
}

shell::Task<util::Result<std::string>> delete_command(std::string name) {
  auto engine = shared_engine();
  if (!engine) co_return util::fail(std::string(ENGINE_NOT_INITIALIZED));
  auto deleted = co_await engine->delete_model(std::move(name));
  if (!deleted) co_return util::fail("Failed to delete model: " + deleted.error());
  co_return *deleted;
}

// ---- The custom-model commands --------------------------------------------------------------------------------

std::string hub_error_text(const huggingface::HfDownloadError& error) {
  // A needed login gets a fixed word instead of prose, so the caller can compare for it and ask
  // for a token.
  return error.kind == huggingface::HfDownloadError::Kind::AuthRequired ? std::string("AUTH_REQUIRED")
                                                                         : error.display();
}

// Derived from the models folder at each call, and an error until set_models_directory has stored
// one.
util::Result<fs::path> custom_folder() {
  auto folder = get_models_directory();
  if (!folder) return util::fail(std::string(MODELS_DIR_NOT_INITIALIZED));
  return huggingface::custom_models_dir(*folder);
}

shell::Task<util::Result<OrderedJson>> list_repo_command(shell::Runtime* runtime, std::string repo_id,
                                                         std::optional<std::string> token) {
  // The hub options are copied before the work is queued, so replacing the hooks later does not
  // affect a listing under way.
  auto options = hooks().hub;
  // Captures by value because the closure runs as blocking work away from this coroutine; it
  // shares no data with the frame.
  auto work = [repo_id, token, options] { return huggingface::list_repo_models(repo_id, token, options); };
  auto pending = runtime->spawn_blocking(std::move(work));
  auto listed = co_await std::move(pending);
  if (!listed) co_return util::fail(hub_error_text(listed.error()));
  OrderedJson out = OrderedJson::array();
  for (const auto& file : *listed) out.push_back(huggingface::to_json(file));
  co_return out;
}

shell::Task<util::Result<OrderedJson>> add_custom_command(std::reference_wrapper<shell::Shell> shell_ref,
                                                          std::string url_text, std::optional<std::string> token) {
  shell::Shell* shell = &shell_ref.get();
  auto folder = custom_folder();
  if (!folder) co_return util::fail(folder.error());
  auto options = hooks().hub;
  // Parsed before any work is queued, so a malformed address comes back as a plain error with no
  // download event.
  auto url = huggingface::HuggingFaceUrl::parse(url_text, options.hub);
  if (!url) co_return util::fail(url.error().display());
  const std::string filename = url->filename;
  huggingface::HfProgress progress = [shell, filename](std::uint64_t downloaded, std::uint64_t total) {
    // An unknown total (0) is shown as 0 percent, which also avoids a division by zero.
    std::uint8_t percent = 0;
    if (total > 0) {
      const double value = static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
      // The fraction is dropped: 999 of 1000 bytes gives 99. The cap at 255 matters because
      // converting a larger double to uint8_t is undefined behaviour; values between 100 and 255,
      // possible when more arrives than announced, pass through.
      percent = value >= 255.0 ? 255 : static_cast<std::uint8_t>(value);
    }
    send(*shell, "custom-model-download-progress",
         OrderedJson{{"downloadedBytes", downloaded}, {"filename", filename}, {"progress", percent},
                     {"totalBytes", total}},
         "HF download progress");
  };
  const huggingface::HuggingFaceUrl parsed = *url;
  const fs::path target = *folder;
  // The closure carries its own copies of the parsed address, folder, token and options. Its
  // progress callback still refers to the shell by pointer, so the shell must live until the work
  // ends.
  auto work = [parsed, target, token, progress, options] {
    return huggingface::download_hf_model(parsed, target, token, progress, options);
  };
  auto pending = shell->runtime().spawn_blocking(std::move(work));
  auto added = co_await std::move(pending);
  if (added) co_return huggingface::to_json(*added);
  // Returns early without the error event: a missing login is something for the caller to act on,
  // not a failed download to announce. Other failures send the event and return the same text.
  if (added.error().kind == huggingface::HfDownloadError::Kind::AuthRequired) {
    co_return util::fail(std::string("AUTH_REQUIRED"));
  }
  const std::string text = added.error().display();
  send(*shell, "custom-model-download-error", OrderedJson{{"error", text}, {"filename", filename}},
       "HF download error");
  co_return util::fail(text);
}

}  // namespace

// Replaces the whole set, so a hook left empty in new_hooks falls back to the default.
// engine_options is read just when whisper_init builds an engine and must be set before that; the
// other hooks are read at each use.
void set_command_hooks(CommandHooks new_hooks) {
  std::lock_guard lock(g_hooks_mutex);
  g_hooks = std::move(new_hooks);
}

// Null before a successful whisper_init and after release_run_state, so callers check it. The
// returned reference keeps the engine alive without holding the mutex.
std::shared_ptr<WhisperEngine> shared_engine() {
  std::lock_guard lock(g_engine_mutex);
  return g_engine;
}

util::Status whisper_init(shell::Runtime& runtime) {
  // Held through construction, so two simultaneous calls can't build two engines. Once one exists,
  // later calls give ok and ignore their runtime; a failed attempt leaves g_engine empty, so the
  // next call tries again.
  std::lock_guard lock(g_engine_mutex);
  if (g_engine) return util::ok();
  auto made = WhisperEngine::new_with_models_dir(runtime, get_models_directory(), hooks().engine_options);
  if (!made) return util::fail("Failed to initialize whisper engine: " + made.error());
  g_engine = std::move(*made);
  return util::ok();
}

util::Status whisper_init() {
  shell::Runtime* runtime = nullptr;
  {
    // The block ends the lock before whisper_init(*runtime) runs, which takes the engine mutex
    // first and then this one; keeping it would lock the same mutex twice.
    std::lock_guard lock(g_models_dir_mutex);
    runtime = g_runtime;
  }
  // Without a stored runtime, the calling thread's current one is used, and having neither is an
  // error.
  if (!runtime) runtime = shell::Runtime::current();
  if (!runtime) return util::fail(std::string("Failed to initialize whisper engine: no task runtime"));
  return whisper_init(*runtime);
}

util::Status set_models_directory(shell::Shell& shell) {
  auto data = shell.app_data_dir();
  if (!data) return util::fail(std::string("Failed to get app data dir"));
  {
    // Stored before the folder is created, so whisper_init can find the runtime even when the
    // folder step below fails.
    std::lock_guard lock(g_models_dir_mutex);
    g_runtime = &shell.runtime();
  }
  const fs::path folder = *data / "models";
  if (auto made = ensure_folder(folder); !made) {
    CZ_ERROR("Failed to create models directory: {}", made.error());
    // A folder that can't be created is logged but still gives ok, and g_models_dir keeps its
    // previous value. After a first call that fails this way, get_models_directory is still empty
    // and commands that need the folder report it.
    return util::ok();
  }
  CZ_INFO("Models directory set to: {}", util::redact_paths_in_text(path_text(folder)));
  // A download killed mid-way leaves its part file (up to gigabytes) that no one else would remove.
  for (const fs::path& downloads : {folder, huggingface::custom_models_dir(folder)}) {
    util::remove_stale_temp_files(downloads, ".part");
  }
  std::lock_guard lock(g_models_dir_mutex);
  // Published after the sweep above. On the first call custom_folder fails until this point, so no
  // custom-model download can be writing a part file there while old ones are removed.
  g_models_dir = folder;
  return util::ok();
}

util::Status set_custom_words_config_path(shell::Shell& shell) {
  auto data = shell.app_data_dir();
  if (!data) return util::fail(std::string("Failed to get app data dir"));
  const fs::path path = *data / "custom_words.json";
  CZ_INFO("Custom words config path set to: {}", util::redact_paths_in_text(path_text(path)));
  // The optional path selects the overload that stores the path; this is not a call back into the
  // Shell overload. The file is not checked here, just its location passed on.
  commands::set_custom_words_config_path(std::optional<fs::path>(path));
  return util::ok();
}

std::optional<fs::path> get_models_directory() {
  std::lock_guard lock(g_models_dir_mutex);
  return g_models_dir;
}

// The parameter descriptors follow the order of the handler's parameters: AppParam supplies the
// shell, and each Arg names the field that fills the next one. The command and field names are
// what callers send, so renaming one breaks them.
std::vector<shell::CommandEntry> whisper_commands() {
  constexpr CommandMode Task = CommandMode::Task;
  std::vector<shell::CommandEntry> out;
  out.push_back(shell::command(
      "whisper_init", Task, 9,
      [](std::reference_wrapper<shell::Shell> shell) { return whisper_init(shell.get().runtime()); },
      shell::AppParam{}));
  // The coroutine lambdas in this table capture nothing. A capture would live in the closure
  // object, not in the coroutine frame, and could dangle once the coroutine has suspended.
  out.push_back(shell::command("whisper_get_available_models", Task, 9,
                               []() -> shell::Task<util::Result<OrderedJson>> {
                                 auto engine = shared_engine();
                                 if (!engine) co_return util::fail(std::string(ENGINE_NOT_INITIALIZED));
                                 co_return model_list(co_await engine->discover_models());
                               }));
  out.push_back(shell::command("whisper_load_model", Task, 9, &load_model_command, shell::AppParam{},
                               shell::Arg<std::string>{"modelName"}));
  out.push_back(shell::command("whisper_get_current_model", Task, 9,
                               []() -> shell::Task<util::Result<OrderedJson>> {
                                 auto engine = shared_engine();
                                 if (!engine) co_return util::fail(std::string(ENGINE_NOT_INITIALIZED));
                                 auto current = co_await engine->get_current_model();
                                 // No loaded model is a normal answer, sent as JSON null; just a
                                 // missing engine is an error.
                                 co_return current ? OrderedJson(*current) : OrderedJson(nullptr);
                               }));
  out.push_back(shell::command("whisper_is_model_loaded", Task, 9, []() -> shell::Task<util::Result<bool>> {
    auto engine = shared_engine();
    if (!engine) co_return util::fail(std::string(ENGINE_NOT_INITIALIZED));
    co_return co_await engine->is_model_loaded();
  }));
  out.push_back(shell::command("whisper_has_available_models", Task, 9, []() -> shell::Task<bool> {
    auto engine = shared_engine();
    // A missing engine means false here, whereas whisper_is_model_loaded reports it as an error.
    if (!engine) co_return false;
    const auto models = co_await engine->discover_models();
    for (const auto& m : models) {
      if (std::holds_alternative<model_status::Available>(m.status)) co_return true;
    }
    co_return false;
  }));
  out.push_back(shell::command("whisper_validate_model_ready", Task, 9, &validate_model_ready_command));
  out.push_back(shell::command("whisper_transcribe_audio", Task, 9, &transcribe_command,
                               shell::Arg<std::vector<float>>{"audioData"}));
  out.push_back(shell::command("whisper_get_models_directory", Task, 9, []() -> util::Result<std::string> {
    auto engine = shared_engine();
    if (!engine) return util::fail(std::string(ENGINE_NOT_INITIALIZED));
    // Asks the engine for the folder it works with, not g_models_dir, so the command needs
    // whisper_init first.
    return path_text(engine->models_dir());
  }));
  out.push_back(shell::command(
      "open_models_folder", Task, 9,
      [](std::reference_wrapper<shell::Shell> shell) { return open_models_folder(shell.get()); }, shell::AppParam{}));
  out.push_back(shell::command("whisper_download_model", Task, 9, &download_command, shell::AppParam{},
                               shell::Arg<std::string>{"modelName"}));
  out.push_back(
      shell::command("whisper_cancel_download", Task, 9, &cancel_command, shell::Arg<std::string>{"modelName"}));
  out.push_back(shell::command("whisper_delete_corrupted_model", Task, 9, &delete_command,
                               shell::Arg<std::string>{"modelName"}));
  return out;
}

std::vector<shell::CommandEntry> custom_model_commands() {
  constexpr CommandMode Task = CommandMode::Task;
  std::vector<shell::CommandEntry> out;
  out.push_back(shell::command(
      "hf_parse_input", Task, 9,
      [](std::string input) -> util::Result<OrderedJson> {
        // Goes through the hooks' hub settings, as do the validation, listing and download
        // commands, so an address is judged the same way in all four.
        auto parsed = huggingface::parse_input(input, hooks().hub.hub);
        if (!parsed) return util::fail(parsed.error().display());
        return huggingface::to_json(*parsed);
      },
      shell::Arg<std::string>{"input"}));
  out.push_back(shell::command(
      "hf_validate_url", Task, 9,
      [](std::string url) -> util::Result<OrderedJson> {
        auto parsed = huggingface::HuggingFaceUrl::parse(url, hooks().hub.hub);
        if (!parsed) return util::fail(parsed.error().display());
        return huggingface::to_json(*parsed);
      },
      shell::Arg<std::string>{"url"}));
  out.push_back(shell::command(
      "hf_list_repo_models", Task, 9,
      [](std::reference_wrapper<shell::Shell> shell, std::string repo_id, std::optional<std::string> token) {
        // Passes the runtime alone, because a listing sends no events and the coroutine has no
        // other use for the shell.
        return list_repo_command(&shell.get().runtime(), std::move(repo_id), std::move(token));
      },
      shell::AppParam{}, shell::Arg<std::string>{"repoId"}, shell::OptArg<std::string>{"token"}));
  out.push_back(shell::command("hf_add_custom_model", Task, 9, &add_custom_command, shell::AppParam{},
                               shell::Arg<std::string>{"url"}, shell::OptArg<std::string>{"token"}));
  out.push_back(shell::command("hf_cancel_download", Task, 9, [] {
    // Takes no file name, so unlike whisper_cancel_download the request isn't aimed at one
    // particular download.
    huggingface::cancel_custom_downloads();
    CZ_INFO("HF download cancellation requested");
  }));
  out.push_back(shell::command("hf_get_custom_models", Task, 9, []() -> util::Result<OrderedJson> {
    auto folder = custom_folder();
    if (!folder) return util::fail(folder.error());
    OrderedJson out = OrderedJson::array();
    // Scans the folder anew at each call, so files added or removed in between show up without any
    // cache to refresh.
    for (const auto& info : huggingface::scan_custom_models(*folder)) out.push_back(huggingface::to_json(info));
    return out;
  }));
  out.push_back(shell::command(
      "hf_remove_custom_model", Task, 9,
      [](std::string filename) -> util::Status {
        auto folder = custom_folder();
        if (!folder) return util::fail(folder.error());
        if (auto removed = huggingface::remove_custom_model(*folder, filename); !removed) {
          return util::fail(removed.error().display());
        }
        return util::ok();
      },
      shell::Arg<std::string>{"filename"}));
  return out;
}

// Drops the engine, the folder and the runtime pointer, after which whisper_init can build a new
// engine. Commands still running hold their own reference, so the engine is destroyed when the
// last of them lets go. Hooks stay installed; reset_for_tests clears those as well.
void release_run_state() {
  {
    std::lock_guard lock(g_engine_mutex);
    g_engine.reset();
  }
  std::lock_guard lock(g_models_dir_mutex);
  g_models_dir.reset();
  g_runtime = nullptr;
}

void reset_for_tests() {
  release_run_state();
  set_command_hooks({});
}

}  // namespace corvane::whisper_engine::commands
