// The config subcommands get and set of one application configuration section, one gateway call each printed by
// the call-and-print rule. The section name is percent-encoded into the path; the client does not check it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "commands/client_context.h"
#include "grammar/command_line.h"
#include "output/output.h"

namespace corvane::cli::commands::config {

// "section: {}", "config:", then the pretty-printed config ("null" when absent).
std::string format_config(const nlohmann::json& answer);

int get(const ClientContext& context, const output::OutputFlags& flags, const grammar::ConfigGet& args);
// The --json-body text, else the file's content, parsed as JSON; a local failure exits 1 without a request.
int set(const ClientContext& context, const output::OutputFlags& flags, const grammar::ConfigSet& args);

}  // namespace corvane::cli::commands::config
