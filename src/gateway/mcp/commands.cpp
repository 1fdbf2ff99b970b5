/*
 * Wraps the four client set-up operations as page commands. Each handler starts its operation with
 * the shell, awaits it and turns the outcome into JSON: an error text goes to the unexpected side,
 * a success becomes a value or null. The descriptors after each handler match its parameters in
 * order.
 */
#include "gateway/mcp/commands.h"

#include "gateway/mcp/operations.h"

namespace corvane::gateway::mcp {
namespace {

using Answer = std::expected<util::OrderedJson, util::OrderedJson>;

// A status has no value to carry, so success is JSON null.
Answer answer_of(const util::Status& status) {
  if (!status) return std::unexpected(util::OrderedJson(status.error()));
  return util::OrderedJson(nullptr);
}

}  // namespace

std::vector<shell::CommandEntry> mcp_commands() {
  constexpr int AREA = 27;
  std::vector<shell::CommandEntry> out;
  // The handlers capture nothing. A coroutine keeps its parameters in its own frame but not the
  // lambda's captures, which could be gone by the time it resumes.
  out.push_back(shell::command(
      "mcp_detect_clients", shell::CommandMode::Task, AREA,
      [](std::reference_wrapper<shell::Shell> app) -> shell::Task<Answer> {
        auto pending = mcp_detect_clients(app.get());
        auto detected = co_await std::move(pending);
        if (!detected) co_return std::unexpected(util::OrderedJson(detected.error()));
        co_return to_json(*detected);
      },
      shell::AppParam{}));
  out.push_back(shell::command(
      "mcp_install", shell::CommandMode::Task, AREA,
      [](std::reference_wrapper<shell::Shell> app, std::string client_id, McpGrant grant) -> shell::Task<Answer> {
        auto pending = mcp_install(app.get(), std::move(client_id), grant);
        auto installed = co_await std::move(pending);
        co_return answer_of(installed);
      },
      shell::AppParam{}, shell::Arg<std::string>{"clientId"}, shell::Arg<McpGrant>{"grant"}));
  out.push_back(shell::command(
      "mcp_client_grant", shell::CommandMode::Task, AREA,
      [](std::reference_wrapper<shell::Shell> app, std::string client_id) -> shell::Task<Answer> {
        auto pending = mcp_client_grant(app.get(), std::move(client_id));
        auto grant = co_await std::move(pending);
        if (!grant) co_return std::unexpected(util::OrderedJson(grant.error()));
        // Two layers are opened here: a failure has already returned above, and an empty inner
        // value means there is no grant. It becomes null, so the page can tell it from an error.
        co_return *grant ? to_json(**grant) : util::OrderedJson(nullptr);
      },
      shell::AppParam{}, shell::Arg<std::string>{"clientId"}));
  out.push_back(shell::command(
      "mcp_uninstall", shell::CommandMode::Task, AREA,
      [](std::reference_wrapper<shell::Shell> app, std::string client_id) -> shell::Task<Answer> {
        auto pending = mcp_uninstall(app.get(), std::move(client_id));
        auto removed = co_await std::move(pending);
        co_return answer_of(removed);
      },
      shell::AppParam{}, shell::Arg<std::string>{"clientId"}));
  return out;
}

}  // namespace corvane::gateway::mcp
