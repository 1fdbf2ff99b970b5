#include <curl/curl.h>
#include <gtest/gtest.h>

#include "client/client.h"
#include "gateway_stub.h"
#include "program_support.h"
#include "support/files.h"
#include "support/text.h"

namespace corvane::cli::client {
namespace {

using testing::GatewayStub;
using testing::StubReply;
using namespace std::chrono_literals;

class CliClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

TEST_F(CliClient, SendsTheVersionHeaderAndTheBearerTokenWhenGiven) {
  GatewayStub stub(StubReply::json(200, "{}"));
  for (const Token& token : {Token{}, Token{""}, Token{"abc"}}) ASSERT_TRUE(get_json(stub.base_url() + "/x", token, 2s));
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("x-corvane-client-version"), CORVANE_CLI_VERSION);
    EXPECT_EQ(r.target, "/x");
  }
  EXPECT_FALSE(requests[0].header("authorization"));
  EXPECT_EQ(requests[1].header("authorization"), "Bearer");
  EXPECT_EQ(requests[2].header("authorization"), "Bearer abc");
  EXPECT_EQ(stub.connection_count(), 3u);  // nothing reused between calls
}

TEST_F(CliClient, WriteCallsSendTheirBodiesAndReadBlankAnswersAsNull) {
  GatewayStub stub([](const testing::StubRequest& r) {
    return StubReply::json(200, r.method == "POST" ? " \n" : R"({"ok":true})");
  });
  auto posted = post_json(stub.base_url() + "/p", {}, Json{{"z", 1}, {"a", "é"}}, 2s);
  ASSERT_TRUE(posted);
  EXPECT_TRUE(posted->is_null());
  auto put = put_json(stub.base_url() + "/p", {}, Json::object(), 2s);
  ASSERT_TRUE(put);
  EXPECT_EQ((*put)["ok"], true);
  ASSERT_TRUE(patch_json(stub.base_url() + "/p", {}, Json::object(), 2s));
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "{\"a\":\"é\",\"z\":1}");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[2].method, "PATCH");
}

TEST_F(CliClient, UploadsStreamTheFileWithItsSizeAndEndOnAFileThatShrank) {
  testing::ProgramHome home;
  const auto path = home.root() / "meeting.wav";
  std::string bytes;
  for (int i = 0; i < 300'000; ++i) bytes += static_cast<char>(i * 7 % 256);  // several read pieces, NULs included
  home.write_file(path, bytes);
  GatewayStub stub(StubReply::json(200, R"({"job_id":"j1"})"));
  auto file = support::InputFile::open(path);
  ASSERT_TRUE(file) << file.error();
  auto answer = post_binary(stub.base_url() + "/v1/jobs/import", Token{"t"}, *file, 5s);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ((*answer)["job_id"], "j1");
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_TRUE(request.body == bytes);
  EXPECT_EQ(request.header("content-length"), std::to_string(bytes.size()));
  EXPECT_EQ(request.header("content-type"), "application/octet-stream");
  EXPECT_FALSE(request.header("transfer-encoding"));
  EXPECT_FALSE(request.header("expect"));

  // Content-Length promised the size at opening; a file cut shorter since must not leave the gateway waiting.
  auto shrinking = support::InputFile::open(path);
  ASSERT_TRUE(shrinking);
  std::filesystem::resize_file(path, 1000);
  auto cut = post_binary(stub.base_url() + "/v1/jobs/import", Token{"t"}, *shrinking, 5s);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ClientError::Kind::Other);
  EXPECT_EQ(cut.error().text(), "failed to read " + path.string() + ": the file shrank while it was being uploaded");
  EXPECT_EQ(stub.requests().size(), 1u);  // the gateway never saw a whole request

  auto folder = support::InputFile::open(home.root());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory");
}

TEST_F(CliClient, ErrorStatusesCarryTheGatewaysMessageTheBodyOrTheReason) {
  struct Case {
    StubReply reply;
    ClientError::Kind kind;
    std::string message;
  };
  std::string accents;
  for (int i = 0; i < 5000; ++i) accents += "é";
  std::string first_2000;
  for (int i = 0; i < 2000; ++i) first_2000 += "é";
  StubReply melted = StubReply::json(500, "");
  melted.reason = "Gateway Melted";
  const std::vector<Case> cases = {
      {StubReply::json(404, R"({"error":{"code":"not_found","message":" gone "}})"), ClientError::Kind::Http, "gone"},
      {StubReply::json(403, "  " + accents + "\n"), ClientError::Kind::AccessDenied, first_2000},
      {melted, ClientError::Kind::Http, "Gateway Melted"},
      {StubReply::json(409, R"({"error":{"message":5}})"), ClientError::Kind::Http, R"({"error":{"message":5}})"},
      {StubReply::json(401, R"({"error":{"message":"  "}})"), ClientError::Kind::AccessDenied,
       R"({"error":{"message":"  "}})"},
  };
  for (const auto& c : cases) {
    GatewayStub stub(c.reply);
    auto answer = get_json(stub.base_url() + "/x", {}, 2s);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, c.kind) << c.reply.status;
    EXPECT_EQ(answer.error().status, c.reply.status);
    EXPECT_EQ(answer.error().message, c.message);
  }
  GatewayStub gone(cases[0].reply);
  auto answer = delete_request(gone.base_url() + "/x", {}, 2s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "server returned HTTP 404: gone");
  EXPECT_EQ(answer.error().exit_code(), 1);
}

TEST_F(CliClient, TransportFailuresAreClassifiedByWhenTheyHappen) {
  auto refused = get_json("http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/health", {}, 2s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClientError::Kind::Connect);
  EXPECT_EQ(refused.error().text(), "cannot connect to server");

  GatewayStub silent(StubReply::silent());
  auto timed_out = get_json(silent.base_url() + "/health", {}, 300ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, ClientError::Kind::Timeout);
  EXPECT_EQ(timed_out.error().exit_code(), 2);

  // The deadline passes while a success body is read: not a timeout, an unreadable answer.
  GatewayStub stalling(StubReply::stall(200, R"({"a":)"));
  auto stalled = get_json(stalling.base_url() + "/health", {}, 300ms);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, ClientError::Kind::Other);
  EXPECT_TRUE(stalled.error().message.starts_with("invalid response body: ")) << stalled.error().message;
  // A DELETE does not read the body at all.
  EXPECT_TRUE(delete_request(stalling.base_url() + "/w", {}, 2s));
  // After an error status an unreadable body counts as empty.
  StubReply broken = StubReply::stall(503, "partial");
  broken.reason = "Busy";
  GatewayStub failing(broken);
  auto busy = get_json(failing.base_url() + "/x", {}, 300ms);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "server returned HTTP 503: Busy");

  auto scheme = get_json("ftp://127.0.0.1/x", {}, 1s);
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().kind, ClientError::Kind::Other);
}

TEST_F(CliClient, SuccessBodiesMustBeWholeTextOrJsonWithinTheirLimits) {
  GatewayStub empty(StubReply::json(200, ""));
  auto no_json = get_json(empty.base_url() + "/x", {}, 2s);
  ASSERT_FALSE(no_json);
  EXPECT_TRUE(no_json.error().text().starts_with("invalid response body: ")) << no_json.error().text();
  auto text = get_text(empty.base_url() + "/x", {}, 2s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "");

  GatewayStub bytes(StubReply::json(200, "\xff\xfe"));
  EXPECT_FALSE(get_text(bytes.base_url() + "/x", {}, 2s));
  EXPECT_FALSE(post_json(bytes.base_url() + "/x", {}, Json::object(), 2s));

  // A JSON string one byte over 64 MiB.
  GatewayStub huge(StubReply::json(200, "\"" + std::string(64u * 1024u * 1024u - 1, 'a') + "\""));
  auto too_big = get_json(huge.base_url() + "/x", {}, 20s);
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().message.starts_with("invalid response body: ")) << too_big.error().message;
  GatewayStub big_text(StubReply::json(200, std::string(10'485'761, 'a')));
  auto long_text = get_text(big_text.base_url() + "/x", {}, 20s);
  ASSERT_FALSE(long_text);
  EXPECT_TRUE(long_text.error().message.starts_with("invalid response body: "));
}

TEST_F(CliClient, ATokenWithALineBreakIsNeverSent) {
  GatewayStub stub(StubReply::json(200, "{}"));
  auto answer = get_json(stub.base_url() + "/x", Token{"abc\r\nX-Injected: 1"}, 2s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ClientError::Kind::Other);
  EXPECT_EQ(stub.connection_count(), 0u);
}

TEST(CliClientTimeout, WholeSecondsSaturate) {
  EXPECT_EQ(timeout_seconds(0), 0ms);
  EXPECT_EQ(timeout_seconds(7), 7000ms);
  EXPECT_EQ(timeout_seconds(UINT64_MAX), std::chrono::milliseconds::max());
  EXPECT_EQ(timeout_seconds(static_cast<std::uint64_t>(INT64_MAX) / 1000 + 1), std::chrono::milliseconds::max());
}

}  // namespace
}  // namespace corvane::cli::client
