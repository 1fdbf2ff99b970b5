// The system subcommands search and whoami, and the percent-encoder every query value and path identifier goes
// through. `urlencode` encodes byte by byte of the UTF-8 form: ASCII letters, digits and "-._~" stay, every other
// byte becomes "%XX" (upper-case hex), so a space is %20 and "/" is %2F. Never fails.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/client_context.h"
#include "grammar/command_line.h"
#include "output/output.h"

namespace corvane::cli::commands::system {

std::string urlencode(std::string_view text);

// "[{meeting_id}] {title} ({timestamp}): {match_context}" per result, or "no results".
std::string format_search(const nlohmann::json& answer);
// "token_id: {}" and "scopes: " with the string scopes joined by ", ".
std::string format_whoami(const nlohmann::json& answer);

int search(const ClientContext& context, const output::OutputFlags& flags, const grammar::Search& args);
int whoami(const ClientContext& context, const output::OutputFlags& flags);

}  // namespace corvane::cli::commands::system
