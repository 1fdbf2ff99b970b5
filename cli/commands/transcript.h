// The transcript subcommand: a meeting's transcript, one gateway call printed by the call-and-print rule.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "commands/client_context.h"
#include "grammar/command_line.h"
#include "output/output.h"

namespace corvane::cli::commands::transcript {

// "{title} ({meeting_id})", then "[{timestamp}] {speaker}: {text}" per segment.
std::string format_transcript(const nlohmann::json& transcript);

int get(const ClientContext& context, const output::OutputFlags& flags, const grammar::TranscriptGet& args);

}  // namespace corvane::cli::commands::transcript
