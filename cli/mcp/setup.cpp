/*
 * Prints the connection entry for an assistant, or a short health report on the gateway, as JSON,
 * quiet or human-readable output depending on the flags. The install half builds its entry locally
 * and sends no request. The doctor half sends one GET; a failure goes through `hint_for`, which
 * picks the advice, the reachable flag and the exit code together. A successful answer is read
 * leniently, so missing or mistyped fields thin out the report without failing it. If both flags
 * are set, JSON wins over quiet.
 */
#include "mcp/setup.h"

#include <filesystem>
#include <iostream>

#include <nlohmann/json.hpp>

#include "client/client.h"

#ifndef CORVANE_CLI_VERSION
#error "CORVANE_CLI_VERSION must be defined by the build"
#endif

namespace corvane::cli::mcp {

using nlohmann::json;

namespace {

constexpr const char* APP_PLACE = "Corvane > Settings > Apps & scripts";

// What doctor reports for one kind of client error: `reachable` selects WARN or FAIL, and
// `exit_code` becomes the process answer in every output mode.
struct Hint {
  bool reachable;
  const char* text;
  int exit_code;
};

Hint hint_for(const client::ClientError& error) {
  constexpr const char* START = "start the Corvane app with Integrations enabled, then retry; run `corvane-zyle doctor` for local checks.";
  constexpr const char* REJECTED =
      "the gateway is reachable but rejected the request; check the token (try `corvane-zyle whoami`).";
  switch (error.kind) {
    // A timeout counts as reachable: something may be there but slow, so the advice is to retry
    // rather than to start the app.
    case client::ClientError::Kind::Timeout:
      return {true, "the gateway did not respond in time; it may be busy - retry, or raise --timeout.", 2};
    case client::ClientError::Kind::Connect:
      return {false, START, 3};
    case client::ClientError::Kind::AccessDenied:
      return {true, REJECTED, 4};
    case client::ClientError::Kind::Http:
      return {true, REJECTED, 1};
    // Shares the advice of a refused connection but keeps exit code 1, so scripts can still tell
    // it from Connect, which gives 3.
    case client::ClientError::Kind::Other:
      return {false, START, 1};
  }
  // Reached only if `kind` holds a value outside the enumerators; without it the function could
  // end without returning a value.
  return {false, START, 1};
}

}  // namespace

namespace install {

int run(const std::string& name, const output::OutputFlags& flags) {
  std::string command = "corvane-zyle";
  std::error_code error;
  // The link names the running binary, so the entry works even when the command is not on PATH.
  // Where it can't be read, `error` is set and the bare command name stays.
  if (const auto path = std::filesystem::read_symlink("/proc/self/exe", error); !error) {
    // A path may hold bytes that are not UTF-8, on which a default nlohmann dump throws. Dumping
    // with `replace` and parsing back swaps such bytes for U+FFFD, so the entry can be serialised
    // later.
    command = json::parse(json(path.string()).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
  }
  const json entry{{"mcpServers",
                    {{name, {{"args", json::array({"mcp", "--token-file", "<the app writes this path>"})},
                             {"command", command}}}}}};
  const std::string open = std::string("open ") + APP_PLACE;
  if (flags.json) {
    std::cout << output::compact(json{{"action", "handoff"}, {"entry", entry}, {"screen", "apps-and-scripts"}}) << "\n";
  } else if (flags.quiet) {
    std::cout << open << "\n";
  } else {
    std::cout << "Corvane connects assistants from inside the app, where it mints a scoped, least-privilege credential "
                 "for each one.\nTo connect '"
              << name << "': " << open << "\nThe app will write this entry for you:\n"
              << output::pretty(entry) << "\n";
  }
  std::cout << std::flush;
  return 0;
}

}  // namespace install

namespace doctor {

int run(const commands::ClientContext& context, const output::OutputFlags& flags) {
  // Trailing slashes are cut so that the joined path has exactly one: a server ending in `//`
  // still yields `/v1/whoami` after the host.
  std::string base = context.server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const auto answer = client::get_json(base + "/v1/whoami", context.token, client::timeout_seconds(context.timeout));
  if (!answer) {
    const auto hint = hint_for(answer.error());
    if (flags.json) {
      std::cout << output::compact(json{{"error", answer.error().text()}, {"ok", false}, {"reachable", hint.reachable}})
                << "\n";
    } else if (!flags.quiet) {
      // Quiet mode prints nothing here; the exit code alone carries the result.
      std::cout << (hint.reachable ? "WARN  gateway       reachable, but request rejected: "
                                   : "FAIL  gateway       not reachable: ")
                << answer.error().text() << "\n"
                << "      remediation   " << hint.text << "\n";
    }
    std::cout << std::flush;
    return hint.exit_code;
  }
  std::vector<std::string> scopes;
  // `find` on a JSON value that is not an object gives no match, but the checks keep each step to
  // the type it needs. A missing or non-array field leaves the list empty, shown as "(none)", and
  // non-string elements are dropped.
  if (answer->is_object()) {
    if (const auto found = answer->find("scopes"); found != answer->end() && found->is_array()) {
      for (const auto& scope : *found) {
        if (scope.is_string()) scopes.push_back(scope.get<std::string>());
      }
    }
  }
  std::optional<std::string> server_version;
  if (answer->is_object()) {
    if (const auto found = answer->find("server_version"); found != answer->end() && found->is_string()) {
      server_version = found->get<std::string>();
    }
  }
  const std::string mine = CORVANE_CLI_VERSION;
  // Plain string inequality, with no ordering: 1.2.0 against 1.2.1 is skew in either direction. A
  // gateway that sent no version gives no skew, and skew never changes the exit code.
  const bool skew = server_version && *server_version != mine;
  if (flags.json) {
    std::cout << output::compact(json{{"ok", true},
                                      {"reachable", true},
                                      {"scopes", scopes},
                                      {"server_version", server_version ? json(*server_version) : json(nullptr)},
                                      {"version_skew", skew}})
              << "\n";
  } else if (!flags.quiet) {
    std::string joined;
    for (const auto& scope : scopes) joined += (joined.empty() ? "" : ", ") + scope;
    std::cout << "PASS  gateway       reachable at " << context.server << "\n"
              << "PASS  token_scopes  " << (joined.empty() ? "(none)" : joined) << "\n";
    if (skew) {
      std::cout << "WARN  version       client/server version skew: CLI is " << mine << ", gateway is "
                << *server_version << "; update the CLI (`corvane-zyle` binary) if commands misbehave\n";
    } else {
      std::cout << "PASS  version       CLI " << mine << "\n";
    }
  }
  std::cout << std::flush;
  return 0;
}

}  // namespace doctor

}  // namespace corvane::cli::mcp
