// The system's server entry in an AI client's configuration: reading it (the JSON files of four clients, the
// tools' own files of Claude Code and Codex), building it, merging it into a JSON file and writing the file back.
//
// The entry is the member "corvane" under the client's group key: {"args": ["mcp", "--server",
// "http://127.0.0.1:<port>", "--token-file", <token file>], "command": <command-line client>}. It is always
// replaced whole; every other member of the group and of the file is kept. Files are written back pretty (two
// spaces, members sorted by key, no final newline) through the durable write: a replaced file keeps its
// permission bits, a symbolic link keeps being a link (the file it points to is replaced).
//
// Errors are texts for the Settings view. Everything here blocks on files: call it from a blocking worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/mcp/clients.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::gateway::mcp {

struct EntryStatus {
  std::optional<std::string> token_file;  // the text after the first "--token-file" in "args"
  bool present = false;                   // "corvane" exists under the group, whatever its value
  bool operator==(const EntryStatus&) const = default;
};

// The whole file as UTF-8 text; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_utf8_text(const std::filesystem::path& path);
// The file's JSON value; a missing file or one that is empty, white space or only a byte-order mark is {}.
// Errors: "cannot read {path}: {error}", "{path} is not valid JSON: {error}".
util::Result<util::Json> read_root(const std::filesystem::path& path);
EntryStatus read_status_keyed(const util::Json& root, std::string_view group);
// Codex: a line that, trimmed, is exactly "[mcp_servers.corvane]". Claude Code: "corvane" under the top-level
// "mcpServers" of the JSON text. Other clients: false.
bool cli_entry_present(std::string_view text, ClientId client);

std::string server_url(std::uint16_t port);
std::vector<std::string> server_args(std::string_view token_file, std::uint16_t port);
util::Json server_entry(std::string_view command, std::string_view token_file, std::uint16_t port);
// Sets group."corvane" to the entry, adding the group when missing. Errors: "config root is not a JSON object",
// "{group} is not a JSON object"; the value is unchanged on error.
util::Status merge_server_keyed(util::Json& root, std::string_view group, std::string_view command,
                                std::string_view token_file, std::uint16_t port);
// Errors: "cannot create {folder}: {error}", "failed to write {temporary file}: {error}" (the target untouched).
util::Status write_root(const std::filesystem::path& path, const util::Json& root);

// "mcp", "add", "corvane", scope arguments, "--", command, "mcp", "--server", url, "--token-file", token file.
std::vector<std::string> cli_add_args(ClientId client, std::string_view command, std::string_view token_file,
                                      std::uint16_t port);
// "mcp", "remove", "corvane", scope arguments.
std::vector<std::string> cli_remove_args(ClientId client);

}  // namespace corvane::gateway::mcp
