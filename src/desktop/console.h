// The log console: a terminal window following the application's current log file with
// `tail -n 200 -F <file>`. The terminal is the first of x-terminal-emulator, gnome-terminal, konsole,
// xfce4-terminal and xterm found on PATH, each given the command its own way (`-e`, gnome-terminal's `--`,
// xfce4-terminal's `-x`), started without waiting and reaped when it ends. An open console is found by its
// follower: a `tail` process whose command line is exactly that one; closing sends each such process SIGTERM,
// which ends its terminal too.
//
// The three routines answer a success text or an error text; they never wait for the terminal.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/dispatcher.h"
#include "util/result.h"

namespace corvane::desktop::console {

inline constexpr std::string_view OPENED = "Console opened in Terminal";
inline constexpr std::string_view CLOSED = "Console closed";
inline constexpr std::string_view NO_TERMINAL = "no terminal program found on PATH";

// The follower's command line for a log file.
std::vector<std::string> follower_command(const std::filesystem::path& log_file);
// The argument vector that starts `command` in the terminal `program` (its file name picks the form).
std::vector<std::string> terminal_argv(const std::filesystem::path& program, const std::vector<std::string>& command);

// The process ids of the followers of `log_file` (a scan of /proc).
std::vector<int> find_followers(const std::filesystem::path& log_file);

util::Result<std::string> show_console(const std::filesystem::path& log_file);
util::Result<std::string> hide_console(const std::filesystem::path& log_file);
// Closes the console when one follows the file, else opens one.
util::Result<std::string> toggle_console(const std::filesystem::path& log_file);

// show_console, hide_console and toggle_console (immediate commands) on the file `log_file` names at each call.
std::vector<shell::CommandEntry> console_commands(std::function<util::Result<std::filesystem::path>()> log_file);

}  // namespace corvane::desktop::console
