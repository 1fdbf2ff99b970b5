// The command-line client that the AI clients' entries start: it ships beside the application's executable as
// "corvane-zyle-<target triple>" (the triple from $TARGET when set and valid text, else this build's) or
// "corvane-zyle", tried in that order. `probe_sidecar` test-starts it with --version (5 s) before a set-up.
//
// Tests point the search at another folder with `set_helper_folder`. Blocking: call from a blocking worker.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/result.h"

namespace corvane::gateway::mcp {

inline constexpr std::string_view HELPER_NAME = "corvane-zyle";

// The folder searched instead of the executable's (none: the executable's folder again).
void set_helper_folder(std::optional<std::filesystem::path> folder);

// This build's target triple ("x86_64-unknown-linux-gnu", ...).
std::string build_target_triple();

// The helper's path as text. Errors: "cannot resolve the app binary path: {error}", "app binary has no parent
// directory", "the bundled MCP helper (corvane-zyle) was not found next to the app; the packaged build may be
// incomplete".
util::Result<std::string> resolve_mcp_command();

// Errors: "the bundled MCP helper could not start: {error}", "the bundled MCP helper could not start (non-zero
// exit); the packaged build may be incomplete".
util::Status probe_sidecar(const std::string& command);

}  // namespace corvane::gateway::mcp
