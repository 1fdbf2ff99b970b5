/*
 * Runs the `jobs` commands against a gateway whose answers are scripted by method and target, and
 * checks what is printed, the exit code and the requests that arrived. Each test scripts its
 * answers before the run that needs them, then reads the gateway's log. That log grows over all
 * runs of one gateway, so the expected lists of targets depend on the order of the runs. The
 * import tests follow the steps in turn: the local file check, the scope probe through whoami,
 * then the upload.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "scripted_gateway.h"

namespace corvane::cli::testing {
namespace {

// The whoami answer for a token that may import: without `write` in the list, the command stops
// before the upload.
const std::string WRITER = R"({"token_id":"t1","scopes":["read","write"]})";

TEST(CliJobs, ReadsAndControlVerbs) {
  ScriptedGateway gateway;
  gateway.on("GET /v1/jobs", StubReply::json(200, R"({"jobs":[]})"));
  gateway.on("GET /v1/jobs/j1", StubReply::json(200, R"({"id":"j1","kind":"import","state":"failed","stage":"decode",
      "progress":0.5,"meeting_id":null,"error":"boom","resource_class":"cpu"})"));
  gateway.on("POST /v1/jobs/diarization", StubReply::json(200, R"({"job_id":"j2"})"));
  gateway.on("POST /v1/jobs/j1/retry", StubReply::json(200, R"({"job_id":"j3"})"));
  // Only job j1 refuses to pause. Job X is not scripted, so the same verb succeeds for it below.
  gateway.on("POST /v1/jobs/j1/pause", StubReply::json(409, R"({"error":{"code":"import_not_pausable",
      "message":"imports cannot be paused"}})"));
  // An empty list still prints its header row.
  EXPECT_EQ(gateway.run({"jobs", "list"}).out, "ID  KIND  STATE  STAGE  MEETING_ID\n");
  // The null `meeting_id` gets no line, and neither does `resource_class`, although it has a
  // value.
  EXPECT_EQ(gateway.run({"jobs", "get", "j1"}).out,
            "id: j1\nkind: import\nstate: failed\nstage: decode\nprogress: 0.5\nerror: boom\n");
  EXPECT_EQ(gateway.run({"jobs", "pause", "X"}).out, "job X paused\n");
  EXPECT_EQ(gateway.run({"--json", "jobs", "cancel", "X"}).out, "{}\n");
  EXPECT_EQ(gateway.run({"jobs", "resume", "X"}).out, "job X resumed\n");
  EXPECT_EQ(gateway.run({"jobs", "retry", "j1"}).out, "job_id: j3\n");
  EXPECT_EQ(gateway.run({"jobs", "diarization", "--meeting-id", "m1"}).out, "job_id: j2\n");
  // Zero must stay distinct from a flag that is not given: the bodies checked below are `0` here
  // and `null` for the run before.
  EXPECT_EQ(gateway.run({"jobs", "diarization", "--meeting-id", "m1", "--speaker-count", "0"}).exit_code, 0);
  const auto refused = gateway.run({"jobs", "pause", "j1"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "error: server returned HTTP 409: imports cannot be paused\n");
  EXPECT_EQ(gateway.targets(),
            (std::vector<std::string>{"GET /v1/jobs", "GET /v1/jobs/j1", "POST /v1/jobs/X/pause",
                                      "POST /v1/jobs/X/cancel", "POST /v1/jobs/X/resume", "POST /v1/jobs/j1/retry",
                                      "POST /v1/jobs/diarization", "POST /v1/jobs/diarization",
                                      "POST /v1/jobs/j1/pause"}));
  // The indexes follow the order of the runs: 2 is the pause of X, 6 the diarization without a
  // speaker count, 7 the one with 0.
  const auto requests = gateway.requests();
  EXPECT_EQ(requests[2].body, "{}");
  EXPECT_EQ(requests[6].body, R"({"meeting_id":"m1","speaker_count":null})");
  EXPECT_EQ(requests[7].body, R"({"meeting_id":"m1","speaker_count":0})");
}

TEST(CliJobs, ImportStreamsTheFileUnderItsEncodedName) {
  ScriptedGateway gateway;
  gateway.on("GET /v1/whoami", StubReply::json(200, WRITER));
  // The space becomes %20 and é its two UTF-8 bytes, %C3%A9. The answer is keyed by the encoded
  // target, so another encoding would not get j9.
  gateway.on("POST /v1/jobs/import?filename=my%20%C3%A9.wav&title=T", StubReply::json(200, R"({"job_id":"j9"})"));
  const auto file = gateway.home().root() / "my é.wav";
  // The explicit length 12 keeps the four NUL bytes; without it the string would end after RIFF.
  // The whole body is 12 + 70,000 = 70,012 bytes.
  const std::string bytes = std::string("RIFF\0\0\0\0WAVE", 12) + std::string(70'000, '\x7f');
  gateway.home().write_file(file, bytes);
  const auto run = gateway.run({"jobs", "import", "--file", file.string(), "--title", "T"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "job_id: j9\n");
  const auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/whoami");
  EXPECT_EQ(requests[1].target, "/v1/jobs/import?filename=my%20%C3%A9.wav&title=T");
  // Compared as a bool so that a mismatch does not print both 70 KB bodies.
  EXPECT_TRUE(requests[1].body == bytes);
  EXPECT_EQ(requests[1].header("content-type"), "application/octet-stream");
  EXPECT_EQ(requests[1].header("content-length"), std::to_string(bytes.size()));
  EXPECT_EQ(requests[1].header("authorization"), "Bearer t");
}

TEST(CliJobs, ImportChecksTheFileAndTheScopeBeforeUploading) {
  ScriptedGateway gateway;
  const auto file = gateway.home().root() / "a.wav";
  gateway.home().write_file(file, "RIFF");
  // A path that ends in `..` leaves nothing to send as the `filename` parameter.
  const std::string dots = (gateway.home().root() / "..").string();
  const auto nameless = gateway.run({"jobs", "import", "--file", dots});
  EXPECT_EQ(nameless.exit_code, 1);
  EXPECT_EQ(nameless.err, "error: " + dots + " has no file name to upload\n");
  const auto missing = gateway.run({"jobs", "import", "--file", "/nonexistent/a.wav"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "error: failed to read /nonexistent/a.wav: No such file or directory\n");
  const std::string folder = (gateway.home().root() / "x.wav").string();
  std::filesystem::create_directory(folder);
  EXPECT_EQ(gateway.run({"jobs", "import", "--file", folder}).err,
            "error: failed to read " + folder + ": Is a directory\n");
  // A FIFO that nobody writes to is refused at once, not waited on.
  const std::string fifo = (gateway.home().root() / "f.wav").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto piped = gateway.run({"jobs", "import", "--file", fifo});
  EXPECT_EQ(piped.exit_code, 1);
  EXPECT_EQ(piped.err, "error: failed to read " + fifo + ": not a regular file\n");
  // The four local refusals come before the scope probe, so not even whoami was asked.
  EXPECT_TRUE(gateway.requests().empty());

  gateway.on("GET /v1/whoami", StubReply::json(200, R"({"token_id":"t1","scopes":["read","record"]})"));
  const auto reader = gateway.run({"jobs", "import", "--file", file.string()});
  EXPECT_EQ(reader.exit_code, 4);
  EXPECT_EQ(reader.err, "error: insufficient scope: 'write' required for jobs import (token has: read, record)\n");
  // Scripting the same target again replaces its answer for the next run.
  gateway.on("GET /v1/whoami", StubReply::json(401, R"({"error":{"message":"Unauthorized"}})"));
  const auto denied = gateway.run({"jobs", "import", "--file", file.string()});
  EXPECT_EQ(denied.exit_code, 4);
  EXPECT_EQ(denied.err, "error: access denied (HTTP 401): Unauthorized\n");
  // One probe for each of the two refused runs.
  EXPECT_EQ(gateway.targets(), (std::vector<std::string>{"GET /v1/whoami", "GET /v1/whoami"}));  // nothing uploaded

  gateway.on("GET /v1/whoami", StubReply::json(200, WRITER));
  gateway.on("POST /v1/jobs/import?filename=a.wav",
             StubReply::json(429, R"({"error":{"code":"import_budget_full",
                 "message":"too many or too large imports in progress; retry shortly"}})"));
  // A full import budget is an ordinary server error with exit code 1, unlike the 4 for denied
  // access. With `--json` the error is an object, still on stderr.
  const auto full = gateway.run({"--json", "jobs", "import", "--file", file.string()});
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_EQ(full.err,
            R"({"error":"server returned HTTP 429: too many or too large imports in progress; retry shortly"})" "\n");
}

}  // namespace
}  // namespace corvane::cli::testing
