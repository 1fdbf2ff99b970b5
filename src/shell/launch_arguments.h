// The program's own command-line switches, apart from deep links (deep_links.h).
//
// `--automation` lets a WebDriver session drive this launch's windows (the end-to-end tests start the program
// with it and attach WebKit's driver through the inspector server). It belongs to the process that was started
// with it: it is never a deep link, and the arguments a launch forwards to an already running instance leave it
// out, so a running instance never learns of it. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::shell {

inline constexpr std::string_view AUTOMATION_ARGUMENT = "--automation";

// Whether a command line (program first) asks for automation: an argument after the program that is exactly
// AUTOMATION_ARGUMENT.
bool automation_requested(const std::vector<std::string>& arguments);

// The command line as a second launch forwards it: the program and every other argument, in order, without
// AUTOMATION_ARGUMENT.
std::vector<std::string> forwarded_arguments(const std::vector<std::string>& arguments);

}  // namespace corvane::shell
