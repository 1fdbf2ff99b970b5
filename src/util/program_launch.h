// Desktop programs started without waiting for them (a settings program, the desktop's opener): looked up by
// name in the folders of PATH, spawned from an argument vector (never through a shell) under a ChildGuard, and
// reaped by a background thread when they end, so no child is left a zombie and the caller never blocks.
//
//   auto program = util::find_program_on_path("xdg-open");
//   if (program) (void)util::launch_detached({program->string(), target});
//
// Errors are texts: "{name} not found" for a lookup that failed, or the spawn error. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace corvane::util {

// The first regular, executable file named `name` in the folders of PATH; none for a name holding a '/', an
// empty name or an unset PATH.
std::optional<std::filesystem::path> find_program_on_path(std::string_view name);

// Spawns argv[0] (a path) with its arguments and does not wait; the child is reaped when it ends.
Status launch_detached(const std::vector<std::string>& argv);

}  // namespace corvane::util
