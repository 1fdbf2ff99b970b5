/*
 * Answers what is fixed about a client from one constant table and a few branches on the enum, and
 * forms its file paths from the environment. An empty program in the table marks a JSON-file
 * client; managed_by_cli reads that, and the path functions use it to turn away the wrong kind.
 * The table and the lock array are indexed by the enum's numeric value, so both must keep its
 * order and size.
 */
#include "gateway/mcp/clients.h"

#include <cstdlib>

#include "config/app_paths.h"

namespace corvane::gateway::mcp {
namespace {

struct ClientInfo {
  std::string_view id;
  std::string_view name;
  std::string_view program;  // own tool, empty for JSON-file clients
};

constexpr std::array<ClientInfo, 6> CLIENTS{{
    {"claude-desktop", "Claude Desktop", ""},
    {"claude-code", "Claude Code", "claude"},
    {"codex", "Codex", "codex"},
    {"cursor", "Cursor", ""},
    {"windsurf", "Windsurf", ""},
    {"vs-code", "VS Code", ""},
}};

// There is no range check: VsCode is 5 and reads the sixth row. A new enumerator needs its row at
// the same position.
const ClientInfo& info(ClientId client) { return CLIENTS[static_cast<std::size_t>(client)]; }

}  // namespace

std::string_view id_text(ClientId client) { return info(client).id; }
std::string_view display_name(ClientId client) { return info(client).name; }

std::optional<ClientId> from_id(std::string_view text) {
  for (ClientId client : ALL_CLIENTS) {
    if (id_text(client) == text) return client;
  }
  return std::nullopt;
}

bool managed_by_cli(ClientId client) { return !info(client).program.empty(); }
std::string_view cli_program(ClientId client) { return info(client).program; }
std::vector<std::string> cli_scope_args(ClientId client) {
  if (client == ClientId::ClaudeCode) return {"-s", "user"};
  return {};
}
std::string_view group_key(ClientId client) { return client == ClientId::VsCode ? "servers" : "mcpServers"; }

util::Result<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  // An empty value counts as unset; otherwise joining ".cursor" to it would give a path relative
  // to the working directory.
  if (home == nullptr || *home == '\0') return util::fail("HOME is not set");
  return std::filesystem::path(home);
}

util::Result<std::filesystem::path> client_config_path(ClientId client) {
  if (managed_by_cli(client)) return util::fail("this client is managed via its own CLI, not a JSON file");
  if (client == ClientId::ClaudeDesktop || client == ClientId::VsCode) {
    auto config = config::user_config_dir();
    if (!config) return util::fail("cannot resolve the config directory: " + config.error());
    if (client == ClientId::ClaudeDesktop) return *config / "Claude" / "claude_desktop_config.json";
    return *config / "Code" / "User" / "mcp.json";
  }
  auto home = home_dir();
  if (!home) return util::fail("cannot resolve the home directory: " + home.error());
  if (client == ClientId::Cursor) return *home / ".cursor" / "mcp.json";
  // Windsurf is what remains here. Another JSON-file client without a branch of its own would
  // silently get this path.
  return *home / ".codeium" / "windsurf" / "mcp_config.json";
}

std::optional<std::filesystem::path> cli_config_file(ClientId client) {
  if (!managed_by_cli(client)) return std::nullopt;
  auto home = home_dir();
  if (!home) return std::nullopt;
  if (client == ClientId::ClaudeCode) return *home / ".claude.json";
  return *home / ".codex" / "config.toml";
}

util::Result<std::filesystem::path> per_client_token_path(ClientId client) {
  auto data = config::app_data_dir();
  if (!data) return util::fail("cannot resolve the app data directory: " + data.error());
  return *data / TOKEN_FOLDER / std::string(id_text(client));
}

// The array is built once and handed out by reference, so callers naming the same client wait on
// the same mutex.
shell::AsyncMutex& client_lock(ClientId client) {
  static std::array<shell::AsyncMutex, 6> locks;
  return locks[static_cast<std::size_t>(client)];
}

}  // namespace corvane::gateway::mcp
