// `corvane-zyle mcp`: a Model Context Protocol server for one AI assistant over standard input and output, one
// JSON-RPC 2.0 message per line (compact, sorted keys; standard output carries protocol messages only, every
// diagnostic goes to standard error and begins "mcp: ").
//
// Start-up probes the token's scopes, then waits for `initialize` (only `ping` is answered before it; anything else
// fails the start with exit code 1). After it, each request runs on a thread of its own (a wait may hold one for
// minutes) and a re-probe thread refreshes the scopes, telling the client when its tool list changed. End of input
// ends the server with 0 at once: calls in flight are not awaited. A line that is not JSON is answered -32700, an
// invalid request -32600; serving goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::cli::mcp {

struct ServerOptions {
  std::string server;
  std::optional<std::string> token;
  std::uint64_t timeout = 10;
  bool read_only = false;
  bool allow_webhooks = false;
  std::chrono::milliseconds reprobe_interval = std::chrono::seconds(15);
};

// The `initialize` answer (server name, this build's version, protocol version, capabilities, instructions).
nlohmann::json initialize_result();

struct ServeOutcome {
  int exit_code = 0;
  bool work_left = false;  // requests or a re-probe still running when the input ended
};

// Serves one client reading `in_fd` and writing `out_fd`; diagnostics to `err`, which must outlive every thread the
// server started (they keep running after the return when `work_left`).
ServeOutcome serve(int in_fd, int out_fd, const ServerOptions& options, std::ostream& err);

// The program's `mcp` subcommand on standard input and output; answers the exit code.
int run(const std::string& server, const std::optional<std::string>& token, std::uint64_t timeout, bool read_only,
        bool allow_webhooks);

}  // namespace corvane::cli::mcp
