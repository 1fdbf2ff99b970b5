/*
 * Builds the list of client records from file checks and tool lookups. detect_clients_blocking
 * asks client_detected first and client_status just for clients that were found, so the others
 * keep the record's defaults. Both split on managed_by_cli, since the two kinds keep their entry
 * in different places.
 */
#include "gateway/mcp/detect.h"

#include "gateway/mcp/processes.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::gateway::mcp {
namespace {
constexpr std::string_view kLogTarget = "app_lib::gateway::mcp";

// The error_code overload does not throw; a path that cannot be examined, such as one in a closed
// folder, counts as absent.
bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

util::OrderedJson to_json(const std::vector<DetectedClient>& clients) {
  util::OrderedJson out = util::OrderedJson::array();
  for (const auto& client : clients) out.push_back(snapshot::to_json(client));
  return out;
}

bool client_detected(ClientId client) {
  if (managed_by_cli(client)) {
    // The file check comes first because it is cheap, while the lookup below may start the login
    // shell.
    if (auto file = cli_config_file(client); file && path_exists(*file)) return true;
    return resolve_client_cli(cli_program(client)).has_value();
  }
  auto path = client_config_path(client);
  if (!path) {
    CZ_WARN("mcp detect {}: cannot resolve config path: {}", id_text(client), util::redact_paths_in_text(path.error()));
    return false;
  }
  // The folder alone is enough: with ~/.cursor present but no mcp.json yet, Cursor is still
  // detected.
  return path_exists(*path) || path_exists(path->parent_path());
}

EntryStatus client_status(ClientId client) {
  if (managed_by_cli(client)) {
    EntryStatus status;
    if (auto file = cli_config_file(client)) {
      if (auto text = read_utf8_text(*file)) status.present = cli_entry_present(*text, client);
    }
    if (auto token = per_client_token_path(client); token && path_exists(*token)) {
      // A Linux path may hold bytes that are not UTF-8, and this text ends up in JSON.
      status.token_file = util::utf8_lossy(token->string());
    }
    return status;
  }
  auto path = client_config_path(client);
  if (!path) {
    CZ_WARN("mcp status {}: cannot resolve config path: {}", id_text(client), util::redact_paths_in_text(path.error()));
    return {};
  }
  auto root = read_root(*path);
  if (!root) return {};
  return read_status_keyed(*root, group_key(client));
}

std::vector<DetectedClient> detect_clients_blocking() {
  std::vector<DetectedClient> out;
  for (ClientId client : ALL_CLIENTS) {
    DetectedClient record{.id = std::string(id_text(client)), .name = std::string(display_name(client))};
    record.installed = client_detected(client);
    if (record.installed) {
      auto status = client_status(client);
      record.entry_present = status.present;
      record.token_file = std::move(status.token_file);
    }
    // Set for absent clients too. A leftover ~/.claude.json without the tool gives installed but
    // not supported.
    if (managed_by_cli(client)) {
      record.supported = resolve_client_cli(cli_program(client)).has_value();
    } else {
      record.supported = client != ClientId::VsCode;
    }
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace corvane::gateway::mcp
