// Setting AI clients up: detect them, install the system's server entry with a freshly minted token, read back
// what a set-up client was granted, uninstall the entry and its token, and bring entries in line at launch.
//
//   install:   probe the command-line client, refuse a consumer revoked in Settings, mint a 90-day token for
//              consumer "mcp-mcp:<id>" (created switched off), write it to <app data>/mcp-tokens/<id> (folder
//              0700, file 0600, durable), write the entry (JSON file or the client's tool: add, else remove and
//              add again), then revoke the client's earlier tokens and their webhook subscriptions.
//   uninstall: remove the entry (not touching a JSON file that does not exist, not running a tool whose file
//              shows no entry), revoke every token of the client, delete their webhook subscriptions and the
//              token file. The consumer row stays.
//   refresh:   at launch, with Integrations on, rewrite each JSON-file client's existing entry whose command or
//              port changed, keeping its token file; never mints, revokes or creates anything.
//
// Errors are plain texts for the Settings view; an unknown client id ("unknown MCP client: {id}") or a missing
// application state ("app state is not available") ends a command before anything else, without the analytics
// and the "integrations-consumers-changed" event that install and uninstall send whatever their outcome.
//
// Concurrency: the commands are tasks; their file, program and database work runs on the blocking pool. Install,
// uninstall and the refresh of one client hold that client's lock (clients.h) across their whole edit, so two
// installs never leave a revoked token in the token file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "gateway/mcp/detect.h"
#include "gateway/mcp/grant.h"
#include "shell/runtime.h"
#include "shell/shell.h"
#include "util/result.h"

namespace corvane::gateway::mcp {

// Empty while Integrations is off (nothing read, nothing sent); otherwise the six records, then the analytics
// event "mcp_detect" {"clients_found": records with an entry}.
shell::Task<util::Result<std::vector<DetectedClient>>> mcp_detect_clients(shell::Shell& app);
shell::Task<util::Status> mcp_install(shell::Shell& app, std::string client_id, McpGrant grant);
// None when the client holds no live token (no file, unreadable file, unknown, revoked or expired token).
shell::Task<util::Result<std::optional<McpGrant>>> mcp_client_grant(shell::Shell& app, std::string client_id);
shell::Task<util::Status> mcp_uninstall(shell::Shell& app, std::string client_id);

// Registers mcp_detect_clients as the snapshot's detection (integrations_snapshot.h): a failed detection gives no
// clients there.
void register_client_detection(shell::Shell& app);

// Runs to its end on the calling thread (the setup sequence); every failure is logged and skipped.
void refresh_install_on_launch();

}  // namespace corvane::gateway::mcp
