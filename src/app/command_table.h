// The command table of the interface: every command name the page may call, its owning area (subsystem number),
// its mode and its handler. Areas that are built contribute their handlers in command_table.cpp; every other
// command answers COMMAND_NOT_AVAILABLE, so the table is complete from the start.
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

// The answer of a command whose area is not built yet.
inline constexpr std::string_view COMMAND_NOT_AVAILABLE = "This command is not available yet";

// Every command of the interface, grouped by area.
std::span<const CommandInfo> command_infos();

// The handlers of the areas built so far.
std::vector<shell::CommandEntry> area_handlers();

// The full table: a stub for every listed command, replaced by the area handlers and then by `overrides` (tests, start-up
// variants). A handler whose name is not in the list, or whose mode or area differs, fails the build.
util::Result<std::shared_ptr<shell::CommandTable>> build_command_table(std::vector<shell::CommandEntry> overrides = {});

}  // namespace corvane::app
