// Which AI clients are on this computer, which of them hold the system's server entry and which token file that
// entry names. Detection only looks: it reads a handful of small files, may start the login shell once (through
// `resolve_client_cli`) and never runs a client's tool, creates nothing and writes nothing.
//
// Blocking (files, the login shell): call from a blocking worker. Failures never end the detection: a client whose
// folder cannot be resolved is listed as not installed (with a warning), an unreadable or invalid file as holding
// no entry.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "gateway/mcp/clients.h"
#include "gateway/mcp/entry.h"
#include "gateway/integrations/snapshot.h"
#include "util/json.h"

namespace corvane::gateway::mcp {

// The snapshot's record of one client (snapshot.h), with its JSON form.
using snapshot::DetectedClient;
// The array of the records' JSON objects.
util::OrderedJson to_json(const std::vector<DetectedClient>& clients);

// Claude Code, Codex: their own file exists, else their tool is found. JSON-file clients: the file or its folder
// exists.
bool client_detected(ClientId client);
// The entry's state as the client's configuration shows it. For Claude Code and Codex the token file is the
// system's own token file when it exists, whatever the tool's file says.
EntryStatus client_status(ClientId client);

// The six records in client order.
std::vector<DetectedClient> detect_clients_blocking();

}  // namespace corvane::gateway::mcp
