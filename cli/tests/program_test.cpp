/*
 * Checks the client from outside, through its exit code, its two output streams and the requests
 * that reach a stub gateway. Each test makes its own home, so no token file or setting carries
 * over from another test. Where a request is expected, the stub's address is passed as an option
 * or in the environment, and the recorded requests are read after the runs. The exit codes pinned
 * here are 0 for success, 1 for general errors, 2 for a timeout, 3 for no connection and 4 for
 * denied access.
 */
#include <gtest/gtest.h>

#include "gateway_stub.h"
#include "program_support.h"

namespace corvane::cli::testing {
namespace {

const std::string TOKEN_REFUSAL =
    "error: --token is no longer accepted: it exposes the token to other local users via the process list; pass the "
    "token with --token-file <path> or the CORVANE_ZYLE_TOKEN environment variable\n";

// The text has no "error: " prefix, and it stays the same plain text under --json.
std::string guard_text(const std::string& server) {
  return "refusing to send the local token to a non-loopback server (" + server +
         "); pass --token-file <path> or set CORVANE_ZYLE_TOKEN\n";
}

TEST(CliProgram, VersionInEveryModeNeedsNoGatewayAndIsNeverGuarded) {
  ProgramHome home;
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // --quiet is taken before or after the command. The last case names a server that is not on
  // loopback, yet standard error must stay empty, so the guard has not stepped in.
  for (const auto& c : std::vector<Case>{{{"version"}, "corvane-zyle " + VERSION + "\n"},
                                         {{"version", "--quiet"}, VERSION + "\n"},
                                         {{"--quiet", "version", "--json"}, "{\"version\":\"" + VERSION + "\"}\n"},
                                         {{"-V"}, "corvane-zyle " + VERSION + "\n"},
                                         {{"--server", "http://192.168.1.5:8421", "version"},
                                          "corvane-zyle " + VERSION + "\n"}}) {
    const auto run = home.run(c.args);
    EXPECT_EQ(run.exit_code, 0) << c.args[0];
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
  // Token resolution runs first: its refusal is written, then the version.
  const auto unreadable = home.run({"version", "--token-file", "/nonexistent/token"});
  // The refusal does not change the exit code: version still succeeds, with the complaint on
  // standard error only.
  EXPECT_EQ(unreadable.exit_code, 0);
  EXPECT_EQ(unreadable.out, "corvane-zyle " + VERSION + "\n");
  EXPECT_TRUE(unreadable.err.starts_with("error: --token-file /nonexistent/token could not be read")) << unreadable.err;
}

TEST(CliProgram, ArgumentErrorsExitOneAndHelpExitsZero) {
  ProgramHome home;
  // No arguments counts as an error, so the help goes to standard error with code 1; --help puts
  // the very same text on standard output with code 0.
  const auto bare = home.run({});
  EXPECT_EQ(bare.exit_code, 1);
  EXPECT_EQ(bare.out, "");
  EXPECT_TRUE(bare.err.starts_with("Thin CLI client for the Corvane Zyle local Gateway\n\nUsage: corvane-zyle"));
  const auto help = home.run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out, bare.err);
  // -V belongs to the top level only; after a subcommand it is an unexpected argument.
  const auto meetings = home.run({"meetings", "-V"});
  EXPECT_EQ(meetings.exit_code, 1);
  EXPECT_EQ(meetings.err,
            "error: unexpected argument '-V' found\n\nUsage: corvane-zyle meetings [OPTIONS] <COMMAND>\n\nFor more "
            "information, try '--help'.\n");
}

TEST(CliProgram, TheRetiredTokenOptionIsRefusedBeforeAnythingIsSent) {
  ProgramHome home;
  GatewayStub stub(StubReply::json(200, "{}"));
  const auto run = home.run({"--token", "x", "health", "--server", stub.base_url()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, TOKEN_REFUSAL);
  EXPECT_EQ(run.out, "");
  // Counts connections, not requests, so even a connection opened and dropped without a request
  // would fail the test.
  EXPECT_EQ(stub.connection_count(), 0u);
}

TEST(CliProgram, HealthPrintsTheAnswerInEveryMode) {
  ProgramHome home;
  // The keys are deliberately out of order: events_dropped comes first here, but the expected
  // outputs put deliveries_failed first, both in the text and in the JSON.
  GatewayStub stub(StubReply::json(200, R"({"webhooks":{"events_dropped":0,"deliveries_failed":1},"version":"v","status":"ok"})"));
  const auto human = home.run({"health", "--server", stub.base_url()});
  EXPECT_EQ(human.exit_code, 0) << human.err;
  EXPECT_EQ(human.out, "status: ok\nversion: v\nwebhooks: {\"deliveries_failed\":1,\"events_dropped\":0}\n");
  const auto quiet = home.run({"--quiet", "health", "--server", stub.base_url()});
  // Quiet mode leaves only the line end.
  EXPECT_EQ(quiet.out, "\n");
  const auto json = home.run({"--json", "health", "--server", stub.base_url()});
  EXPECT_EQ(json.out, R"({"status":"ok","version":"v","webhooks":{"deliveries_failed":1,"events_dropped":0}})" "\n");
  const auto requests = stub.requests();
  // ASSERT stops the test here if the count is off, so the indexing below stays in range. The
  // requests stand in the order of the runs.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/health");
  EXPECT_EQ(requests[0].header("x-corvane-client-version"), VERSION);
}

TEST(CliProgram, TheTokenComesFromTheEnvironmentOrTheFilesAndAnUnreadableFileSendsNone) {
  ProgramHome home;
  GatewayStub stub(StubReply::json(200, R"({"status":"ok"})"));
  const std::map<std::string, std::string> server{{"CORVANE_ZYLE_SERVER", stub.base_url()}};
  // insert keeps keys that are already there, so a value in `extra` wins over the shared server
  // entry.
  auto with = [&](std::map<std::string, std::string> extra) {
    extra.insert(server.begin(), server.end());
    return extra;
  };
  // An empty variable still counts as set: a header is sent, with nothing after "Bearer".
  EXPECT_EQ(home.run({"health"}, with({{"CORVANE_ZYLE_TOKEN", ""}})).exit_code, 0);
  // Written after the first run, so only the later runs can find it. Its line end must not reach
  // the header, which is expected as "Bearer abc".
  home.write_file(home.app_folder() / "gateway-token", "abc\n");
  EXPECT_EQ(home.run({"health"}, server).exit_code, 0);
  // Two other tokens are within reach, the variable and the gateway-token file, and neither may
  // stand in for the unreadable one.
  const auto unreadable = home.run({"health", "--token-file", (home.root() / "nope").string()},
                                   with({{"CORVANE_ZYLE_TOKEN", "from-env"}}));
  EXPECT_EQ(unreadable.exit_code, 0);
  EXPECT_EQ(unreadable.err, "error: --token-file " + (home.root() / "nope").string() +
                                " could not be read (missing or empty); refusing to fall back to a different-scoped "
                                "credential - this request will be unauthenticated\n");
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer abc");
  EXPECT_FALSE(requests[2].header("authorization"));
}

TEST(CliProgram, FailuresPrintTheirTextAndExitWithTheirCode) {
  ProgramHome home;
  struct Case {
    StubReply reply;
    std::vector<std::string> extra_args;
    int code;
    std::string err;
  };
  // With an empty body the message has to come from the reason phrase.
  StubReply melted = StubReply::json(500, "");
  melted.reason = "Gateway Melted";
  std::string accents;
  // The error text is cut by characters, not bytes: of 5000 "é", 2000 remain, which is 4000 bytes
  // in UTF-8. The line end in the expected text proves that the cut falls there.
  for (int i = 0; i < 5000; ++i) accents += "é";
  std::string first_2000;
  for (int i = 0; i < 2000; ++i) first_2000 += "é";
  // A server that never answers is a timeout with code 2, while one that stalls in the middle of
  // its body gives an invalid body with code 1. The message " gone " loses its outer spaces, and
  // --json turns the error itself into JSON.
  const std::vector<Case> cases = {
      {StubReply::silent(), {"--timeout", "1"}, 2, "error: request timed out\n"},
      {StubReply::stall(200, "{\"status\":"), {"--timeout", "1"}, 1, "error: invalid response body: "},
      {StubReply::json(404, R"({"error":{"message":" gone "}})"), {}, 1, "error: server returned HTTP 404: gone\n"},
      {StubReply::json(403, accents), {}, 4, "error: access denied (HTTP 403): " + first_2000 + "\n"},
      {melted, {}, 1, "error: server returned HTTP 500: Gateway Melted\n"},
      {melted, {"--json"}, 1, R"({"error":"server returned HTTP 500: Gateway Melted"})" "\n"},
  };
  for (const auto& c : cases) {
    GatewayStub stub(c.reply);
    std::vector<std::string> args{"health", "--server", stub.base_url()};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    const auto run = home.run(args);
    EXPECT_EQ(run.exit_code, c.code) << c.err;
    // Compares the start only, since the invalid body message goes on with details that are not
    // pinned here.
    EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
    EXPECT_EQ(run.out, "");
  }
  const auto closed = home.run({"health", "--server", "http://127.0.0.1:" + std::to_string(closed_port())});
  EXPECT_EQ(closed.exit_code, 3);
  EXPECT_EQ(closed.err, "error: cannot connect to server\n");
}

TEST(CliProgram, TheGuardKeepsTheLocalTokenOffServersNotOnLoopback) {
  ProgramHome home;
  home.write_file(home.app_folder() / "gateway-token", "local-secret");
  GatewayStub stub(StubReply::json(200, R"({"status":"ok"})"));
  // 127.1 is not a dotted quad: the guard does not take it for loopback, whatever a resolver makes of it.
  const std::string shorthand = "http://127.1:" + std::to_string(stub.port());
  const auto refused = home.run({"health", "--server", shorthand});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, guard_text(shorthand));
  // The allowed run below uses the same address and does reach the stub, so zero connections here
  // is the guard's doing and not a failed lookup.
  EXPECT_EQ(stub.connection_count(), 0u);
  const auto json = home.run({"--json", "meetings", "list"}, {{"CORVANE_ZYLE_SERVER", "http://192.168.1.5:8421"}});
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_EQ(json.err, guard_text("http://192.168.1.5:8421"));
  // An explicit credential, even an empty one, is the user's choice to send.
  const auto allowed = home.run({"health", "--server", shorthand}, {{"CORVANE_ZYLE_TOKEN", ""}});
  EXPECT_EQ(allowed.exit_code, 0) << allowed.err;
  // One request over all the runs: the refused ones left nothing at the stub.
  ASSERT_EQ(stub.requests().size(), 1u);
  EXPECT_EQ(stub.requests()[0].header("authorization"), "Bearer");
}

}  // namespace
}  // namespace corvane::cli::testing
