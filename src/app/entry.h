// The program's entry: builds the shell (headless, as no desktop shell is part of this build) with the
// application's plug-ins, early state and handlers, runs it until it exits, and answers the exit code.
// SIGTERM and SIGINT are the outside quit request: they are taken from a signalfd on the main thread (no work
// in a signal handler) and become an exit request, which the quit guard may refuse.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/neighbours.h"

namespace corvane::app {

// Runs the application with these arguments (the program path first). Blocks SIGTERM and SIGINT in the
// calling thread first, so call it before any other thread starts.
int run(std::vector<std::string> args, std::shared_ptr<Neighbours> neighbours = nullptr);

}  // namespace corvane::app
