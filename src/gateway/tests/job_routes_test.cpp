// The job routes over the in-memory router with the real authentication and meeting-scope look-ups and a fake
// host: the refusal table of map_job_err, the scope rule, the control shapes and the retry plan.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "gateway/routes/jobs.h"
#include "gateway/tests/auth_test_support.h"
#include "jobs/retry.h"

namespace corvane::gateway {
namespace {

using testing::GatewayAuthTest;
using util::OrderedJson;

// Checks the job endpoints in two layers: mapped turns one error text into its HTTP answer without
// a router, and the fixture sends requests through the router to a fake host that holds three
// jobs. The fake host notes each control it is handed in controls and replies with control_answer.
// A test therefore sets the answer before a request and reads controls afterwards, which tells a
// refusal made by the route from one that came from the host. The answer stays in place over
// several requests until a test replaces it.
constexpr std::string_view RECORDING_STOPPING =
    "Cannot start audio import while a recording is finishing saving. Wait for the recording to finish, then start "
    "the import.";

// Serves both as the expected row of the table and as the result read back from a response, so the
// two compare field by field.
struct Mapped {
  unsigned status;
  std::string code;
  std::string message;
  bool retryable;
};

// Goes through to_response, so the checks see the status and JSON body a client would get and not
// the inner error value.
Mapped mapped(std::string text) {
  auto response = to_response(map_job_err(std::move(text)));
  auto body = OrderedJson::parse(response.message.body());
  return {response.message.result_int(), body["error"]["code"].get<std::string>(),
          body["error"]["message"].get<std::string>(), body["error"]["retryable"].get<bool>()};
}

TEST(MapJobErr, EveryKnownRefusalHasItsAnswerAndEverythingElseIsInternal) {
  const std::string stopping(RECORDING_STOPPING);
  // Pins the length because the table cuts this text by position. Its first 56 characters end with
  // the word "finishing"; if the wording shifts, the cut cases below no longer test the boundary
  // they are meant for.
  ASSERT_EQ(stopping.size(), 121u);
  ASSERT_EQ(jobs::RETRY_DATA_UNAVAILABLE.size(), 85u);
  struct Case {
    std::string text;
    Mapped want;  // message empty: the text itself
  };
  // The rows also fix how strictly a text is matched. The stopping text is recognised by its first
  // 56 characters, while 55 fall through to internal. "Job not found" must match exactly: a
  // trailing space or a small j gives 500. An unrecognised text is not passed on to the client,
  // which reads "internal error" instead.
  const Case cases[] = {
      {"Job not found", {404, "not_found", "Not found", false}},
      {"invalid meetingId", {400, "bad_request", "", false}},
      {"A diarization is already running for this meeting. Cancel it first.", {409, "conflict", "", true}},
      {stopping, {409, "recording_stopping", "", true}},
      {stopping.substr(0, 56), {409, "recording_stopping", "", true}},
      {stopping.substr(0, 55), {500, "internal", "internal error", true}},
      {"Recording folder missing for this meeting", {422, "invalid_request", "", false}},
      {"Only failed or cancelled jobs can be retried.", {409, "not_terminal", "", false}},
      {"Couldn't load this meeting's recording. Please try again.", {503, "service_unavailable", "", true}},
      {"A recording is in progress. Stop the recording first, then retry.", {409, "recording_active", "", false}},
      {"Built-in summary is generating. Wait for it to finish, then retry.", {409, "summary_generating", "", false}},
      {std::string(jobs::RETRY_DATA_UNAVAILABLE), {409, "not_retryable", "", false}},
      {"Another background job is currently running or paused. Finish or cancel it before retrying.",
       {409, "engine_busy", "", false}},
      {"Job not found ", {500, "internal", "internal error", true}},
      {"job not found", {500, "internal", "internal error", true}},
      {"Cannot resume while a recording is starting, active, or stopping. Wait for the recording to finish saving, "
       "then resume.",
       {500, "internal", "internal error", true}},
  };
  for (const auto& c : cases) {
    const Mapped got = mapped(c.text);
    EXPECT_EQ(got.status, c.want.status) << c.text;
    EXPECT_EQ(got.code, c.want.code) << c.text;
    // For "invalid meetingId" the expected message is empty, so the answer must repeat the text;
    // for "Job not found" it must read "Not found".
    EXPECT_EQ(got.message, c.want.message.empty() ? c.text : c.want.message) << c.text;
    EXPECT_EQ(got.retryable, c.want.retryable) << c.text;
  }
}

class JobRoutesTest : public GatewayAuthTest {
 protected:
  // The order of the jobs matters to the tests: host().jobs[0] is the import i1, the one job
  // without a meeting, and later tests change its state and manifest through that index.
  void SetUp() override {
    GatewayAuthTest::SetUp();
    build();
    token_ = provision({"read", "write"}).token.raw;
    host().jobs = {job("i1", jobs::JobKind::Import, std::nullopt), job("d1", jobs::JobKind::Diarization, "m1"),
                   job("d2", jobs::JobKind::Diarization, "m2")};
  }
  // Returns the fake the routes work with, so a changed job or answer takes effect at the next
  // request.
  testing::FakeHost& host() { return *deps_->fake_host; }

  // Each job starts as Failed, one of the two states that the refusal "Only failed or cancelled
  // jobs can be retried." lets through.
  static jobs::JobSnapshot job(std::string id, jobs::JobKind kind, std::optional<std::string> meeting) {
    jobs::JobSnapshot s;
    s.id = std::move(id);
    s.kind = kind;
    s.meeting_id = std::move(meeting);
    s.state = jobs::JobState::Failed;
    return s;
  }
  // A token of a consumer that may see only the meetings of `mode`.
  std::string scoped(const std::string& mode) {
    // Provisions a consumer of its own and then narrows it, so token_ keeps its unrestricted view.
    // The update comes second because it needs the consumer id that provisioning returns.
    auto credential = provision({"read", "write"});
    exec("UPDATE gateway_consumers SET meeting_scope_mode = ? WHERE id = ?", {mode, credential.consumer_id});
    return credential.token.raw;
  }
  // Without a token argument the request carries token_, so this helper cannot send a request that
  // lacks a credential.
  GatewayResponse post(const std::string& target, const std::string& token = "") {
    return call(http::verb::post, target, token.empty() ? token_ : token);
  }
  // Keeps the order of the response, so callers compare order as well as content. The status check
  // is an EXPECT because a fatal assertion cannot be used in a function that returns a value.
  std::vector<std::string> listed_ids(const std::string& token) {
    auto response = call(http::verb::get, "/v1/jobs", token);
    EXPECT_EQ(response.message.result(), http::status::ok) << response.message.body();
    std::vector<std::string> ids;
    const auto body = OrderedJson::parse(response.message.body());
    for (const auto& j : body["jobs"]) ids.push_back(j["id"].get<std::string>());
    return ids;
  }

  std::string token_;
};

TEST_F(JobRoutesTest, ARestrictedScopeSeesOnlyJobsOfItsMeetingsAndNeverOnesWithoutAMeeting) {
  EXPECT_EQ(listed_ids(token_), (std::vector<std::string>{"i1", "d1", "d2"}));
  const std::string m1 = scoped("m1");
  EXPECT_EQ(listed_ids(m1), (std::vector<std::string>{"d1"}));
  // A scope of a lone comma names no meeting, so the list is empty; it is not taken as "no
  // restriction".
  EXPECT_TRUE(listed_ids(scoped(",")).empty());

  EXPECT_EQ(call(http::verb::get, "/v1/jobs/d1", m1).message.result(), http::status::ok);
  EXPECT_EQ(call(http::verb::get, "/v1/jobs/i1", token_).message.result(), http::status::ok);
  for (const std::string id : {"i1", "d2"}) {
    // A job outside the scope gets the same 404 as an id that does not exist, so the answer does
    // not reveal that the job is there.
    EXPECT_EQ(call(http::verb::get, "/v1/jobs/" + id, m1).message.result(), http::status::not_found) << id;
    for (const std::string action : {"cancel", "pause", "resume", "retry"}) {
      auto response = post("/v1/jobs/" + id + "/" + action, m1);
      EXPECT_EQ(response.message.result(), http::status::not_found) << id << " " << action;
      EXPECT_EQ(error_message(response), "Not found");
    }
  }
  // Two hidden jobs with four actions each make eight refused controls, and none of them may reach
  // the host.
  EXPECT_TRUE(host().controls.empty());
}

TEST_F(JobRoutesTest, ControlsOfAnUnknownIdAre404WithoutTheHostButARetryAsksIt) {
  for (const std::string action : {"cancel", "pause", "resume"}) {
    EXPECT_EQ(post("/v1/jobs/nope/" + action).message.result(), http::status::not_found) << action;
  }
  EXPECT_TRUE(host().controls.empty());
  // For a retry the 404 comes from the host: its "Job not found" passes through map_job_err. For
  // the other three actions the route itself has already answered.
  host().control_answer = std::unexpected(map_job_err("Job not found"));
  auto retried = post("/v1/jobs/nope/retry");
  EXPECT_EQ(retried.message.result(), http::status::not_found);
  ASSERT_EQ(host().controls.size(), 1u);
  EXPECT_EQ(host().controls[0].first, "nope");
  // With no job to look at, the plan is a plain Retry and not the diarization form that a known
  // diarization job gets.
  EXPECT_EQ(host().controls[0].second.kind, JobControlAction::Kind::Retry);
}

TEST_F(JobRoutesTest, ImportsCannotBePausedOrResumedButCancelAnswersAnEmptyBody) {
  // The refusal must not depend on the state, so the same import is tried as running, paused and
  // failed.
  for (auto state : {jobs::JobState::Running, jobs::JobState::Paused, jobs::JobState::Failed}) {
    host().jobs[0].state = state;
    for (const std::string action : {"pause", "resume"}) {
      auto response = post("/v1/jobs/i1/" + action);
      EXPECT_EQ(response.message.result(), http::status::conflict) << action;
      EXPECT_EQ(error_code(response), "import_not_pausable");
      // The action is completed with a "d", so "pause" gives "imports cannot be paused via the
      // API" and "resume" gives "resumed".
      EXPECT_EQ(error_message(response), "imports cannot be " + action +
                                             "d via the API; cancel the import and re-submit it instead");
    }
  }
  EXPECT_TRUE(host().controls.empty());
  // A success that carries no job id. The answer is then 200 with neither a body nor a content
  // type, whereas a retry with an id answers JSON.
  host().control_answer = std::optional<std::string>();
  for (const std::string target : {"/v1/jobs/i1/cancel", "/v1/jobs/d1/pause", "/v1/jobs/d1/resume"}) {
    auto response = post(target);
    EXPECT_EQ(response.message.result(), http::status::ok) << target;
    EXPECT_TRUE(response.message.body().empty());
    EXPECT_EQ(response.message.find(http::field::content_type), response.message.end());
  }
  // Only the three accepted controls are here; the six refusals above, three states with two
  // actions each, left no entry.
  ASSERT_EQ(host().controls.size(), 3u);
  EXPECT_EQ(host().controls[0].second.kind, JobControlAction::Kind::Cancel);
  EXPECT_EQ(host().controls[1].second.kind, JobControlAction::Kind::Pause);
  EXPECT_EQ(host().controls[2].second.kind, JobControlAction::Kind::Resume);
}

TEST_F(JobRoutesTest, RetryPlansADiarizationOfTheMeetingAndRefusesAnImportWhoseUploadIsGone) {
  host().control_answer = std::optional<std::string>("d9");
  auto retried = post("/v1/jobs/d1/retry");
  ASSERT_EQ(retried.message.result(), http::status::ok) << retried.message.body();
  EXPECT_EQ(retried.message.body(), R"({"job_id":"d9"})");
  ASSERT_EQ(host().controls.size(), 1u);
  // Retrying a diarization job is turned into a request for its meeting, so the host receives m1
  // along with the job id.
  EXPECT_EQ(host().controls[0].second.kind, JobControlAction::Kind::RetryDiarization);
  EXPECT_EQ(host().controls[0].second.meeting_id, "m1");

  // The job is in scope and the retry is planned, so this refusal is the host's own, and the route
  // must pass on its code.
  host().control_answer = std::unexpected(map_job_err(std::string(jobs::ANOTHER_JOB_LIVE)));
  auto busy = post("/v1/jobs/d2/retry");
  EXPECT_EQ(busy.message.result(), http::status::conflict);
  EXPECT_EQ(error_code(busy), "engine_busy");

  const auto upload = tmp_.path() / "upload.wav";
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file exists before the request is sent.
  std::ofstream(upload) << "RIFF";
  // The manifest names the uploaded file; the route looks for that path on disk before it lets an
  // import be retried.
  host().jobs[0].retry_manifest = jobs::ImportManifest{upload.string(), "Clip", {}, {}, {}};
  host().control_answer = std::optional<std::string>("i2");
  EXPECT_EQ(post("/v1/jobs/i1/retry").message.body(), R"({"job_id":"i2"})");
  EXPECT_EQ(host().controls.back().second.kind, JobControlAction::Kind::Retry);

  std::filesystem::remove(upload);
  // The host would still answer "i2" here. The conflict and the unchanged number of calls
  // therefore show that the route refused before asking it.
  const auto calls = host().controls.size();
  auto gone = post("/v1/jobs/i1/retry");
  EXPECT_EQ(gone.message.result(), http::status::conflict);
  EXPECT_EQ(error_code(gone), "source_gone");
  EXPECT_EQ(error_message(gone),
            "the uploaded audio for this import is no longer available; re-upload it to POST /v1/jobs/import to run "
            "it again");
  EXPECT_EQ(host().controls.size(), calls);

  // Two things change together: without a manifest there is no upload path to look for, and the
  // host reports success without an id. The result must be 500, neither source_gone nor the empty
  // 200 that a cancel gets.
  host().control_answer = std::optional<std::string>();
  host().jobs[0].retry_manifest.reset();
  EXPECT_EQ(post("/v1/jobs/i1/retry").message.result(), http::status::internal_server_error);
}

TEST_F(JobRoutesTest, ASubmittedDiarizationInScopeAnswersItsIdAndIsCounted) {
  host().diarization_answer = std::string("d7");
  // Builds the request by hand because post carries no body; the content type, the bearer token
  // and a loopback peer have to be filled in here.
  auto submit = [&](const std::string& body, const std::string& token) {
    GatewayRequest request = make_request(http::verb::post, "/v1/jobs/diarization", body,
                                          {{"content-type", "application/json"}, {"authorization", "Bearer " + token}});
    request.peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 50000);
    return send(std::move(request));
  };
  auto done = submit(R"({"meeting_id":"m1","speaker_count":3})", token_);
  ASSERT_EQ(done.message.result(), http::status::ok) << done.message.body();
  EXPECT_EQ(done.message.body(), R"({"job_id":"d7"})");
  ASSERT_EQ(host().diarizations.size(), 1u);
  // The speaker count reaches the host as the number 3, next to the meeting id.
  EXPECT_EQ(host().diarizations[0], (std::pair<std::string, std::optional<std::uint64_t>>{"m1", 3}));
  EXPECT_EQ(host().tracked_as("agent_job_created"),
            (std::vector<std::map<std::string, std::string>>{{{"origin", "agent"}, {"kind", "diarization"}}}));

  // m1 lies outside a scope of m2, so the request ends in 404 before the host is asked.
  EXPECT_EQ(submit(R"({"meeting_id":"m1"})", scoped("m2")).message.result(), http::status::not_found);
  host().diarization_answer = std::unexpected(map_job_err(std::string(jobs::DIARIZATION_CONFLICT)));
  auto conflict = submit(R"({"meeting_id":"m1"})", token_);
  EXPECT_EQ(conflict.message.result(), http::status::conflict);
  // The host saw the accepted submission and the conflicting one, but not the one out of scope,
  // which makes two.
  EXPECT_EQ(host().diarizations.size(), 2u);
  // Only a job that was really created is counted, so the conflict adds no event.
  EXPECT_EQ(host().tracked_as("agent_job_created").size(), 1u);
}

}  // namespace
}  // namespace corvane::gateway
