// The interface commands of the AI-client set-up: "mcp_detect_clients" (no arguments; the array of detected
// clients), "mcp_install" ("clientId", "grant"; null), "mcp_client_grant" ("clientId"; the grant or null) and
// "mcp_uninstall" ("clientId"; null). Errors reach the page as their plain message text. All run as tasks.
#pragma once

#include <vector>

#include "shell/dispatcher.h"

namespace corvane::gateway::mcp {

std::vector<shell::CommandEntry> mcp_commands();

}  // namespace corvane::gateway::mcp
