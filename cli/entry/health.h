// `health`: GET {server}/health, printed as one "key: value" line per answer key (compact JSON for non-strings),
// as compact JSON with --json, an empty line with --quiet. Answers the exit code.
#pragma once

#include "commands/client_context.h"
#include "output/output.h"

namespace corvane::cli::entry {

int run_health(const commands::ClientContext& context, const output::OutputFlags& flags);

}  // namespace corvane::cli::entry
