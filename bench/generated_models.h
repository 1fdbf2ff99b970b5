// The benchmarks' generated model folders: made once per machine in the deps cache by a script of bench/, which
// writes into a ".partial" folder that is renamed into place only when it has finished, so an interrupted run
// never leaves a half-written folder that looks complete. Answers an empty path when the script fails.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "util/process.h"

namespace corvane::bench {

inline std::filesystem::path generated_model_folder(const std::string& name, const std::string& script) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(CORVANE_DEPS_DIR) / name;
  if (fs::exists(folder / ".complete")) return folder;
  const fs::path partial = folder.string() + ".partial";
  fs::remove_all(partial);
  auto child = util::ChildGuard::spawn(
      {"/usr/bin/python3", std::string(CORVANE_SOURCE_DIR) + "/bench/" + script, partial.string()});
  if (!child) return {};
  auto status = child->wait_for(std::chrono::minutes(10));
  if (!status || !status->exited() || status->code() != 0) return {};
  std::ofstream(partial / ".complete") << "1\n";
  fs::remove_all(folder);
  fs::rename(partial, folder);
  return folder;
}

}  // namespace corvane::bench
