// The shared call-and-print routine of the single-call subcommands: call the gateway at the context's base URL
// followed by `path`, then print the answer in the current output mode (human text from the caller's formatter,
// compact JSON with --json, nothing with --quiet) on standard output, or the error on standard error. Answers the
// exit code: 0, or the ClientError's (Timeout 2, Connect 3, AccessDenied 4, Http and Other 1).
#pragma once

#include <functional>
#include <istream>
#include <string>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "commands/client_context.h"
#include "output/output.h"

namespace corvane::cli::commands {

using Formatter = std::function<std::string(const nlohmann::json&)>;

// A formatter that answers `text` whatever the answer holds.
Formatter fixed_text(std::string text);

// Writes the error in the current mode to standard error and answers its exit code.
int report_error(const output::OutputFlags& flags, const client::ClientError& error);

int get_and_print(const ClientContext& context, const output::OutputFlags& flags, const std::string& path,
                  const Formatter& formatter);
int post_and_print(const ClientContext& context, const output::OutputFlags& flags, const std::string& path,
                   const nlohmann::json& body, const Formatter& formatter);
int put_and_print(const ClientContext& context, const output::OutputFlags& flags, const std::string& path,
                  const nlohmann::json& body, const Formatter& formatter);
// The refusal of a destructive command run without --yes while standard input is not a terminal: writes
// "{action} is destructive and standard input is not a terminal: re-run with --yes to confirm" and answers 1.
int refuse_unconfirmed(const output::OutputFlags& flags, const std::string& action);
// Writes `question` to standard error and reads one line of `answers`: true for "y" or "yes" in any case (white
// space around it ignored), false for anything else or the end of input.
bool confirmed_at_terminal(const std::string& question, std::istream& answers);

// A DELETE has no answer: --json prints the line null, the formatter is given JSON null.
int delete_and_print(const ClientContext& context, const output::OutputFlags& flags, const std::string& path,
                     const Formatter& formatter);
// The printing half, for callers that make the call themselves.
int print_write_result(const output::OutputFlags& flags, const client::Result<nlohmann::json>& result,
                       const Formatter& formatter);

}  // namespace corvane::cli::commands
