/*
 * Builds the table of model commands that the shell offers to the page, and one hook for the
 * summary pipeline. The injected dependencies move into one shared object that the handlers
 * needing them capture, so it lives as long as those entries do. A handler typically copies its
 * arguments into a job, runs that on the blocking pool and awaits the answer, which keeps network
 * and file work off the task threads. The built-in AI commands first obtain the model store, and
 * long downloads report through events while the command itself is still pending.
 */
#include "llm/commands.h"

#include <algorithm>
#include <functional>
#include <variant>
#include <limits>
#include <memory>

#include "llm/anthropic.h"
#include "llm/builtin_ai.h"
#include "llm/groq.h"
#include "llm/ollama_metadata.h"
#include "llm/openai.h"
#include "llm/openrouter.h"
#include "shell/blocking_work.h"
#include "summary/local_models.h"
#include "util/log.h"

namespace corvane::llm {
namespace {

constexpr std::string_view kLogTarget = "corvane::llm::commands";
constexpr int kArea = 16;

using shell::Arg;
using shell::CommandMode;
using shell::OptArg;
using ShellRef = std::reference_wrapper<shell::Shell>;
using util::OrderedJson;

// A failed listing keeps its error text, and an empty one becomes [] rather than null. The to_json
// call is resolved per record type, so a new provider's record needs its own overload.
template <class Record>
util::Result<OrderedJson> as_array(util::Result<std::vector<Record>> records) {
  if (!records) return util::fail(records.error());
  OrderedJson out = OrderedJson::array();
  for (const auto& record : *records) out.push_back(to_json(record));
  return out;
}

// A remote provider's list command: the listing on the blocking pool.
template <class Record>
shell::CommandEntry list_command(std::string name,
                                 util::Result<std::vector<Record>> (*list)(const std::optional<std::string>&,
                                                                           const ListContext&)) {
  return shell::command(
      std::move(name), CommandMode::Task, kArea,
      [list](ShellRef shell, std::optional<std::string> api_key) -> shell::Task<util::Result<OrderedJson>> {
        // The key is copied into the job, which runs on another thread; `list` is a plain function
        // pointer and can be copied freely.
        std::function<util::Result<OrderedJson>()> work = [list, api_key] {
          return as_array(list(api_key, ListContext{}));
        };
        auto pending = shell::on_blocking_pool<OrderedJson>(shell.get(), std::move(work));
        auto listed = co_await std::move(pending);
        co_return listed;
      },
      shell::AppParam{}, OptArg<std::string>{"apiKey"});
}

constexpr int kBuiltinArea = 17;
// Carries three statuses, "downloading", "completed" and "cancelled", so a listener must look at
// the status and not just at the progress number. Failures go out under the separate error event.
constexpr std::string_view PROGRESS_EVENT = "builtin-ai-download-progress";
constexpr std::string_view ERROR_EVENT = "builtin-ai-download-error";

using Shared = std::shared_ptr<LlmCommandDeps>;

// A failed send is logged and otherwise ignored, so a page that cannot be reached does not make a
// download fail.
void emit(shell::Shell& shell, std::string_view event, const OrderedJson& payload) {
  if (auto sent = shell.emit(event, payload); !sent) CZ_WARN("Failed to emit {} event: {}", event, sent.error());
}

// Blocking store work on the pool, answering its value.
template <class R>
shell::Task<util::Result<R>> on_store(shell::Shell& shell, std::function<util::Result<R>()> work) {
  // Plain forwarding, not a coroutine: the caller awaits the pool's own task, and the job is moved
  // into it.
  return shell::on_blocking_pool<R>(shell, std::move(work));
}

// A built-in AI command of the store: obtains it (lazily or only when it exists), then runs `body` with it.
template <class Body>
shell::CommandEntry store_command(std::string name, const Shared& shared, bool lazy, Body body) {
  // With `lazy` false an empty slot is an error for the command, and `body` does not run. `body`
  // must return a task and is called with the shell, the store and the model name.
  return shell::command(
      std::move(name), CommandMode::Task, kBuiltinArea,
      [shared, lazy, body](ShellRef shell, std::string model) -> shell::Task<util::Result<OrderedJson>> {
        auto obtaining = obtain_model_manager(shell.get(), lazy, shared->builtin_downloads);
        auto store = co_await std::move(obtaining);
        if (!store) co_return util::fail(store.error());
        // The bodies take the store and the name by value, so both live in the body's own
        // coroutine frame while it is suspended, and the store stays alive even if the slot
        // changes. The shell is passed by reference and must outlive the command.
        auto running = body(shell.get(), *store, model);
        auto answer = co_await std::move(running);
        co_return answer;
      },
      shell::AppParam{}, Arg<std::string>{"modelName"});
}

std::vector<shell::CommandEntry> builtin_ai_commands(const Shared& shared) {
  using Store = std::shared_ptr<ModelManager>;
  std::vector<shell::CommandEntry> out;

  out.push_back(shell::command(
      "builtin_ai_get_recommended_model", CommandMode::Task, kBuiltinArea,
      [shared]() -> shell::Task<std::string> {
        // An injected memory reader replaces the system's one when set. By the rules in
        // builtin_ai.h fractions are dropped first, so a machine with 8.9 GiB counts as 8, is not
        // above the limit and gets "qwen3.5:2b"; one with 16 GiB gets "qwen3.5:4b".
        const auto ram = get_system_ram_gb(shared->total_memory);
        CZ_INFO("System RAM detected: {} GB, Platform: {}", ram, "Linux");
        auto model = recommended_model_for(ram);
        CZ_INFO("Recommended summary model: {} (Linux={}, {}GB RAM)", model, true, ram);
        co_return model;
      }));

  out.push_back(shell::command(
      "builtin_ai_get_available_summary_model", CommandMode::Task, kBuiltinArea,
      [shared](ShellRef shell) -> shell::Task<util::Result<OrderedJson>> {
        auto obtaining = obtain_model_manager(shell.get(), true, shared->builtin_downloads);
        auto store = co_await std::move(obtaining);
        if (!store) co_return util::fail(store.error());
        // Scanning and listing are one job, in this order, so the choice rests on a scan made for
        // this call and not on what the store knew before.
        std::function<util::Result<std::vector<ModelInfo>>()> work =
            [s = *store]() -> util::Result<std::vector<ModelInfo>> {
          s->scan_models();
          return s->list_models();
        };
        auto listing = on_store<std::vector<ModelInfo>>(shell.get(), std::move(work));
        auto models = co_await std::move(listing);
        if (!models) co_return util::fail(models.error());
        auto chosen = choose_available_summary_model(*models);
        CZ_INFO("Available summary model check: {}", chosen ? "Some(\"" + *chosen + "\")" : std::string("None"));
        // Having no model available is a normal answer, null, and not an error; errors are kept
        // for a store that could not be obtained or listed.
        co_return chosen ? OrderedJson(*chosen) : OrderedJson(nullptr);
      },
      shell::AppParam{}));

  out.push_back(shell::command(
      "builtin_ai_is_model_ready", CommandMode::Task, kBuiltinArea,
      [shared](ShellRef shell, std::string model, std::optional<bool> refresh) -> shell::Task<util::Result<bool>> {
        auto obtaining = obtain_model_manager(shell.get(), true, shared->builtin_downloads);
        auto store = co_await std::move(obtaining);
        if (!store) co_return util::fail(store.error());
        // An omitted refresh means no rescan, so the answer then comes from what the store already
        // knows.
        const bool rescan = refresh.value_or(false);
        std::function<util::Result<bool>()> work = [s = *store, model, rescan]() -> util::Result<bool> {
          return s->is_model_ready(model, rescan);
        };
        auto checking = on_store<bool>(shell.get(), std::move(work));
        auto ready = co_await std::move(checking);
        if (!ready) co_return util::fail(ready.error());
        CZ_INFO("Model '{}' ready check (refresh={}): {}", model, rescan, *ready);
        co_return *ready;
      },
      shell::AppParam{}, Arg<std::string>{"modelName"}, OptArg<bool>{"refresh"}));

  out.push_back(shell::command(
      "builtin_ai_list_models", CommandMode::Task, kBuiltinArea,
      [shared](ShellRef shell) -> shell::Task<util::Result<OrderedJson>> {
        auto obtaining = obtain_model_manager(shell.get(), true, shared->builtin_downloads);
        auto store = co_await std::move(obtaining);
        if (!store) co_return util::fail(store.error());
        OrderedJson list = OrderedJson::array();
        // Answers from the store's present state, without the scan that
        // builtin_ai_get_available_summary_model makes first, and therefore directly on the task
        // instead of through the pool.
        for (const auto& info : (*store)->list_models()) list.push_back(to_json(info));
        co_return list;
      },
      shell::AppParam{}));

  out.push_back(store_command("builtin_ai_get_model_info", shared, true,
                              [](shell::Shell&, Store store, std::string model) -> shell::Task<util::Result<OrderedJson>> {
                                // A name the store has no information on is answered with null,
                                // not with an error.
                                auto info = store->get_model_info(model);
                                co_return info ? to_json(*info) : OrderedJson(nullptr);
                              }));

  out.push_back(store_command(
      "builtin_ai_download_model", shared, true,
      [](shell::Shell& app, Store store, std::string model) -> shell::Task<util::Result<OrderedJson>> {
        // The job captures this pointer by value; the shell must stay alive until the download has
        // ended.
        shell::Shell* shell = &app;
        std::function<util::Result<OrderedJson>()> work = [shell, store, model]() -> util::Result<OrderedJson> {
          // Refers to the job's own copy of the model name, so the callback must not be kept
          // beyond this job.
          ProgressCallback on_progress = [shell, &model](DownloadProgress p) {
            emit(*shell, PROGRESS_EVENT,
                 OrderedJson{{"downloaded_mb", p.downloaded_mb}, {"model", model}, {"progress", p.progress},
                             {"speed_mbps", p.speed_mbps}, {"status", "downloading"}, {"total_mb", p.total_mb}});
          };
          // A failure is told twice: as an event, for listeners that did not start the download,
          // and as this command's error, for the caller.
          if (auto done = store->download_model_detailed(model, on_progress); !done) {
            emit(*shell, ERROR_EVENT, OrderedJson{{"error", done.error()}, {"model", model}});
            return util::fail(done.error());
          }
          // Sent after the download call has returned successfully. Unlike the "downloading"
          // payload it has no sizes and no speed, so a listener must not expect those members
          // here.
          emit(*shell, PROGRESS_EVENT, OrderedJson{{"model", model}, {"progress", 100}, {"status", "completed"}});
          return OrderedJson(nullptr);
        };
        auto downloading = on_store<OrderedJson>(app, std::move(work));
        auto done = co_await std::move(downloading);
        co_return done;
      }));

  // Not lazy: without a store no download can be running, so the command fails instead of creating
  // a store just to cancel nothing.
  out.push_back(store_command(
      "builtin_ai_cancel_download", shared, false,
      [](shell::Shell& app, Store store, std::string model) -> shell::Task<util::Result<OrderedJson>> {
        std::function<util::Result<OrderedJson>()> work = [store, model]() -> util::Result<OrderedJson> {
          store->cancel_download(model);
          return OrderedJson(nullptr);
        };
        auto cancelling = on_store<OrderedJson>(app, std::move(work));
        auto done = co_await std::move(cancelling);
        // The "cancelled" event below goes out only after the store has taken the cancellation
        // without an error; otherwise the caller gets the error and the page no event.
        if (!done) co_return done;
        emit(app, PROGRESS_EVENT, OrderedJson{{"model", model}, {"progress", 0}, {"status", "cancelled"}});
        co_return OrderedJson(nullptr);
      }));

  // Not lazy either, so deleting before a store exists answers with an error. The store's own
  // refusal text reaches the caller unchanged, and success is null.
  out.push_back(store_command(
      "builtin_ai_delete_model", shared, false,
      [](shell::Shell& app, Store store, std::string model) -> shell::Task<util::Result<OrderedJson>> {
        std::function<util::Result<OrderedJson>()> work = [store, model]() -> util::Result<OrderedJson> {
          if (auto deleted = store->delete_model(model); !deleted) return util::fail(deleted.error());
          return OrderedJson(nullptr);
        };
        auto deleting = on_store<OrderedJson>(app, std::move(work));
        auto done = co_await std::move(deleting);
        co_return done;
      }));
  return out;
}

}  // namespace

std::vector<shell::CommandEntry> llm_commands(LlmCommandDeps deps) {
  // The handlers outlive this call, so they share ownership of the dependencies instead of
  // referring to the parameter.
  auto shared = std::make_shared<LlmCommandDeps>(std::move(deps));
  std::vector<shell::CommandEntry> out;
  out.push_back(list_command<openai::OpenAIModel>("get_openai_models", &openai::list_models));
  out.push_back(list_command<anthropic::AnthropicModel>("get_anthropic_models", &anthropic::list_models));
  out.push_back(list_command<groq::GroqModel>("get_groq_models", &groq::list_models));
  out.push_back(list_command<openrouter::OpenRouterModel>("get_openrouter_models", &openrouter::list_models));

  out.push_back(shell::command(
      "get_ollama_models", CommandMode::Task, kArea,
      [shared](ShellRef shell, std::optional<std::string> endpoint) -> shell::Task<util::Result<OrderedJson>> {
        // get_ollama_models is given the runtime and returns a task itself, so it is awaited
        // directly and not wrapped in a pool job. The endpoint stays in this coroutine's frame
        // meanwhile.
        auto pending = ollama::get_ollama_models(shell.get().runtime(), endpoint, shared->list);
        auto listed = co_await std::move(pending);
        co_return as_array(std::move(listed));
      },
      shell::AppParam{}, OptArg<std::string>{"endpoint"}));

  out.push_back(shell::command(
      "pull_ollama_model", CommandMode::Task, kArea,
      [shared](ShellRef shell, std::string model, std::optional<std::string> endpoint) -> shell::Task<util::Status> {
        shell::Shell* app = &shell.get();
        // The pool helper carries a value, and a pull has none, so monostate fills the place and
        // is turned into a plain status after the await.
        std::function<util::Result<std::monostate>()> work = [app, shared, model,
                                                               endpoint]() -> util::Result<std::monostate> {
          if (auto done = ollama::pull_ollama_model(*app, model, endpoint, shared->pull); !done) {
            return util::fail(done.error());
          }
          return std::monostate{};
        };
        auto pending = shell::on_blocking_pool<std::monostate>(shell.get(), std::move(work));
        auto pulled = co_await std::move(pending);
        if (!pulled) co_return util::fail(pulled.error());
        co_return util::ok();
      },
      shell::AppParam{}, Arg<std::string>{"modelName"}, OptArg<std::string>{"endpoint"}));

  out.push_back(shell::command(
      "delete_ollama_model", CommandMode::Task, kArea,
      [shared](ShellRef shell, std::string model, std::optional<std::string> endpoint) -> shell::Task<util::Status> {
        std::function<util::Result<std::monostate>()> work = [shared, model,
                                                               endpoint]() -> util::Result<std::monostate> {
          // Uses the same injected options as the pull command, but gets no shell, as this call
          // has nothing to emit.
          if (auto done = ollama::delete_ollama_model(model, endpoint, shared->pull); !done) {
            return util::fail(done.error());
          }
          return std::monostate{};
        };
        auto pending = shell::on_blocking_pool<std::monostate>(shell.get(), std::move(work));
        auto deleted = co_await std::move(pending);
        if (!deleted) co_return util::fail(deleted.error());
        co_return util::ok();
      },
      shell::AppParam{}, Arg<std::string>{"modelName"}, OptArg<std::string>{"endpoint"}));

  // The result type has no room for an error: a failed fetch is logged and answered with the
  // default size, so the page always gets a number.
  out.push_back(shell::command(
      "get_ollama_model_context", CommandMode::Task, kArea,
      [shared](ShellRef shell, std::string model, std::optional<std::string> endpoint) -> shell::Task<std::uint64_t> {
        CZ_INFO("Fetching context size for model: {}", model);
        // Bound by reference and used across the await, so an injected cache must outlive the
        // command. Without one the process-wide command cache serves the calls.
        auto& cache = shared->metadata_cache ? *shared->metadata_cache : ollama::command_metadata_cache();
        auto pending = cache.get_or_fetch(shell.get().runtime(), model, endpoint);
        auto found = co_await std::move(pending);
        if (!found) {
          CZ_WARN("Failed to fetch context for {}: {}. Returning default {}", model, found.error(),
                  ollama::DEFAULT_CONTEXT_SIZE);
          co_return ollama::DEFAULT_CONTEXT_SIZE;
        }
        CZ_INFO("Model {} context size: {} tokens", model, found->context_size);
        co_return found->context_size;
      },
      shell::AppParam{}, Arg<std::string>{"modelName"}, OptArg<std::string>{"endpoint"}));
  // The entries are moved out of the temporary list, which the loop keeps alive until it ends;
  // they follow the provider and Ollama commands.
  for (auto& entry : builtin_ai_commands(shared)) out.push_back(std::move(entry));
  return out;
}

// Changes one hook and keeps the rest, so it can run before or after
// install_builtin_generation_hooks.
void install_summary_context_hook() {
  auto hooks = summary::local_model_hooks();
  hooks.ollama_context_length = [](const std::string& model,
                                   const std::optional<std::string>& endpoint) -> util::Result<std::uint32_t> {
    // The blocking variant holds the calling thread until the answer is there, so it does not
    // belong on a task thread. A failure is returned to the caller here, with no default size put
    // in its place.
    auto found = ollama::summary_metadata_cache().get_or_fetch_blocking(model, endpoint);
    if (!found) return util::fail(found.error());
    // Clamped before the narrowing cast: 131072 passes unchanged, while 5000000000 becomes
    // 4294967295 instead of wrapping round to 705032704.
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(found->context_size, std::numeric_limits<std::uint32_t>::max()));
  };
  summary::install_local_model_hooks(std::move(hooks));
}

}  // namespace corvane::llm
