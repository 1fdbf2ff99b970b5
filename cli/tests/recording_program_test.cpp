/*
 * Covers the recording commands and the waiting commands against a gateway whose answers are set
 * per method and target. A test scripts an answer, runs the client and compares its output and
 * exit code; the bodies it sent are checked at the end, in the order of the runs. Waiting commands
 * receive an event stream and turn its one event into text and an exit code. Scripting the same
 * target again replaces the earlier answer, so the order of `on` and `run` matters.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "scripted_gateway.h"

namespace corvane::cli::testing {
namespace {

// Expected when nothing listens at the server's address. It holds a line break, which matters for
// the JSON form.
const std::string OFF_HINT =
    "the local API is not listening\nturn the API on - and allow this app - in Corvane > Settings > Apps & scripts";

TEST(CliRecording, ControlVerbsSendTheirBodiesAndSayWhatHappened) {
  ScriptedGateway gateway;
  gateway.on("POST /v1/recording/start", StubReply::json(200, R"({"state":"starting","active_meeting_id":null})"));
  const auto started = gateway.run({"recording", "start"});
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_EQ(started.out, "recording started\n");
  EXPECT_EQ(gateway.run({"recording", "start", "--meeting-name", "Weekly é", "--mic", "USB"}).exit_code, 0);
  EXPECT_EQ(gateway.run({"--json", "recording", "start"}).out, R"({"active_meeting_id":null,"state":"starting"})" "\n");

  // The state in the answer picks the wording: "idle" means there was nothing to stop, while
  // "stopping" and an empty body both read as a stop under way.
  gateway.on("POST /v1/recording/stop", StubReply::json(200, R"({"state":"idle"})"));
  EXPECT_EQ(gateway.run({"recording", "stop"}).out, "nothing was recording\n");
  gateway.on("POST /v1/recording/stop", StubReply::json(200, R"({"state":"stopping"})"));
  EXPECT_EQ(gateway.run({"recording", "stop"}).out, "stopping recording\n");
  gateway.on("POST /v1/recording/stop", StubReply::json(200, ""));
  EXPECT_EQ(gateway.run({"recording", "stop"}).out, "stopping recording\n");
  // Pause and resume are not scripted, so they get the default 200 with "{}", which is enough for
  // success.
  EXPECT_EQ(gateway.run({"recording", "pause"}).out, "recording paused\n");
  EXPECT_EQ(gateway.run({"--quiet", "recording", "resume"}).out, "");

  const auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 8u);
  // Options that were not given are sent as null, not left out.
  EXPECT_EQ(requests[0].body, R"({"meeting_name":null,"mic_device_name":null,"system_device_name":null})");
  EXPECT_EQ(requests[1].body, R"({"meeting_name":"Weekly é","mic_device_name":"USB","system_device_name":null})");
  // Requests 0 to 2 are the starts; 3 to 5 are the stops, 6 the pause and 7 the resume, all with
  // an empty object as body.
  for (std::size_t i = 3; i < requests.size(); ++i) EXPECT_EQ(requests[i].body, "{}") << requests[i].target;
  EXPECT_EQ(requests[7].target, "/v1/recording/resume");
}

TEST(CliRecording, StatusShowsTheStateAndOnlyTheTextsThatAreSet) {
  ScriptedGateway gateway;
  gateway.on("GET /v1/recording",
             StubReply::json(200, R"({"state":"recording","active_meeting_id":"m1","last_error":null})"));
  EXPECT_EQ(gateway.run({"recording", "status"}).out, "state: recording\nactive_meeting_id: m1\n");
  // Without a state the label is still printed, with nothing after it, whereas the other two lines
  // vanish when their value is null or absent.
  gateway.on("GET /v1/recording", StubReply::json(200, R"({"last_error":"no microphone"})"));
  EXPECT_EQ(gateway.run({"recording", "status"}).out, "state: \nlast_error: no microphone\n");

  gateway.on("POST /v1/recording/start",
             StubReply::json(409, R"({"error":{"code":"conflict","message":"a recording is already running"}})"));
  const auto refused = gateway.run({"recording", "start"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "error: server returned HTTP 409: a recording is already running\n");
}

TEST(CliRecording, WaitsTurnTheirOneEventIntoOutputAndExitCode) {
  struct Case {
    std::string body;
    std::vector<std::string> flags;
    std::string out;
    int exit_code;
  };
  const std::string started = "event: recording.started\ndata: {\"meeting_id\":\"m1\"}\n\n";
  // Two data lines in one event are joined by a line break. The result, {"a":1} then {"b":2}, is
  // not one JSON value, so --json reports the data as null while the plain output shows both
  // lines.
  const std::string two = "event: job.completed\ndata: {\"a\":1}\ndata: {\"b\":2}\n\n";
  // The leading ":" is a comment in the stream and must be passed over. Also accepted are CRLF
  // line ends, "data:" without a space, and a stream that ends before the blank line that closes
  // an event. A job.failed event gives 0 here, because this command waits on the recording, not on
  // a job.
  const std::vector<Case> cases = {
      {":\n\nevent: timeout\ndata: {}\n\n", {}, "timeout\n", 2},
      {":\n\nevent: timeout\ndata: {}\n\n", {"--quiet"}, "", 2},
      {started, {}, "recording.started\n{\"meeting_id\":\"m1\"}\n", 0},
      {started, {"--json"}, R"({"data":{"meeting_id":"m1"},"event":"recording.started"})" "\n", 0},
      {"event: access_ended\ndata: {\"reason\":\"gateway_disabled\"}\n\n", {}, "access_ended\n{\"reason\":\"gateway_disabled\"}\n", 4},
      {"event: job.failed\ndata: {\"error\":\"boom\"}\n\n", {}, "job.failed\n{\"error\":\"boom\"}\n", 0},
      {two, {}, "job.completed\n{\"a\":1}\n{\"b\":2}\n", 0},
      {two, {"--json"}, R"({"data":null,"event":"job.completed"})" "\n", 0},
      {"event: recording.started\r\ndata:{\"meeting_id\":\"m1\"}\r\n\r\n", {}, "recording.started\n{\"meeting_id\":\"m1\"}\n", 0},
      {"event: job.completed", {}, "job.completed\n", 0},
      {"event: job.completed", {"--json"}, R"({"data":null,"event":"job.completed"})" "\n", 0},
  };
  for (const auto& c : cases) {
    ScriptedGateway gateway;
    // The timeout of 300 is the client's default, as no option sets it. A different target would
    // miss this script and get "{}", so the match also checks the query.
    gateway.on("GET /v1/recording/wait?until=started&timeout=300", StubReply::events(c.body));
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"recording", "wait", "--until", "started"});
    const auto run = gateway.run(args);
    EXPECT_EQ(run.out, c.out) << c.body;
    EXPECT_EQ(run.exit_code, c.exit_code) << c.body;
    EXPECT_EQ(run.err, "") << c.body;
  }
}

// A script chaining on `jobs wait` goes on only after the job succeeded.
TEST(CliRecording, JobsWaitFailsWithTheJob) {
  struct Case {
    std::string event;
    int exit_code;
  };
  // The same job.failed that gives 0 in the recording wait gives 1 here; timeout and access_ended
  // keep their codes 2 and 4.
  for (const auto& c : std::vector<Case>{{"job.completed", 0}, {"job.failed", 1}, {"job.cancelled", 0},
                                         {"timeout", 2}, {"access_ended", 4}}) {
    ScriptedGateway gateway;
    gateway.on("GET /v1/jobs/j1/wait?timeout=300", StubReply::events("event: " + c.event + "\ndata: {}\n\n"));
    const auto run = gateway.run({"jobs", "wait", "j1"});
    EXPECT_EQ(run.exit_code, c.exit_code) << c.event;
    EXPECT_EQ(run.out, c.event + "\n");
    EXPECT_EQ(run.err, "") << c.event;
  }
}

TEST(CliRecording, WaitsWithoutAnEventOrAGatewayFail) {
  ScriptedGateway gateway;
  // Data without an event name does not count as an event, so the stream ends with nothing to
  // report.
  gateway.on("GET /v1/jobs/j1/wait?timeout=300", StubReply::events("data: {}\n\ndata: x\n"));
  // The summary wait sends its default in milliseconds, under another parameter name than the job
  // wait.
  gateway.on("GET /v1/meetings/m1/summary/operations/op/wait?timeout_ms=60000",
             StubReply::json(404, R"({"error":{"code":"not_found","message":"Not found"}})"));
  const auto eventless = gateway.run({"jobs", "wait", "j1"});
  EXPECT_EQ(eventless.exit_code, 1);
  EXPECT_EQ(eventless.out, "");
  EXPECT_EQ(eventless.err, "error: the wait ended without an event\n");
  const auto missing = gateway.run({"summary", "wait", "m1", "op"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "error: server returned HTTP 404: Not found\n");

  // A plain home is used because the scripted gateway would put its own listening server in front
  // of the arguments.
  ProgramHome home;
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
  // The code is 3, as for any refused connection in these tests, but the waits print the hint
  // where health says "cannot connect to server".
  const auto off = home.run({"--server", closed, "recording", "wait", "--until", "stopped"});
  EXPECT_EQ(off.exit_code, 3);
  EXPECT_EQ(off.err, "error: " + OFF_HINT + "\n");
  const auto off_json = home.run({"--json", "--server", closed, "jobs", "wait", "j1"});
  EXPECT_EQ(off_json.exit_code, 3);
  // dump escapes the hint's line break, so the JSON error stays on one line.
  EXPECT_EQ(off_json.err, nlohmann::json({{"error", OFF_HINT}}).dump() + "\n");
}

}  // namespace
}  // namespace corvane::cli::testing
