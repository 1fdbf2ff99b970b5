// The command table of the interface: every command name the page may call, its owning area (subsystem number),
// its mode and its handler. Each area contributes its handlers in command_table.cpp; every listed command has one
// (the command-table test holds the list and the handlers together), and a listed name that lost its handler would
// answer COMMAND_NOT_AVAILABLE rather than be missing from the table.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "shell/dispatcher.h"
#include "util/result.h"

namespace corvane::app {

struct CommandInfo {
  std::string_view name;
  int area;  // owning subsystem
  shell::CommandMode mode;
};

// The answer of a listed command that no area handles.
inline constexpr std::string_view COMMAND_NOT_AVAILABLE = "This command is not available yet";

// Every command of the interface, grouped by area.
std::span<const CommandInfo> command_infos();

// The handlers of every area, in the order the areas are listed in command_table.cpp.
std::vector<shell::CommandEntry> area_handlers();

// The full table: a stub for every listed command, replaced by the area handlers and then by `overrides` (tests, start-up
// variants). A handler whose name is not in the list, or whose mode or area differs, fails the build.
util::Result<std::shared_ptr<shell::CommandTable>> build_command_table(std::vector<shell::CommandEntry> overrides = {});

}  // namespace corvane::app
