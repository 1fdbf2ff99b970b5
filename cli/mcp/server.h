// `corvane-zyle mcp`: a Model Context Protocol server for one AI assistant over standard input and output, one
// JSON-RPC 2.0 message per line (compact, sorted keys; standard output carries protocol messages only, every
// diagnostic goes to standard error and begins "mcp: ").
//
// Start-up probes the token's scopes, then waits for `initialize`, answering the protocol version the client asked
// for when the server speaks it, else its newest. Before it only `ping` is answered; any other request gets -32600
// "server not initialized". After it, requests that call the gateway (tool calls, resource reads) run on a bounded
// pool of workers (a wait may hold one for minutes; what does not fit is answered -32603), the rest on the loop
// itself, and a re-probe thread refreshes the scopes, telling the client when its tool list changed. A tool call
// that carries a progress token gets progress notifications while it runs. A line that is not JSON is answered
// -32700, an invalid request or a line longer than the cap -32600; serving goes on.
//
// End of input ends the server with 0 once every request already read has been answered (unless nobody is left
// to read the answers); a re-probe still asking the gateway then is abandoned, not awaited.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::cli::mcp {

struct ServerOptions {
  std::string server;
  std::optional<std::string> token;
  std::uint64_t timeout = 10;
  bool read_only = false;
  bool allow_webhooks = false;
  std::chrono::milliseconds reprobe_interval = std::chrono::seconds(15);
  std::chrono::milliseconds progress_interval = std::chrono::seconds(10);
  std::size_t max_workers = 32;        // gateway calls running at once
  std::size_t max_queued = 256;        // gateway calls waiting for a worker
  std::size_t max_line_bytes = 8u << 20;  // one message
  // Called, at the end of input, while calls are still running but nobody is left to read their answers.
  std::function<void()> on_output_gone;
};

// The protocol versions whose messages the catalogue, the resources and the prompts speak, newest first.
inline constexpr std::string_view PROTOCOL_VERSIONS[] = {"2025-11-25", "2025-06-18", "2025-03-26"};

// The version to answer to a client asking for `requested` (any JSON): the same when the server speaks it, else
// the newest.
std::string negotiate_protocol_version(const nlohmann::json& requested);

// The `initialize` answer (server name, this build's version, protocol version, capabilities, instructions).
nlohmann::json initialize_result(std::string_view protocol_version = PROTOCOL_VERSIONS[0]);

struct ServeOutcome {
  int exit_code = 0;
  bool work_left = false;  // a re-probe (or, with nobody left to read them, requests) still running at the end
};

// Serves one client reading `in_fd` and writing `out_fd`; diagnostics to `err`, which must outlive every thread the
// server started (they keep running after the return when `work_left`).
ServeOutcome serve(int in_fd, int out_fd, const ServerOptions& options, std::ostream& err);

// The program's `mcp` subcommand on standard input and output; answers the exit code.
int run(const std::string& server, const std::optional<std::string>& token, std::uint64_t timeout, bool read_only,
        bool allow_webhooks);

}  // namespace corvane::cli::mcp
