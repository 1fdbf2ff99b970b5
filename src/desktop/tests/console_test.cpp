/*
 * Checks opening, toggling and closing the log console against a fake terminal script, and the
 * argument lists built for five terminal programs. The script comes first on PATH, records its
 * arguments and then becomes the command it was given, so a real tail follows a log in a temporary
 * folder. Processes take time to appear and vanish, so the tests poll for followers of that log
 * instead of looking once.
 */
#include <sys/stat.h>

#include <fstream>

#include "desktop/console.h"
#include "desktop/tests/desktop_test_support.h"
#include "util/testing/fake_program.h"

namespace corvane::desktop::console {
namespace {
namespace fs = std::filesystem;
using testing::wait_until;

// A terminal that records its arguments and then runs what follows its "-e", as x-terminal-emulator would.
fs::path write_fake_terminal(const fs::path& folder, const fs::path& record) {
  fs::create_directories(folder);
  auto script = folder / "x-terminal-emulator";
  {
    // The inner block closes the stream before the script is used; Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream s(script, std::ios::trunc);
    // The loop drops everything before "-e" and the next shift drops "-e" itself, leaving "tail -n
    // 200 -F" and the log. exec then replaces the shell, so no wrapper process stays behind.
    s << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record.string() << "'\n"
      << "while [ \"$#\" -gt 0 ] && [ \"$1\" != \"-e\" ]; do shift; done\nshift\nexec \"$@\"\n";
  }
  ::chmod(script.c_str(), 0755);
  return script;
}

// A missing file gives an empty list, which shows up as a mismatch in the caller's comparison.
std::vector<std::string> read_lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Console, OpensAFollowerInTheTerminalAndClosesIt) {
  util::testing::TempDir tmp("cz-console");
  const auto log = tmp / "logs" / "Corvane Zyle.log";
  util::testing::write_file(log, "a line\n");
  write_fake_terminal(tmp / "bin", tmp / "argv.txt");
  util::testing::ScopedEnv env;
  // The system folders stay on PATH because the script's exec looks up tail there.
  env.set("PATH", (tmp / "bin").string() + ":/usr/bin:/bin");

  auto opened = show_console(log);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, "Console opened in Terminal");
  // The script writes its record before it becomes tail, so argv.txt is read only after a follower
  // has been seen.
  ASSERT_TRUE(wait_until([&] { return !find_followers(log).empty(); }));
  EXPECT_EQ(read_lines(tmp / "argv.txt"), (std::vector<std::string>{"-e", "tail", "-n", "200", "-F", log.string()}));

  // The toggle finds the open console and closes it.
  EXPECT_EQ(toggle_console(log), util::Result<std::string>("Console closed"));
  EXPECT_TRUE(wait_until([&] { return find_followers(log).empty(); }));
  // Closing with nothing open still answers the closing text; toggling then opens again.
  EXPECT_EQ(hide_console(log), util::Result<std::string>("Console closed"));
  EXPECT_EQ(toggle_console(log), util::Result<std::string>("Console opened in Terminal"));
  // Exactly one follower shows that the reopened console did not add to an earlier one.
  ASSERT_TRUE(wait_until([&] { return find_followers(log).size() == 1; }));
  EXPECT_EQ(hide_console(log), util::Result<std::string>("Console closed"));
  EXPECT_TRUE(wait_until([&] { return find_followers(log).empty(); }));
}

TEST(Console, NoTerminalOnPathIsAnError) {
  util::testing::TempDir tmp("cz-console-none");
  fs::create_directories(tmp / "empty");
  util::testing::ScopedEnv env;
  // With only an empty folder on PATH, terminals installed on the machine cannot be found.
  env.set("PATH", (tmp / "empty").string());
  auto opened = show_console(tmp / "x.log");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Failed to open console: no terminal program found on PATH");
  // Nothing follows this log, so the toggle takes the opening branch and must pass on the same
  // error.
  EXPECT_EQ(toggle_console(tmp / "x.log").error(), opened.error());
}

TEST(Console, EachTerminalGetsTheCommandItsOwnWay) {
  const std::vector<std::string> command{"tail", "-n", "200", "-F", "/l.log"};
  for (auto [program, flag] : std::vector<std::pair<std::string, std::string>>{{"/usr/bin/x-terminal-emulator", "-e"},
                                                                               {"/usr/bin/gnome-terminal", "--"},
                                                                               {"/usr/bin/konsole", "-e"},
                                                                               {"/usr/bin/xfce4-terminal", "-x"},
                                                                               {"/usr/bin/xterm", "-e"}}) {
    // The flag stands between program and command, so gnome-terminal gets its path, "--" and the
    // five command words, seven entries in all.
    std::vector<std::string> expected{program, flag};
    expected.insert(expected.end(), command.begin(), command.end());
    EXPECT_EQ(terminal_argv(program, command), expected);
  }
}

}  // namespace
}  // namespace corvane::desktop::console
