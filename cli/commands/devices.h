// The devices and models subcommands: the machine's audio devices and the transcription models as tables, one
// gateway call each printed by the call-and-print rule.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "commands/client_context.h"
#include "output/output.h"

namespace corvane::cli::commands::devices {

// NAME and TYPE per element of "devices".
std::string format_list(const nlohmann::json& answer);
int list(const ClientContext& context, const output::OutputFlags& flags);

}  // namespace corvane::cli::commands::devices

namespace corvane::cli::commands::models {

// NAME, SIZE_MB (compact JSON when present), STATUS, ACCURACY, SPEED, CUSTOM ("true" only for JSON true).
std::string format_list(const nlohmann::json& answer);
int list(const ClientContext& context, const output::OutputFlags& flags);

}  // namespace corvane::cli::commands::models
