// The two subcommands beside the MCP server. `mcp install` writes nothing: the desktop application connects each
// assistant itself (it mints a least-privilege credential per assistant), so this only shows the entry the app will
// write and where in the app to do it. `mcp doctor` asks the gateway's /v1/whoami once: is it reachable, which
// scopes the token holds, does its version match this client's.
#pragma once

#include <string>

#include "commands/client_context.h"
#include "output/output.h"

namespace corvane::cli::mcp {

namespace install {
// Prints the hand-off for the entry `name`; answers 0.
int run(const std::string& name, const output::OutputFlags& flags);
}  // namespace install

namespace doctor {
// Answers 0, or 1–4 by the kind of failure.
int run(const commands::ClientContext& context, const output::OutputFlags& flags);
}  // namespace doctor

}  // namespace corvane::cli::mcp
