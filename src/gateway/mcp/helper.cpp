#include "gateway/mcp/helper.h"

#include <cstdlib>
#include <mutex>

#include "config/resource_paths.h"
#include "gateway/mcp/processes.h"
#include "util/utf8.h"

namespace corvane::gateway::mcp {
namespace {
std::mutex g_folder_mutex;
std::optional<std::filesystem::path> g_folder;
}  // namespace

void set_helper_folder(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(g_folder_mutex);
  g_folder = std::move(folder);
}

std::string build_target_triple() {
#if defined(__x86_64__)
  return "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
  return "aarch64-unknown-linux-gnu";
#elif defined(__i386__)
  return "i686-unknown-linux-gnu";
#else
  return "unknown-unknown-linux-gnu";
#endif
}

util::Result<std::string> resolve_mcp_command() {
  std::optional<std::filesystem::path> folder;
  {
    std::lock_guard lock(g_folder_mutex);
    folder = g_folder;
  }
  if (!folder) {
    auto exe = config::executable_path();
    if (!exe) return util::fail("cannot resolve the app binary path: /proc/self/exe cannot be read");
    if (!exe->has_parent_path()) return util::fail("app binary has no parent directory");
    folder = exe->parent_path();
  }
  const char* target = std::getenv("TARGET");
  const std::string triple = target && util::is_valid_utf8(target) ? target : build_target_triple();
  for (const auto& name : {std::string(HELPER_NAME) + "-" + triple, std::string(HELPER_NAME)}) {
    std::error_code ec;
    auto candidate = *folder / name;
    if (std::filesystem::exists(candidate, ec)) return util::utf8_lossy(candidate.string());
  }
  return util::fail(
      "the bundled MCP helper (corvane-zyle) was not found next to the app; the packaged build may be incomplete");
}

util::Status probe_sidecar(const std::string& command) {
  auto run = spawn_with_timeout(command, {"--version"}, limits().probe, {});
  if (!run) return util::fail("the bundled MCP helper could not start: " + run.error());
  if (!run->status.exited() || run->status.code() != 0) {
    return util::fail("the bundled MCP helper could not start (non-zero exit); the packaged build may be incomplete");
  }
  return util::ok();
}

}  // namespace corvane::gateway::mcp
