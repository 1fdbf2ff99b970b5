#include "util/program_launch.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "util/process.h"

namespace corvane::util {

std::optional<std::filesystem::path> find_program_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr || name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    if (!folder.empty()) {
      std::filesystem::path candidate = std::filesystem::path(folder) / name;
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Status launch_detached(const std::vector<std::string>& argv) {
  auto child = ChildGuard::spawn(argv);
  if (!child) return fail(child.error());
  // The program lives on its own; the thread only reaps it, however long it runs.
  auto owned = std::make_shared<ChildGuard>(std::move(*child));
  std::thread([owned] {
    while (!owned->wait_for(std::chrono::hours(1))) {
    }
  }).detach();
  return ok();
}

}  // namespace corvane::util
