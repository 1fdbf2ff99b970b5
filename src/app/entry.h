// The program's entry: builds the shell with the application's plug-ins, early state and handlers, runs it until
// it exits, and answers the exit code. The shell is the desktop one the program supplies when a display can be
// opened, else the headless shell. SIGTERM and SIGINT are the outside quit request: their handler only writes
// the signal's number to a self-pipe, which is read outside the handler and becomes an exit request (the quit
// guard may refuse it).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/neighbours.h"
#include "shell/shell.h"
#include "util/result.h"

namespace corvane::app {

// A desktop shell the program links in; this library knows it only through these hooks. Every hook is called on
// the thread that called `run`, except `second_launch` (any thread).
struct DesktopShell {
  // True when a desktop can be shown here (a display is set and can be opened). Empty: never.
  std::function<bool()> available;
  // Builds the shell with the application's hooks and the command line (program first).
  std::function<util::Result<std::unique_ptr<shell::Shell>>(shell::ShellHooks, const std::vector<std::string>& args)>
      build;
  // Runs the built shell's event loop until it exits; answers the exit code.
  std::function<int(shell::Shell&, shell::RunEventHandler)> run;
  // A second launch's command line (program first) reached this instance.
  std::function<void(shell::Shell&, const std::vector<std::string>& args)> second_launch;
  // The main window the setup hook opens.
  shell::WindowConfig main_window;
  // Shows a start-up failure to the user and returns once it is dismissed; the process then ends.
  std::function<void(const std::string& message)> fatal_error;
};

// Runs the application with these arguments (the program path first). Blocks SIGTERM and SIGINT in the
// calling thread first, so call it before any other thread starts.
int run(std::vector<std::string> args, std::shared_ptr<Neighbours> neighbours = nullptr, DesktopShell desktop = {});

}  // namespace corvane::app
