// The summary subcommands get, set and regenerate: one gateway call each, printed by the call-and-print rule.
// The meeting id is percent-encoded into the path. Every handler answers the exit code.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "commands/client_context.h"
#include "grammar/command_line.h"
#include "output/output.h"

namespace corvane::cli::commands::summary {

// meeting_id, status and updated_at lines; the regeneration warning when "regeneration_failed" is true; "error: "
// when "error" is a string; "result:" and the pretty-printed result when the key is present (null included).
std::string format_summary(const nlohmann::json& summary);

int get(const ClientContext& context, const output::OutputFlags& flags, const grammar::SummaryGet& args);
// The text of --text, else the file's content unchanged; a local failure exits 1 without a request.
int set(const ClientContext& context, const output::OutputFlags& flags, const grammar::SummarySet& args);
// Sends all four of language, model, model_name and template_id, null where not given.
int regenerate(const ClientContext& context, const output::OutputFlags& flags, const grammar::SummaryRegenerate& args);

}  // namespace corvane::cli::commands::summary
