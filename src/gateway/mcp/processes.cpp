/*
 * Finds an AI client's command-line tool on disk and runs child programs under a time limit.
 * Lookup and tool runs share the login shell's PATH, which is fetched through the same spawn
 * function as the tools and then kept under a lock. The limits sit behind a lock of their own and
 * are handed out as copies. A finished tool run is reduced to success or an error text.
 */
#include "gateway/mcp/processes.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "util/utf8.h"

namespace corvane::gateway::mcp {
namespace {

std::mutex g_limits_mutex;
Limits g_limits;

// Held while the shell runs, so a second caller waits for the first answer instead of starting
// another shell. limits() is called with it held, so code holding g_limits_mutex must not take
// this one.
std::mutex g_login_mutex;
std::optional<std::vector<std::filesystem::path>> g_login_paths;

std::vector<std::filesystem::path> split_search_path(std::string_view text) {
  std::vector<std::filesystem::path> out;
  std::size_t start = 0;
  // "/a::/b" gives "/a" (0 to 2), skips the empty piece at 3, gives "/b" (4 to 6) and stops at
  // start 7. A start equal to the size, after a trailing ':' or for empty text, adds nothing.
  while (start <= text.size()) {
    auto end = text.find(':', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(std::string(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

std::vector<std::filesystem::path> env_path() {
  const char* path = std::getenv("PATH");
  return path ? split_search_path(path) : std::vector<std::filesystem::path>{};
}

bool is_executable_file(const std::filesystem::path& candidate) {
  std::error_code ec;
  // A folder can pass X_OK too, where it means search permission, so the regular-file test is
  // needed as well. The error code makes a missing path count as false instead of throwing.
  return std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> first_in(const std::vector<std::filesystem::path>& folders,
                                              std::string_view program) {
  for (const auto& folder : folders) {
    auto candidate = folder / std::string(program);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

Limits limits() {
  std::lock_guard lock(g_limits_mutex);
  return g_limits;
}
void set_limits(Limits limits) {
  std::lock_guard lock(g_limits_mutex);
  g_limits = limits;
}

std::vector<std::filesystem::path> parse_login_shell_paths(std::string_view output) {
  const std::string text = util::utf8_lossy(output);
  std::vector<std::filesystem::path> out;
  for (auto& entry : split_search_path(util::utf8_trim(text))) {
    // The first occurrence stays, which keeps the search precedence: "/a:/b:/a" becomes /a, /b.
    if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(std::move(entry));
  }
  return out;
}

std::vector<std::filesystem::path> login_shell_paths() {
  std::lock_guard lock(g_login_mutex);
  if (g_login_paths) return *g_login_paths;
  const char* shell_env = std::getenv("SHELL");
  std::string shell = shell_env && *shell_env && util::is_valid_utf8(shell_env) ? shell_env : "/bin/sh";
  auto run = spawn_with_timeout(shell, {"-lc", "printf %s \"$PATH\""}, limits().login_shell, {});
  // A failed start or a timeout is stored as an empty list, so later calls do not wait for the
  // shell again. The shell's exit status is not looked at.
  g_login_paths = run ? parse_login_shell_paths(run->stdout_data) : std::vector<std::filesystem::path>{};
  return *g_login_paths;
}

void reset_login_shell_paths() {
  std::lock_guard lock(g_login_mutex);
  g_login_paths.reset();
}

std::optional<std::filesystem::path> resolve_client_cli(std::string_view program) {
  std::vector<std::filesystem::path> folders{"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};
  if (const char* home = std::getenv("HOME")) {
    for (const char* sub : {".local/bin", ".volta/bin", ".asdf/shims"}) folders.push_back(std::filesystem::path(home) / sub);
  }
  for (auto& entry : env_path()) folders.push_back(std::move(entry));
  if (auto found = first_in(folders, program)) return found;
  // Asked last because the first call may start a shell and wait for it; a hit in the folders
  // above avoids that.
  return first_in(login_shell_paths(), program);
}

util::Result<util::ChildOutput> spawn_with_timeout(const std::filesystem::path& program,
                                                   const std::vector<std::string>& arguments,
                                                   std::chrono::milliseconds limit,
                                                   const std::vector<std::filesystem::path>& folders) {
  util::SpawnOptions options{.inherit_stdin = true, .pipe_stdout = true, .pipe_stderr = true};
  if (!folders.empty()) {
    std::string joined;
    for (const auto& folder : folders) {
      if (!joined.empty()) joined += ':';
      joined += folder.string();
    }
    options.environment.emplace_back("PATH", std::move(joined));
  }
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto child = util::ChildGuard::spawn(argv, std::move(options));
  if (!child) return util::fail("failed to run " + program.string() + ": " + child.error());
  auto done = std::move(*child).wait_with_output_for(limit);
  if (!done) return util::fail(done.error());
  // The outer result carries a wait or read error; an empty optional inside it means the limit
  // passed.
  if (!*done) return util::fail(program.string() + " timed out");
  return std::move(**done);
}

util::Status run_cli(const std::filesystem::path& tool, const std::vector<std::string>& arguments) {
  std::vector<std::filesystem::path> folders;
  // A bare program name has no parent folder; adding the empty path would put an empty entry into
  // the child's PATH.
  if (tool.has_parent_path()) folders.push_back(tool.parent_path());
  for (auto& folder : login_shell_paths()) folders.push_back(std::move(folder));
  for (auto& folder : env_path()) folders.push_back(std::move(folder));
  auto run = spawn_with_timeout(tool, arguments, limits().cli, folders);
  if (!run) return util::fail(run.error());
  if (run->status.exited() && run->status.code() == 0) return util::ok();
  return util::fail(std::string(util::utf8_trim(util::utf8_lossy(run->stderr_data))));
}

}  // namespace corvane::gateway::mcp
