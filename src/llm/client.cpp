/*
 * Carries one generation from the caller's arguments to the helper's reply, in a single coroutine
 * that runs its two waits, starting the helper and exchanging a line, on the blocking pool. Model
 * lookup, path cache, prompt template and sampling clean-up come first, so a bad request fails
 * before the manager is touched. Two process-wide values are shared, the path cache and the
 * manager slot, each behind its own lock. The stop functions empty the slot first and work on what
 * they took out, so a later generation creates a fresh manager. Cancellation is looked at before
 * the start, after the helper is up, during the exchange and once more after the reply.
 */
#include "llm/client.h"

#include <cmath>
#include <map>
#include <shared_mutex>

#include "summary/local_models.h"
#include "util/json.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::llm {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "corvane::llm::client";

// Keyed by model name alone: the data directory matters only when the name has no entry yet or its
// file is gone. Entries are overwritten but not removed, which is why readers check the file
// before trusting one.
struct ModelPathCache {
  std::shared_mutex mutex;
  std::map<std::string, fs::path> paths;
};
ModelPathCache& model_path_cache() {
  static ModelPathCache cache;
  return cache;
}

// The error_code overload keeps a file system failure from throwing; such a failure counts as "not
// there".
bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// JSON has no NaN or infinity, so those become null. After normalize_sampling none are left; this
// covers a direct caller of build_generate_request.
util::OrderedJson float_value(float value) {
  if (!std::isfinite(value)) return nullptr;
  return util::f32_for_answer(value);
}

// The reply's member `key` as a text; none when absent, an error text when of another JSON type (null included).
std::optional<std::string> text_member(const util::OrderedJson& object, const char* key, bool& wrong_type) {
  // `wrong_type` is set here but never cleared, so a caller can pass one flag through several
  // lookups and test it once at the end.
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (!it->is_string()) {
    wrong_type = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}

// Looking and emptying happen under one lock, so of two stop calls just one gets the manager and
// the other gets null. The stop itself, which can take long, then runs without the slot's lock.
std::shared_ptr<SidecarManager> take_manager() {
  auto& slot = sidecar_manager_slot();
  std::lock_guard lock(slot.mutex);
  auto manager = std::move(slot.manager);
  slot.manager.reset();
  return manager;
}

// One generation's arguments, owned by its task (a coroutine keeps references, not copies, of its arguments).
struct GenerationCall {
  fs::path app_data_dir;
  std::string model_name;
  std::string system_prompt;
  std::string user_prompt;
  std::optional<shell::CancelToken> token;
  GenerationOptions options;
};

shell::Task<util::Result<std::string>> run_generation(GenerationCall* raw_call);

}  // namespace

SidecarSlot& sidecar_manager_slot() {
  static SidecarSlot slot;
  return slot;
}

util::Result<fs::path> get_cached_model_path(const fs::path& app_data_dir, const std::string& model_name) {
  auto& cache = model_path_cache();
  {
    // The common case, a known model whose file is still there, needs just the shared lock, so
    // parallel generations do not hold each other up.
    std::shared_lock lock(cache.mutex);
    if (auto it = cache.paths.find(model_name); it != cache.paths.end() && file_exists(it->second)) return it->second;
  }
  std::unique_lock lock(cache.mutex);
  // Looked up again because another thread may have filled the entry between the release of the
  // shared lock and this exclusive one.
  if (auto it = cache.paths.find(model_name); it != cache.paths.end() && file_exists(it->second)) return it->second;
  auto path = get_model_path(app_data_dir, model_name);
  if (!path) return path;
  // A missing file is reported without being cached, so the next call after a download looks it up
  // afresh.
  if (!file_exists(*path)) {
    return util::fail("Model file not found: " + path->string() + ". Please download the model '" + model_name +
                      "' first.");
  }
  cache.paths[model_name] = *path;
  return path;
}

SamplingParams normalize_sampling(const SamplingParams& s) {
  SamplingParams n = s;
  if (!(std::isfinite(s.temperature) && s.temperature >= 0.0f)) n.temperature = 0.0f;
  if (s.top_k < 1) n.top_k = 1;
  if (!(std::isfinite(s.top_p) && s.top_p > 0.0f && s.top_p <= 1.0f)) n.top_p = 1.0f;
  if (!(std::isfinite(s.presence_penalty) && s.presence_penalty >= 0.0f)) n.presence_penalty = 0.0f;
  if (!(std::isfinite(s.repeat_penalty) && s.repeat_penalty > 0.0f)) n.repeat_penalty = 1.0f;
  if (s.penalty_last_n < 0) n.penalty_last_n = 0;
  return n;
}

// Does no range checks of its own: the values go out as given, so the caller passes the result of
// normalize_sampling.
std::string build_generate_request(const std::string& prompt, const ModelDef& model, const SamplingParams& sampling,
                                   const fs::path& model_path) {
  util::OrderedJson request;
  request["type"] = "generate";
  request["prompt"] = prompt;
  request["max_tokens"] = MAX_TOKENS;
  request["context_size"] = model.context_size;
  // Invalid byte sequences of the path become U+FFFD, as JSON text must be UTF-8.
  request["model_path"] = util::utf8_lossy(model_path.string());
  request["temperature"] = float_value(sampling.temperature);
  request["top_k"] = sampling.top_k;
  request["top_p"] = float_value(sampling.top_p);
  request["presence_penalty"] = float_value(sampling.presence_penalty);
  request["repeat_penalty"] = float_value(sampling.repeat_penalty);
  request["penalty_last_n"] = sampling.penalty_last_n;
  request["stop_tokens"] = sampling.stop_tokens;
  return util::to_compact(request);
}

util::Result<std::string> read_generate_reply(std::string_view line) {
  // Built up front because several branches below answer with it; the line is quoted in it and may
  // hold file paths, hence the redaction.
  const std::string unreadable = "Failed to parse response: " + util::redact_paths_in_text(line);
  auto parsed = util::parse_strict(line);
  if (!parsed) {
    CZ_DEBUG("Unreadable sidecar reply: {}", parsed.error());
    return util::fail(unreadable);
  }
  if (!parsed->is_object()) return util::fail(unreadable);
  bool wrong_type = false;
  auto type = text_member(*parsed, "type", wrong_type);
  // An absent or non-text type leaves the optional empty, which equals neither literal, so such a
  // reply falls through to the unreadable answer at the end.
  if (type == "response") {
    auto text = text_member(*parsed, "text", wrong_type);
    std::optional<std::string> error;
    // A null error means success, so it is sorted out here; text_member would flag null as a wrong
    // type.
    if (auto it = parsed->find("error"); it != parsed->end() && !it->is_null()) {
      error = text_member(*parsed, "error", wrong_type);
    }
    // The shape is checked before the error is used: {"type":"response","error":"x"} has no text
    // and is therefore reported as unreadable, not as "Generation failed: x".
    if (!text || wrong_type) return util::fail(unreadable);
    // The helper's texts may name the model file's full path; they reach the stored summary error and the page,
    // so they pass the path redaction like every other error text.
    if (error) return util::fail("Generation failed: " + util::redact_paths_in_text(*error));
    CZ_INFO("Generation completed: {} chars", text->size());
    return *text;
  }
  if (type == "error") {
    auto message = text_member(*parsed, "message", wrong_type);
    if (!message || wrong_type) return util::fail(unreadable);
    return util::fail("Sidecar error: " + util::redact_paths_in_text(*message));
  }
  return util::fail(unreadable);
}

shell::Task<util::Result<std::string>> generate_with_builtin(const fs::path& app_data_dir,
                                                             const std::string& model_name,
                                                             const std::string& system_prompt,
                                                             const std::string& user_prompt,
                                                             const std::optional<shell::CancelToken>& token,
                                                             const GenerationOptions& options) {
  // Not a coroutine: the arguments are copied here, before the caller's temporaries go, and the task owns them.
  return run_generation(
      new GenerationCall{app_data_dir, model_name, system_prompt, user_prompt, token, options});
}

namespace {

shell::Task<util::Result<std::string>> run_generation(GenerationCall* raw_call) {
  // Takes ownership first, so every co_return frees the arguments. The references below point into
  // this object and stay valid across the suspensions.
  std::unique_ptr<GenerationCall> call(raw_call);
  const auto& model_name = call->model_name;
  const auto& token = call->token;
  const auto& options = call->options;
  // Without a token this is false throughout, and the generation cannot be cancelled.
  auto cancelled = [&token] { return token && token->cancelled(); };
  if (cancelled()) co_return util::fail("Generation cancelled before starting");
  auto* runtime = shell::Runtime::current();
  if (runtime == nullptr) co_return util::fail("Built-in generation must run on the task runtime");
  CZ_INFO("Built-in AI generation request");
  CZ_INFO("Model: {}", model_name);
  auto model = get_model_by_name(model_name);
  if (!model) co_return util::fail("Unknown model: " + model_name);
  auto model_path = get_cached_model_path(call->app_data_dir, model_name);
  if (!model_path) co_return util::fail(model_path.error());
  auto prompt = format_prompt(model->template_name, call->system_prompt, call->user_prompt);
  if (!prompt) co_return util::fail(prompt.error());
  CZ_DEBUG("Formatted prompt prepared for model '{}' ({} chars)", model_name, prompt->size());

  auto sampling = normalize_sampling(model->sampling);
  const auto& given = model->sampling;
  // stop_tokens are left out because normalising does not touch them. A NaN also triggers the
  // warning, as it is unequal to its replacement.
  if (!(sampling.temperature == given.temperature && sampling.top_k == given.top_k && sampling.top_p == given.top_p &&
        sampling.presence_penalty == given.presence_penalty && sampling.repeat_penalty == given.repeat_penalty &&
        sampling.penalty_last_n == given.penalty_last_n)) {
    CZ_WARN("Normalized sampling parameters for model '{}' before sending request to llama-helper", model_name);
  }

  std::shared_ptr<SidecarManager> manager;
  {
    auto& slot = sidecar_manager_slot();
    // The lock ends with this block, before the first co_await: a std::mutex must be unlocked by
    // the thread that locked it, and a task may resume on another one. If creation fails the slot
    // stays empty and the next generation tries again. The timings count just for the generation
    // that creates the manager.
    std::lock_guard lock(slot.mutex);
    if (!slot.manager) {
      CZ_INFO("Initializing sidecar manager");
      auto created = SidecarManager::create(runtime, options.timings);
      if (!created) co_return util::fail(created.error());
      slot.manager = std::move(*created);
    }
    manager = slot.manager;
  }

  // The job holds its own reference to the manager and its own copy of the path, so it does not
  // depend on the slot.
  auto start = [manager, path = *model_path] { return manager->ensure_running(path); };
  auto starting = runtime->spawn_blocking(std::move(start));
  auto started = co_await std::move(starting);
  if (!started) co_return util::fail(started.error());
  if (cancelled()) co_return util::fail("Generation cancelled during sidecar startup");

  const std::string request = build_generate_request(*prompt, *model, sampling, *model_path);
  CZ_DEBUG("Request payload prepared for model '{}' ({} bytes)", model_name, request.size());
  CZ_INFO("Sending generation request to sidecar");
  std::optional<shell::CancelToken> watched = token;
  auto exchange = [manager, request, timeout = options.request_timeout, watched] {
    std::function<bool()> abandon;
    // Without a token `abandon` stays an empty function, and the request timeout is the limit that
    // remains.
    if (watched) abandon = [watched] { return watched->cancelled(); };
    return manager->send_request(request, timeout, abandon);
  };
  auto exchanging = runtime->spawn_blocking(std::move(exchange));
  auto reply = co_await std::move(exchanging);
  if (!reply) {
    // `abandoned` tells a cancellation from other failures, which are passed on with their own
    // text and do not stop the helper here.
    if (!reply.error().abandoned) co_return util::fail(reply.error().message);
    CZ_WARN("Generation cancelled by user, shutting down sidecar");
    // Called directly, before the shutdown is queued, so the kill does not wait for a free pool
    // thread. The slot is not emptied: the next generation finds this same manager and goes
    // through ensure_running again.
    manager->request_kill();
    auto stop = [manager] { manager->shutdown(); };
    auto stopping = runtime->spawn_blocking(std::move(stop));
    co_await std::move(stopping);
    co_return util::fail("Generation cancelled by user");
  }
  CZ_DEBUG("Raw sidecar response received for model '{}' ({} bytes)", model_name, reply->size());
  // The token may have been cancelled after the reply arrived; the text is then dropped, but the
  // helper is left running.
  if (cancelled()) co_return util::fail("Generation cancelled");
  co_return read_generate_reply(*reply);
}

}  // namespace

void shutdown_sidecar_gracefully(shell::Runtime& runtime, std::function<void(std::chrono::milliseconds)> sleep) {
  auto manager = take_manager();
  if (!manager) return;
  CZ_INFO("Detaching sidecar manager for graceful shutdown");
  shell::Runtime* rt = &runtime;
  // The job keeps a plain pointer to the runtime for its stop check, so the runtime must outlive
  // it. The job now holds the reference that was in the slot.
  runtime.spawn_blocking_detached([manager = std::move(manager), rt, sleep = std::move(sleep)] {
    manager->shutdown_gracefully([rt] { return rt->stopped(); }, sleep);
  });
}

// Blocks the calling thread. When shutdown_sidecar_gracefully has already taken the manager, this
// finds an empty slot and returns at once, leaving the stop to that detached job.
void force_shutdown_sidecar() {
  auto manager = take_manager();
  if (!manager) return;
  CZ_INFO("Force shutting down sidecar for app exit");
  manager->shutdown();
}

void install_builtin_generation_hooks() {
  // Starts from the hooks already installed and replaces two of them, so those set elsewhere, such
  // as the one from install_summary_context_hook, survive.
  auto hooks = summary::local_model_hooks();
  hooks.generate_with_builtin = [](const fs::path& app_data_dir, const std::string& model, const std::string& system,
                                   const std::string& user, const std::optional<shell::CancelToken>& token) {
    // The arguments are copied before this returns, so the caller's strings need not outlive the
    // call. The default options apply, with the 900 s limit.
    return generate_with_builtin(app_data_dir, model, system, user, token);
  };
  hooks.builtin_context_size = [](const std::string& model) -> std::optional<std::uint32_t> {
    auto found = get_model_by_name(model);
    // An unknown name gives no size instead of an error; the caller decides what to do without
    // one.
    if (!found) return std::nullopt;
    return found->context_size;
  };
  summary::install_local_model_hooks(std::move(hooks));
}

}  // namespace corvane::llm
