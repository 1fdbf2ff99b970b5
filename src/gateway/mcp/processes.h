// The child programs of the AI-client set-up: an AI client's own tool (`run_cli`, 15 s), the command-line
// client's probe and the user's login shell (`spawn_with_timeout` with 5 s and 3 s). Each starts from an argument
// vector (never a shell command line) with standard input inherited and both outputs captured; the outputs are
// read while the child runs, so a chatty child never stalls into its limit. A child past its limit is killed and
// reaped, and the error is "{program} timed out".
//
// `resolve_client_cli` finds a client's tool ("claude", "codex") in the usual install folders, the process's PATH
// and then the PATH of the user's login shell, which `login_shell_paths` asks for once per process and keeps
// (also when it came out empty). Only executable regular files count: a non-executable file of the same name
// earlier on the path would otherwise shadow the real tool.
//
// Tests shorten the limits with `set_limits` and forget the kept login-shell path with
// `reset_login_shell_paths`. Everything here blocks: call it from a blocking worker. Concurrent first calls of
// `login_shell_paths` compute the path once.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/process.h"
#include "util/result.h"

namespace corvane::gateway::mcp {

struct Limits {
  std::chrono::milliseconds cli{15'000};
  std::chrono::milliseconds probe{5'000};
  std::chrono::milliseconds login_shell{3'000};
};
Limits limits();
void set_limits(Limits limits);

// The trimmed output split at ':', empty and repeated entries dropped, order kept.
std::vector<std::filesystem::path> parse_login_shell_paths(std::string_view output);
// $SHELL (else /bin/sh) -lc 'printf %s "$PATH"', once per process; empty when it fails or times out.
std::vector<std::filesystem::path> login_shell_paths();
void reset_login_shell_paths();

// The first folder holding `program` as an executable regular file (links followed): /opt/homebrew/bin,
// /usr/local/bin, /usr/bin, ~/.local/bin, ~/.volta/bin, ~/.asdf/shims, then $PATH, then the login shell's path.
std::optional<std::filesystem::path> resolve_client_cli(std::string_view program);

// Runs `program` with `arguments`; with `folders` not empty the child's PATH is those folders joined by ':'.
// Errors: "failed to run {program}: {error}", "{program} timed out", a read error's text.
util::Result<util::ChildOutput> spawn_with_timeout(const std::filesystem::path& program,
                                                   const std::vector<std::string>& arguments,
                                                   std::chrono::milliseconds limit,
                                                   const std::vector<std::filesystem::path>& folders);

// Runs a client's tool with the child's PATH = the tool's folder, the login shell's path and the current PATH.
// Exit status 0 is success; any other end fails with the tool's standard error, trimmed (possibly empty).
util::Status run_cli(const std::filesystem::path& tool, const std::vector<std::string>& arguments);

}  // namespace corvane::gateway::mcp
