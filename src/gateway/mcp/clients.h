// The six AI clients that Settings > Integrations can set up so that they start the command-line client
// `corvane-zyle` as an MCP server, always handled in the order of `ALL_CLIENTS`: who each is, where it keeps its
// configuration and how that configuration is edited (a JSON file under a group key, or the client's own tool).
//
// Locations on Linux: the user configuration folder is $XDG_CONFIG_HOME (else ~/.config), the home folder $HOME,
// each client's token file "mcp-tokens"/<client id> in the application-data folder. Forming a path looks at
// nothing on disk and creates nothing. Errors are texts for the Settings view.
//
// `client_lock` is the one lock per client that install, uninstall and the launch refresh hold over their whole
// edit, so two set-ups of one client never interleave their token and entry writes.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/runtime.h"
#include "util/result.h"

namespace corvane::gateway::mcp {

enum class ClientId { ClaudeDesktop, ClaudeCode, Codex, Cursor, Windsurf, VsCode };

inline constexpr std::array<ClientId, 6> ALL_CLIENTS{ClientId::ClaudeDesktop, ClientId::ClaudeCode, ClientId::Codex,
                                                     ClientId::Cursor,        ClientId::Windsurf,   ClientId::VsCode};

// The system's member under a client's entry group.
inline constexpr std::string_view ENTRY_KEY = "corvane";
inline constexpr std::string_view TOKEN_FOLDER = "mcp-tokens";

// "claude-desktop", "claude-code", "codex", "cursor", "windsurf", "vs-code".
std::string_view id_text(ClientId client);
// "Claude Desktop", "Claude Code", "Codex", "Cursor", "Windsurf", "VS Code".
std::string_view display_name(ClientId client);
// The client whose id text equals `text` byte for byte.
std::optional<ClientId> from_id(std::string_view text);

// Claude Code and Codex are configured through their own tool; the other four through a JSON file.
bool managed_by_cli(ClientId client);
// "claude" or "codex" (empty for the JSON-file clients).
std::string_view cli_program(ClientId client);
// The tool's scope arguments: "-s", "user" for Claude Code, none otherwise.
std::vector<std::string> cli_scope_args(ClientId client);
// The member that holds the servers: "servers" for VS Code, "mcpServers" otherwise.
std::string_view group_key(ClientId client);

// $HOME; "HOME is not set" when it is unset or empty.
util::Result<std::filesystem::path> home_dir();

// The JSON configuration file of a JSON-file client. Errors: "this client is managed via its own CLI, not a JSON
// file", "cannot resolve the config directory: {error}", "cannot resolve the home directory: {error}".
util::Result<std::filesystem::path> client_config_path(ClientId client);
// The tool's own file of Claude Code (~/.claude.json, read only) or Codex (~/.codex/config.toml); none for the
// others or when the home folder cannot be resolved.
std::optional<std::filesystem::path> cli_config_file(ClientId client);
// <app data>/mcp-tokens/<client id>. Error: "cannot resolve the app data directory: {error}".
util::Result<std::filesystem::path> per_client_token_path(ClientId client);

shell::AsyncMutex& client_lock(ClientId client);

}  // namespace corvane::gateway::mcp
