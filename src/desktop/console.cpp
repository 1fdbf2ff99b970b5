#include "desktop/console.h"

#include <signal.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>

#include <fmt/format.h>

#include "util/durable_write.h"
#include "util/log.h"
#include "util/program_launch.h"

namespace corvane::desktop::console {
namespace {
constexpr std::string_view kLogTarget = "corvane::desktop::console";
namespace fs = std::filesystem;

constexpr std::array<std::string_view, 5> kTerminals = {"x-terminal-emulator", "gnome-terminal", "konsole",
                                                         "xfce4-terminal", "xterm"};

// The NUL-separated arguments of /proc/<pid>/cmdline.
std::vector<std::string> command_line_of(const fs::path& proc_entry) {
  std::ifstream in(proc_entry / "cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) args.push_back(std::move(current));
  return args;
}

}  // namespace

std::vector<std::string> follower_command(const fs::path& log_file) {
  return {"tail", "-n", "200", "-F", log_file.string()};
}

std::vector<std::string> terminal_argv(const fs::path& program, const std::vector<std::string>& command) {
  const auto name = program.filename().string();
  std::vector<std::string> argv{program.string()};
  if (name == "gnome-terminal") {
    argv.push_back("--");
  } else if (name == "xfce4-terminal") {
    argv.push_back("-x");
  } else {
    argv.push_back("-e");
  }
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

std::vector<int> find_followers(const fs::path& log_file) {
  const auto wanted = follower_command(log_file);
  std::vector<int> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto args = command_line_of(entry.path());
    if (args.size() != wanted.size() || fs::path(args[0]).filename() != "tail") continue;
    if (std::equal(args.begin() + 1, args.end(), wanted.begin() + 1)) pids.push_back(std::stoi(name));
  }
  return pids;
}

util::Result<std::string> show_console(const fs::path& log_file) {
  for (auto name : kTerminals) {
    auto program = util::find_program_on_path(name);
    if (!program) continue;
    if (auto started = util::launch_detached(terminal_argv(*program, follower_command(log_file))); !started) {
      return util::fail(fmt::format("Failed to open console: {}", started.error()));
    }
    CZ_INFO("Console opened with {}", name);
    return std::string(OPENED);
  }
  return util::fail(fmt::format("Failed to open console: {}", NO_TERMINAL));
}

util::Result<std::string> hide_console(const fs::path& log_file) {
  for (int pid : find_followers(log_file)) {
    // A follower that ended meanwhile is already closed.
    if (::kill(pid, SIGTERM) != 0 && errno != ESRCH) {
      return util::fail(fmt::format("Failed to close console: {}", util::os_error_text(errno)));
    }
  }
  return std::string(CLOSED);
}

util::Result<std::string> toggle_console(const fs::path& log_file) {
  return find_followers(log_file).empty() ? show_console(log_file) : hide_console(log_file);
}

std::vector<shell::CommandEntry> console_commands(std::function<util::Result<fs::path>()> log_file) {
  auto shared = std::make_shared<std::function<util::Result<fs::path>()>>(std::move(log_file));
  auto entry = [shared](std::string name, std::string_view failure,
                        util::Result<std::string> (*routine)(const fs::path&)) {
    return shell::command(std::move(name), shell::CommandMode::Immediate, 33,
                          [shared, failure = std::string(failure), routine]() -> util::Result<std::string> {
                            auto file = (*shared)();
                            if (!file) return util::fail(fmt::format("{}{}", failure, file.error()));
                            return routine(*file);
                          });
  };
  return {entry("show_console", "Failed to open console: ", show_console),
          entry("hide_console", "Failed to close console: ", hide_console),
          entry("toggle_console", "Failed to open console: ", toggle_console)};
}

}  // namespace corvane::desktop::console
