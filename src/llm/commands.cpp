#include "llm/commands.h"

#include <algorithm>
#include <functional>
#include <variant>
#include <limits>
#include <memory>

#include "llm/anthropic.h"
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
        std::function<util::Result<OrderedJson>()> work = [list, api_key] {
          return as_array(list(api_key, ListContext{}));
        };
        auto pending = shell::on_blocking_pool<OrderedJson>(shell.get(), std::move(work));
        auto listed = co_await std::move(pending);
        co_return listed;
      },
      shell::AppParam{}, OptArg<std::string>{"apiKey"});
}

}  // namespace

std::vector<shell::CommandEntry> llm_commands(LlmCommandDeps deps) {
  auto shared = std::make_shared<LlmCommandDeps>(std::move(deps));
  std::vector<shell::CommandEntry> out;
  out.push_back(list_command<openai::OpenAIModel>("get_openai_models", &openai::list_models));
  out.push_back(list_command<anthropic::AnthropicModel>("get_anthropic_models", &anthropic::list_models));
  out.push_back(list_command<groq::GroqModel>("get_groq_models", &groq::list_models));
  out.push_back(list_command<openrouter::OpenRouterModel>("get_openrouter_models", &openrouter::list_models));

  out.push_back(shell::command(
      "get_ollama_models", CommandMode::Task, kArea,
      [shared](ShellRef shell, std::optional<std::string> endpoint) -> shell::Task<util::Result<OrderedJson>> {
        auto pending = ollama::get_ollama_models(shell.get().runtime(), endpoint, shared->list);
        auto listed = co_await std::move(pending);
        co_return as_array(std::move(listed));
      },
      shell::AppParam{}, OptArg<std::string>{"endpoint"}));

  out.push_back(shell::command(
      "pull_ollama_model", CommandMode::Task, kArea,
      [shared](ShellRef shell, std::string model, std::optional<std::string> endpoint) -> shell::Task<util::Status> {
        shell::Shell* app = &shell.get();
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

  out.push_back(shell::command(
      "get_ollama_model_context", CommandMode::Task, kArea,
      [shared](ShellRef shell, std::string model, std::optional<std::string> endpoint) -> shell::Task<std::uint64_t> {
        CZ_INFO("Fetching context size for model: {}", model);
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
  return out;
}

void install_summary_context_hook() {
  auto hooks = summary::local_model_hooks();
  hooks.ollama_context_length = [](const std::string& model,
                                   const std::optional<std::string>& endpoint) -> util::Result<std::uint32_t> {
    auto found = ollama::summary_metadata_cache().get_or_fetch_blocking(model, endpoint);
    if (!found) return util::fail(found.error());
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(found->context_size, std::numeric_limits<std::uint32_t>::max()));
  };
  summary::install_local_model_hooks(std::move(hooks));
}

}  // namespace corvane::llm
