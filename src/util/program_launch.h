// Desktop programs started without waiting for them to finish (a settings program, the desktop's opener): looked
// up by name in the folders of PATH, spawned from an argument vector (never through a shell) under a ChildGuard,
// and reaped by a background thread when they end, so no child is left a zombie. `launch_detached` never blocks;
// `launch_and_watch` waits a short while to learn how a program that ends at once (an opener that hands its
// target on) fared, and leaves one that still runs to go on.
//
//   auto program = util::find_program_on_path("xdg-open");
//   if (program) (void)util::launch_detached({program->string(), target});
//
//   auto seen = util::launch_and_watch({program->string(), target}, std::chrono::seconds(3));
//   if (seen && seen->status && seen->status->code() == 3) ...   // seen->error_output says why
//
// Errors are texts: "{name} not found" for a lookup that failed, or the spawn error. Any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/process.h"
#include "util/result.h"

namespace corvane::util {

// The first regular, executable file named `name` in the folders of PATH; none for a name holding a '/', an
// empty name or an unset PATH.
std::optional<std::filesystem::path> find_program_on_path(std::string_view name);

// Spawns argv[0] (a path) with its arguments and does not wait; the child is reaped when it ends.
Status launch_detached(const std::vector<std::string>& argv);

// How a program fared within its watch: how it ended and the start of what it wrote to its standard error by
// then (at most 4 KB), or no status when it still runs; it then goes on unwatched and is reaped when it ends.
struct EarlyOutcome {
  std::optional<ExitStatus> status;
  std::string error_output;
};

// Spawns argv[0] (a path) with its arguments and waits up to `wait` for it to end. Its standard error is read to
// its end in the background, however long a program it starts keeps it open, so nothing it writes there blocks.
Result<EarlyOutcome> launch_and_watch(const std::vector<std::string>& argv, std::chrono::milliseconds wait);

}  // namespace corvane::util
