// The program corvane-zyle from its arguments to its exit code: parse, refuse the retired --token, resolve the
// server and the token, refuse to send an ambient credential to a server off the loopback interface, run exactly
// one subcommand handler and answer its exit code. Results go to standard output, every error and warning to
// standard error. Exit codes: 0 success (help and version displays too), 1 any other failure, 2 timeout,
// 3 gateway unreachable, 4 access refused. Runs on the calling thread; handlers never end the process.
#pragma once

#include <string>
#include <vector>

#include "grammar/parser.h"

namespace corvane::cli::entry {

// The program's version text, set by the build.
const std::string& program_version();

// `args[0]` is the program's own path.
int run(const std::vector<std::string>& args);

// Prints a parse failure or a help or version display where it belongs; answers 0 for displays, 1 otherwise.
int handle_parse_error(const grammar::ParseError& error);

}  // namespace corvane::cli::entry
