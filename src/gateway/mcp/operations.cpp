#include "gateway/mcp/operations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "database/app_state.h"
#include "finalize/analytics_events.h"
#include "gateway/analytics.h"
#include "gateway/commands.h"
#include "gateway/lifecycle/config.h"
#include "gateway/auth/consumer_store.h"
#include "gateway/fs.h"
#include "gateway/integrations/integrations_snapshot.h"
#include "gateway/mcp/entry.h"
#include "gateway/mcp/helper.h"
#include "gateway/mcp/processes.h"
#include "gateway/auth/token_store.h"
#include "gateway/webhooks/store.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::gateway::mcp {
namespace {
constexpr std::string_view kLogTarget = "app_lib::gateway::mcp";

constexpr std::string_view REVOKED_FOR_GOOD =
    "This assistant was revoked in Settings > Integrations. A revoke is final, so it cannot be reconnected.";
constexpr std::string_view REGRANT_NOT_REVOKED =
    "Updated, but the previous broader access could not be fully revoked; the client may still have access. Retry.";
constexpr std::string_view UNINSTALL_NOT_REVOKED =
    "Disconnected, but the token could not be revoked; the client may still have access. Retry.";

// How a client's entry is edited: its JSON file under a group, or its own tool.
struct EditTarget {
  std::optional<std::filesystem::path> json_file;
  std::string group;
  std::string program;
};

util::Result<EditTarget> edit_target(ClientId client) {
  if (managed_by_cli(client)) return EditTarget{.program = std::string(cli_program(client))};
  auto path = client_config_path(client);
  if (!path) return util::fail(path.error());
  return EditTarget{.json_file = *path, .group = std::string(group_key(client))};
}

util::Status combine_revoke(util::Status first, const util::Status& second, std::string_view message) {
  if (!first) return first;
  if (!second) return util::fail(std::string(message));
  return util::ok();
}

util::Status restrict_to_owner_only(const std::filesystem::path& path, mode_t bits) {
  if (::chmod(path.c_str(), bits) != 0) {
    return util::fail("cannot restrict " + util::utf8_lossy_path(path) + ": " + util::os_error_text(errno));
  }
  return util::ok();
}

// Creates the folder (and its missing parents) and restricts it to its owner.
util::Status make_token_folder(const std::filesystem::path& folder) {
  if (auto made = util::create_private_dirs(folder); !made) {
    return util::fail("cannot create " + util::utf8_lossy_path(folder) + ": " + made.error());
  }
  return restrict_to_owner_only(folder, 0700);
}

struct Minted {
  std::string token_id;
  std::size_t scope_count = 0;
};

util::Result<Minted> mint_client_token_at(const database::Pool& pool, const std::filesystem::path& token_file,
                                          ClientId client, const std::vector<std::string>& scopes) {
  const auto folder = token_file.parent_path();
  if (folder.empty()) return util::fail("the credential path has no parent directory");
  if (auto made = make_token_folder(folder); !made) return util::fail(made.error());
  const std::string consumer = consumer_id_of(client);
  if (consumer_store::is_tombstoned(pool, consumer)) return util::fail(std::string(REVOKED_FOR_GOOD));
  auto minted = consumer_store::provision_credential(TOKEN_LIFETIME, pool, consumer, token_client_name(client), scopes,
                                                     ConsumerKind::Assistant, false);
  if (!minted) return util::fail("Failed to create MCP client token: " + minted.error().text());
  if (auto made = util::create_private_dirs(folder); !made) {
    return util::fail("Failed to create token directory: " + made.error());
  }
  (void)::chmod(folder.c_str(), 0700);
  if (auto written = atomic_write_with(token_file, minted->second, owner_only); !written) {
    return util::fail("Failed to write MCP client token file: " + written.error());
  }
  return Minted{minted->first, scopes.size()};
}

// Add; else remove and add again; else a third add whose outcome is ignored, failing with the second's error.
util::Status cli_install_flow(const std::filesystem::path& tool, const std::vector<std::string>& add,
                              const std::vector<std::string>& remove) {
  if (run_cli(tool, add)) return util::ok();
  (void)run_cli(tool, remove);
  auto second = run_cli(tool, add);
  if (second) return util::ok();
  (void)run_cli(tool, add);
  return second;
}

util::Status install_entry(ClientId client, const EditTarget& target, const std::string& command,
                           const std::string& token_file, std::uint16_t port) {
  if (!target.json_file) {
    auto tool = resolve_client_cli(target.program);
    if (!tool) return util::fail("cannot find the " + target.program + " CLI");
    return cli_install_flow(*tool, cli_add_args(client, command, token_file, port), cli_remove_args(client));
  }
  auto root = read_root(*target.json_file);
  if (!root) return util::fail(root.error());
  if (auto merged = merge_server_keyed(*root, target.group, command, token_file, port); !merged) return merged;
  return write_root(*target.json_file, *root);
}

util::Status uninstall_entry(ClientId client, const EditTarget& target) {
  if (!target.json_file) {
    if (auto file = cli_config_file(client)) {
      if (auto text = read_utf8_text(*file); text && !cli_entry_present(*text, client)) return util::ok();
    }
    auto tool = resolve_client_cli(target.program);
    if (!tool) return util::fail("cannot find the " + target.program + " CLI");
    return run_cli(*tool, cli_remove_args(client));
  }
  std::error_code ec;
  if (!std::filesystem::exists(*target.json_file, ec)) return util::ok();
  auto root = read_root(*target.json_file);
  if (!root) return util::fail(root.error());
  if (root->is_object()) {
    auto group = root->find(target.group);
    if (group != root->end() && group->is_object()) group->erase(std::string(ENTRY_KEY));
  }
  return write_root(*target.json_file, *root);
}

// What the blocking part of a set-up hands back to the task for its analytics and answer.
struct SetupRun {
  util::Status result;
  std::optional<std::size_t> granted_scopes;  // a token was minted and written
  bool revoke_failed = false;
};

SetupRun install_blocking(const database::Pool& pool, ClientId client, const McpGrant& grant) {
  SetupRun out;
  auto command = resolve_mcp_command();
  if (!command) return {util::fail(command.error())};
  if (auto probed = probe_sidecar(*command); !probed) return {probed};
  auto target = edit_target(client);
  if (!target) return {util::fail(target.error())};
  const auto scopes = grant_to_scopes(grant);
  auto token_file = per_client_token_path(client);
  if (!token_file) return {util::fail(token_file.error())};
  const std::string client_name = token_client_name(client);

  auto minted = mint_client_token_at(pool, *token_file, client, scopes);
  if (!minted) return {util::fail(minted.error())};
  out.granted_scopes = minted->scope_count;
  if (auto restricted = restrict_to_owner_only(*token_file, 0600); !restricted) {
    CZ_WARN("mcp: could not restrict the credential file for {}: {}", client_name,
            util::redact_paths_in_text(restricted.error()));
  }
  const std::uint16_t port = read_gateway_config().port;
  auto installed = install_entry(client, *target, *command, util::utf8_lossy_path(*token_file), port);
  if (!installed) {
    out.result = installed;
    return out;
  }
  auto revoked = token_store::revoke_by_client_name_except(pool, client_name, minted->token_id);
  if (auto deleted = webhooks::store::delete_by_client_name_except(pool, client_name, minted->token_id); !deleted) {
    CZ_WARN("mcp: failed to delete superseded webhooks for {}: {}", client_name, deleted.error().text());
  }
  util::Status revoke_status = util::ok();
  if (!revoked) {
    CZ_WARN("mcp: failed to revoke prior tokens for {}: {}", client_name, revoked.error().text());
    out.revoke_failed = true;
    revoke_status = util::fail(revoked.error().text());
  }
  out.result = combine_revoke(installed, revoke_status, REGRANT_NOT_REVOKED);
  return out;
}

SetupRun uninstall_blocking(const database::Pool& pool, ClientId client) {
  SetupRun out;
  auto target = edit_target(client);
  auto token_file = per_client_token_path(client);
  util::Status entry = util::ok();
  if (target) entry = uninstall_entry(client, *target);

  const std::string client_name = token_client_name(client);
  auto revoked =
      pool.execute("UPDATE gateway_tokens SET is_revoked = 1 WHERE client_name = ?", {database::Value(client_name)});
  if (auto deleted = webhooks::store::delete_by_client_name(pool, client_name); !deleted) {
    CZ_WARN("mcp: failed to delete webhooks on uninstall for {}: {}", client_name, deleted.error().text());
  }
  if (!revoked) {
    CZ_WARN("mcp: failed to revoke token on uninstall for {}: {}", client_name, revoked.error().text());
    out.revoke_failed = true;
  }
  if (token_file && ::unlink(token_file->c_str()) != 0 && errno != ENOENT) {
    CZ_WARN("mcp: failed to remove token file on uninstall for {}: {}", client_name,
            util::redact_paths_in_text(util::os_error_text(errno)));
  }
  if (!target) {
    out.result = revoked ? util::fail("Access revoked, but the client configuration could not be removed: " + target.error())
                         : util::fail("Could not remove the client configuration: " + target.error() +
                                      ". The token could not be revoked; the client may still have access. Retry.");
    return out;
  }
  out.result = combine_revoke(entry, revoked ? util::ok() : util::fail("revoke"), UNINSTALL_NOT_REVOKED);
  return out;
}

std::optional<McpGrant> grant_blocking(const database::Pool& pool, const std::filesystem::path& token_file) {
  std::ifstream in(token_file, std::ios::binary);
  if (!in) {
    const int err = errno;
    if (err != ENOENT) {
      CZ_WARN("mcp: could not read the token file for a connected client: {}",
              util::redact_paths_in_text(util::os_error_text(err)));
    }
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto valid = token_store::validate(pool, util::utf8_trim(text.str()));
  if (!valid) return std::nullopt;
  return grant_of_scopes(valid->scope_names);
}

// Runs `work` on the blocking pool; an exception there becomes "{what} task failed: {error}". Not a coroutine:
// the work is handed on by value before anything is awaited.
template <class R, class F>
shell::Task<util::Result<R>> on_blocking(shell::Shell& app, std::string_view what, F work) {
  auto guarded = [work = std::move(work), what = std::string(what)]() -> util::Result<R> {
    try {
      return work();
    } catch (const std::exception& e) {
      return util::fail(what + " task failed: " + e.what());
    }
  };
  return app.runtime().spawn_blocking(std::move(guarded));
}

void report_setup(shell::Shell& app, analytics::SetupStep step, const SetupRun& outcome) {
  if (outcome.granted_scopes) {
    analytics::emit_consumer_granted(analytics::ConsumerLabel::Mcp,
                                     static_cast<std::uint8_t>(std::min<std::size_t>(*outcome.granted_scopes, 255)));
  }
  if (outcome.revoke_failed) {
    finalize::track_event_best_effort(
        "mcp_revoke_failed", {{"op", step == analytics::SetupStep::Install ? "regrant" : "uninstall"}});
  }
  analytics::emit_assistant_setup(step, outcome.result ? analytics::SetupOutcome::Succeeded
                                                       : analytics::SetupOutcome::Failed);
  (void)app.emit(CONSUMERS_CHANGED_EVENT, nullptr);
}

}  // namespace

shell::Task<util::Result<std::vector<DetectedClient>>> mcp_detect_clients(shell::Shell& app) {
  if (!read_gateway_config().enabled) co_return std::vector<DetectedClient>{};
  auto pending = on_blocking<std::vector<DetectedClient>>(app, "mcp detect", [] { return detect_clients_blocking(); });
  auto detected = co_await std::move(pending);
  if (!detected) co_return detected;
  std::size_t found = 0;
  for (const auto& client : *detected) found += client.entry_present ? 1 : 0;
  finalize::track_event_best_effort("mcp_detect", {{"clients_found", std::to_string(found)}});
  co_return detected;
}

shell::Task<util::Status> mcp_install(shell::Shell& app, std::string client_id, McpGrant grant) {
  auto client = from_id(client_id);
  if (!client) co_return util::fail("unknown MCP client: " + client_id);
  auto state = app.state().try_get<database::AppState>();
  if (!state) co_return util::fail("app state is not available");
  auto guard = co_await client_lock(*client).lock();
  const ClientId id = *client;
  auto work = [state, id, grant] { return install_blocking(state->database_manager.pool(), id, grant); };
  auto pending = on_blocking<SetupRun>(app, "mcp install", std::move(work));
  auto ran = co_await std::move(pending);
  guard.release();
  SetupRun outcome = ran ? std::move(*ran) : SetupRun{util::fail(ran.error())};
  report_setup(app, analytics::SetupStep::Install, outcome);
  co_return outcome.result;
}

shell::Task<util::Result<std::optional<McpGrant>>> mcp_client_grant(shell::Shell& app, std::string client_id) {
  auto client = from_id(client_id);
  if (!client) co_return util::fail("unknown MCP client: " + client_id);
  auto state = app.state().try_get<database::AppState>();
  if (!state) co_return util::fail("app state is not available");
  auto token_file = per_client_token_path(*client);
  if (!token_file) co_return util::fail(token_file.error());
  auto work = [state, file = *token_file] { return grant_blocking(state->database_manager.pool(), file); };
  auto pending = on_blocking<std::optional<McpGrant>>(app, "mcp grant", std::move(work));
  co_return co_await std::move(pending);
}

shell::Task<util::Status> mcp_uninstall(shell::Shell& app, std::string client_id) {
  auto client = from_id(client_id);
  if (!client) co_return util::fail("unknown MCP client: " + client_id);
  auto state = app.state().try_get<database::AppState>();
  if (!state) co_return util::fail("app state is not available");
  auto guard = co_await client_lock(*client).lock();
  const ClientId id = *client;
  auto work = [state, id] { return uninstall_blocking(state->database_manager.pool(), id); };
  auto pending = on_blocking<SetupRun>(app, "mcp uninstall", std::move(work));
  auto ran = co_await std::move(pending);
  guard.release();
  SetupRun outcome = ran ? std::move(*ran) : SetupRun{util::fail(ran.error())};
  report_setup(app, analytics::SetupStep::Uninstall, outcome);
  co_return outcome.result;
}

namespace {
shell::Task<std::vector<DetectedClient>> detect_for_snapshot(shell::Shell& app) {
  auto pending = mcp_detect_clients(app);
  auto detected = co_await std::move(pending);
  if (!detected) co_return std::vector<DetectedClient>{};
  co_return std::move(*detected);
}
}  // namespace

void register_client_detection(shell::Shell& app) {
  (void)app.state().manage(std::make_shared<snapshot::ClientDetection>(snapshot::ClientDetection{detect_for_snapshot}));
}

void refresh_install_on_launch() {
  const auto config = read_gateway_config();
  if (!config.enabled) {
    CZ_DEBUG("mcp refresh skipped: Integrations is off (no client config is read)");
    return;
  }
  auto command = resolve_mcp_command();
  if (!command) {
    CZ_DEBUG("mcp refresh skipped: {}", util::redact_paths_in_text(command.error()));
    return;
  }
  for (ClientId client : ALL_CLIENTS) {
    if (managed_by_cli(client)) continue;
    auto path = client_config_path(client);
    if (!path) {
      CZ_WARN("mcp refresh {}: cannot resolve config path: {}", id_text(client), util::redact_paths_in_text(path.error()));
      continue;
    }
    auto guard = client_lock(client).blocking_lock();
    std::error_code ec;
    (void)std::filesystem::status(*path, ec);
    if (ec || !std::filesystem::exists(*path, ec)) continue;
    auto root = read_root(*path);
    if (!root) {
      CZ_DEBUG("mcp refresh {}: {}", id_text(client), util::redact_paths_in_text(root.error()));
      continue;
    }
    const std::string group(group_key(client));
    auto status = read_status_keyed(*root, group);
    if (!status.present || !status.token_file) continue;
    if ((*root)[group][std::string(ENTRY_KEY)] == server_entry(*command, *status.token_file, config.port)) continue;
    if (!merge_server_keyed(*root, group, *command, *status.token_file, config.port)) continue;
    if (auto written = write_root(*path, *root); !written) {
      CZ_DEBUG("mcp refresh write {}: {}", id_text(client), util::redact_paths_in_text(written.error()));
    }
  }
}

}  // namespace corvane::gateway::mcp
