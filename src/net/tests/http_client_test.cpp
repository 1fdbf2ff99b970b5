/*
 * Exercises the HTTP client, the streamed download and the provider helpers against servers on the
 * loopback interface. One test reads a raw socket to see the request's own bytes; the other
 * exchanges go to an HttpStub, whose handler picks the answer and whose recorded requests are
 * checked afterwards. The exit cancellation and the provider table are process-wide, so the tests
 * that change them put them back at their end. Where a cancel is tested, a second thread first
 * waits for a sign that the exchange is under way, since a cancel set too early would take a
 * different path.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/http_download.h"
#include "net/provider_utils.h"
#include "util/exit_cancel.h"
#include "util/testing/http_stub.h"
#include "util/testing/temp_dir.h"

namespace corvane::net {
namespace {

// Fixed numbers rather than a comparison of two calls: a change of the algorithm, its keys or the
// trailing byte would still give equal hashes for equal keys, but would no longer match values
// computed by an earlier launch.
TEST(ProviderUtilsTest, ApiKeyHashIsStable) {
  EXPECT_EQ(hash_api_key(""), 3476900567878811119ull);
  EXPECT_EQ(hash_api_key("sk-test"), 15100176883801665286ull);
  EXPECT_EQ(hash_api_key("sk-proj-abcdefghijklmnopqrstuvwxyz0123456789"), 16840810516211580686ull);
}

// The rows follow the order of the lookup: error.message, then error as a text, then the top-level
// message. {"error":7} is neither object nor text and has no message beside it, and ["error"] is
// valid JSON but not an object, so both end at the bare status.
TEST(ProviderUtilsTest, ApiErrorMessageFromTheBody) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"error":{"message":"Rate limit reached","type":"x"}})", "API error (429): Rate limit reached"},
      {R"({"error":"quota exceeded"})", "API error (429): quota exceeded"},
      {R"({"message":"slow down"})", "API error (429): slow down"},
      {R"({"error":{"code":5},"message":"top"})", "API error (429): top"},
      {R"({"error":7})", "API returned status 429"},
      {"", "API returned status 429"},
      {"<html>busy</html>", "API returned status 429"},
      {R"(["error"])", "API returned status 429"}};
  for (const auto& [body, expected] : cases) EXPECT_EQ(extract_api_error_message(429, body), expected) << body;
}

TEST(HttpClientTest, SharedHttpClientFetchesFromALoopbackServer) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // The port stays zero, which lets the system choose a free one; getsockname below writes the
  // chosen port back into addr for the URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before the server thread does, so a connection made before accept runs waits
  // in the queue instead of being refused.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string request;
  std::thread server([&] {
    int conn = ::accept(listener, nullptr, nullptr);
    char buf[4096];
    // A read may return just a piece of the head, so pieces are collected until the blank line
    // that ends it. A GET without a body has nothing after that line. A closed or failed
    // connection ends the loop as well.
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    std::string body = R"({"error":{"message":"bad key"}})";
    std::string reply = "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    ::write(conn, reply.data(), reply.size());
    ::close(conn);
  });
  auto client = llm_http_client();
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ(client->get(), llm_http_client()->get());  // one client per process
  // The port in addr is in network byte order, so ntohs turns it back before it goes into the URL.
  auto response = (*client)->get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1/models",
                                 {HttpHeader{"Authorization", "Bearer sk-test", true}});
  // The server thread fills request without a lock, so it must have ended before the checks below
  // read that string.
  server.join();
  ::close(listener);
  ASSERT_TRUE(response) << response.error().message;
  // An HTTP error status is still a response: the exchange succeeded, and the caller makes the
  // error text from status and body.
  EXPECT_EQ(response->status, 401);
  EXPECT_EQ(extract_api_error_message(static_cast<std::uint16_t>(response->status), response->body),
            "API error (401): bad key");
  EXPECT_NE(request.find("GET /v1/models HTTP/1.1"), std::string::npos);
  EXPECT_NE(request.find("Authorization: Bearer sk-test"), std::string::npos);
}

}  // namespace
}  // namespace corvane::net

namespace corvane::net {
namespace {

using util::testing::HttpStub;
using util::testing::StubReply;
using util::testing::StubRequest;

TEST(HttpClientTest, MultipartRedirectsAndReasonPhrases) {
  // The handler sends /old on to /new with a 307, a status that obliges the client to repeat the
  // same method and body at the new address.
  HttpStub stub([](const StubRequest& req) {
    if (req.target == "/old") return StubReply{307, "", "text/plain", {}, {{"Location", "/new"}}};
    if (req.target == "/new") return StubReply{200, "moved", "text/plain", {}, {{"X-Trace", "t1"}}};
    return StubReply{404, "nothing here", "text/plain"};
  });
  auto client = HttpClient::create();
  ASSERT_TRUE(client);
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = stub.base_url() + "/old";
  request.headers = {{"Authorization", "Bearer sk-abc", true}};
  // The length is passed because the data begins with a zero byte; built from the bare literal,
  // the string would be empty. The same three bytes must arrive after the redirect, which shows
  // that the form is sent again unchanged.
  request.multipart = std::vector<MultipartPart>{{"file", std::string("\0\x01\x02", 3), "a.wav", "audio/wav"},
                                                 {"model", "m", std::nullopt, std::nullopt}};
  auto moved = (*client)->send(request);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->status, 200);
  EXPECT_EQ(moved->body, "moved");
  EXPECT_EQ(moved->header("x-trace"), "t1");
  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "POST") << "a 307 keeps the method and the form";
  ASSERT_EQ(requests[1].parts.size(), 2u);
  EXPECT_EQ(requests[1].parts[0].data, std::string("\0\x01\x02", 3));
  EXPECT_EQ(requests[1].parts[0].file_name, "a.wav");
  EXPECT_EQ(requests[1].parts[1].data, "m");

  auto missing = (*client)->get(stub.base_url() + "/none");
  ASSERT_TRUE(missing);
  // A known code gets its reason phrase; 599 has none, so the line is the number alone, without a
  // trailing space.
  EXPECT_EQ(missing->status_line(), "404 Not Found");
  EXPECT_EQ(HttpResponse{599}.status_line(), "599");
}

// A pinned client sends only to its pinned names, as libcurl itself reads the URL, and never through a proxy; a
// client that keeps the environment's proxies goes through the one http_proxy names.
TEST(HttpClientTest, PinnedClientsReachOnlyThePinnedHostAndNeverAProxy) {
  HttpStub target([](const StubRequest&) { return StubReply{200, "target"}; });
  HttpStub proxy([](const StubRequest&) { return StubReply{200, "proxy"}; });
  util::testing::ScopedEnv env;
  env.set("http_proxy", proxy.base_url()).set("HTTPS_PROXY", proxy.base_url()).set("ALL_PROXY", proxy.base_url());
  env.unset("no_proxy").unset("NO_PROXY");
  const std::string port = std::to_string(target.port());

  auto pinned = HttpClient::create(HttpLimits{.pinned_hosts = {"hooks.test:" + port + ":127.0.0.1"}});
  ASSERT_TRUE(pinned);
  auto sent = (*pinned)->get("http://hooks.test:" + port + "/h");
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(sent->body, "target");
  // Pinning changes where the connection goes, not what the request says: the Host header still
  // carries the name.
  EXPECT_EQ(target.requests().at(0).header("host"), "hooks.test:" + port);
  // The URL parser reads this as hooks.test; libcurl as user "hooks.test:<port>\" at 127.0.0.1.
  for (const std::string url : {"http://hooks.test:" + port + "\\@127.0.0.1:" + port + "/h",
                                "http://127.0.0.1:" + port + "/h", std::string("http://hooks.test:1/h")}) {
    // The three URLs fail for different reasons: one is read differently by two parsers, one names
    // the pinned address instead of the pinned name, and one has the right name with port 1
    // instead of the pinned port.
    auto refused = (*pinned)->get(url);
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error().message, "Request refused: its host is not the pinned one");
  }
  // Still the one request from before. The first two refused URLs lead to the target's own port
  // when libcurl reads them, so a request that slipped through would be counted here.
  EXPECT_EQ(target.request_count(), 1u);

  auto direct = HttpClient::create(HttpLimits{.use_environment_proxy = false});
  ASSERT_TRUE(direct);
  EXPECT_EQ((*direct)->get(target.base_url() + "/d")->body, "target");
  auto proxied = HttpClient::create();
  ASSERT_TRUE(proxied);
  EXPECT_EQ((*proxied)->get(target.base_url() + "/p")->body, "proxy");
  // The pinned and the direct request make two; the proxied one was meant for the target too but
  // shows up in the proxy's count.
  EXPECT_EQ(target.request_count(), 2u);
  EXPECT_EQ(proxy.request_count(), 1u);
}

TEST(HttpClientTest, PutAndDeleteNameThemselvesWithOrWithoutABody) {
  HttpStub stub([](const StubRequest&) { return StubReply{200, "{}"}; });
  auto client = HttpClient::create();
  ASSERT_TRUE(client);
  struct Case {
    HttpMethod method;
    std::optional<std::string> body;
    std::string sent_method;
    std::string sent_body;
    std::optional<std::string> length;
  };
  // The lengths are the bodies' byte counts, 7 for {"a":1} and 12 for {"name":"m"}. Without a body
  // the two methods differ: PUT announces a length of 0, while DELETE sends no Content-Length.
  const std::vector<Case> cases = {{HttpMethod::Put, R"({"a":1})", "PUT", R"({"a":1})", "7"},
                                   {HttpMethod::Put, std::nullopt, "PUT", "", "0"},
                                   {HttpMethod::Delete, R"({"name":"m"})", "DELETE", R"({"name":"m"})", "12"},
                                   {HttpMethod::Delete, std::nullopt, "DELETE", "", std::nullopt}};
  for (const auto& c : cases) {
    HttpRequest request;
    request.method = c.method;
    request.url = stub.base_url() + "/item";
    request.body = c.body;
    ASSERT_TRUE((*client)->send(request));
    const auto sent = stub.requests().back();
    EXPECT_EQ(sent.method, c.sent_method);
    EXPECT_EQ(sent.body, c.sent_body);
    EXPECT_EQ(sent.header("content-length"), c.length) << c.sent_method;
  }
  EXPECT_EQ(method_name(HttpMethod::Get), "GET");
  EXPECT_EQ(method_name(HttpMethod::Post), "POST");
}

TEST(HttpClientTest, OversizedBodiesAndCancelsAreFailures) {
  HttpStub stub([](const StubRequest& req) {
    if (req.target == "/slow") return StubReply{200, "late", "text/plain", std::chrono::milliseconds(10'000)};
    if (req.target == "/bit-slow") return StubReply{200, "late", "text/plain", std::chrono::milliseconds(400)};
    return StubReply{200, std::string(5000, 'x'), "text/plain"};
  });
  // The cap of 4096 lies below the 5000 bytes that the stub's default answer has.
  auto client = HttpClient::create(HttpLimits{.max_body_bytes = 4096});
  ASSERT_TRUE(client);
  auto big = (*client)->get(stub.base_url() + "/big");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, HttpError::Kind::BodyTooLarge);
  // The head had arrived before the body outgrew the cap, and the error says so.
  EXPECT_TRUE(big.error().after_headers);

  std::string streamed;
  HttpRequest sunk;
  sunk.url = stub.base_url() + "/big";
  // The sink receives the body in pieces, so they are joined here to compare the size. The
  // response's own body stays empty because the bytes went to the sink.
  sunk.body_sink = [&](std::string_view piece) {
    streamed += piece;
    return true;
  };
  auto whole = (*client)->send(sunk);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(streamed.size(), 5000u) << "a sink is not capped";
  EXPECT_TRUE(whole->body.empty());

  // Atomic because the canceller thread writes it while the client's cancelled check reads it.
  std::atomic<bool> cancel{false};
  HttpRequest slow;
  slow.url = stub.base_url() + "/slow";
  slow.cancelled = [&] { return cancel.load(); };
  // The two /big requests have been counted already, so a count of 3 means that /slow has reached
  // the stub. The cancel thus hits a request that is waiting for its answer.
  std::thread canceller([&] {
    while (stub.request_count() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel = true;
  });
  auto cancelled = (*client)->send(slow);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, HttpError::Kind::Cancelled);

  auto timed = HttpClient::create(HttpLimits{.total_timeout = std::chrono::milliseconds(150)});
  auto late = (*timed)->get(stub.base_url() + "/slow");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is_timeout());

  // A request's own limit overrides the client's, both ways.
  HttpRequest patient{.method = HttpMethod::Get, .url = stub.base_url() + "/bit-slow"};
  // /bit-slow answers after 400 ms: too late for the client's 150 ms, well within the request's 30
  // s. The success therefore proves that the longer limit of the request won.
  patient.total_timeout = std::chrono::seconds(30);
  EXPECT_TRUE((*timed)->send(patient).has_value());
  auto unlimited = HttpClient::create();
  HttpRequest hasty{.method = HttpMethod::Get, .url = stub.base_url() + "/slow"};
  // The other direction: this client was created without a limit, and the request's 150 ms ends it
  // long before the ten-second answer.
  hasty.total_timeout = std::chrono::milliseconds(150);
  auto hurried = (*unlimited)->send(hasty);
  ASSERT_FALSE(hurried);
  EXPECT_TRUE(hurried.error().is_timeout());
}

TEST(HttpDownloadTest, TheHeadCarriesWhereAPartialAnswerStarts) {
  const std::pair<std::optional<std::string>, std::optional<std::uint64_t>> cases[] = {
      {"bytes 100-199/200", 100}, {"bytes 0-0/*", 0}, {"bytes */200", std::nullopt}, {"items 1-2/3", std::nullopt},
      {std::nullopt, std::nullopt}};
  for (const auto& [header, start] : cases) {
    util::testing::HttpStub stub([&](const util::testing::StubRequest&) {
      util::testing::StubReply reply{206, "body", "application/octet-stream"};
      if (header) reply.headers = {{"Content-Range", *header}};
      return reply;
    });
    DownloadRequest request;
    request.url = stub.base_url() + "/f";
    std::optional<DownloadHead> seen;
    request.on_head = [&](const DownloadHead& head) {
      seen = head;
      return true;
    };
    auto outcome = stream_get(request);
    ASSERT_TRUE(outcome) << outcome.error().message;
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->status, 206);
    EXPECT_EQ(seen->content_length, 4u);
    EXPECT_EQ(seen->content_range_start, start) << header.value_or("(none)");
  }
}

// The exit's cancellation reaches an exchange whose answer has begun and then stalls (a provider that sent its head
// and one piece, then nothing), through the client and the streamed download alike, with or without a check of the
// request's own; an exchange asked for after it never reaches the server.
TEST(ExitCancelTest, EndsExchangesWhoseAnswerHasBegunAndRefusesNewOnes) {
  // One piece is sent and then nothing more, so the exchange has its head and some body but cannot
  // finish by itself.
  util::testing::HttpStub stub([](const util::testing::StubRequest&) {
    util::testing::StubReply reply{200, "", "application/json"};
    reply.pieces = std::vector<std::string>{"{\"choices\":"};
    reply.stall_after = 1;
    return reply;
  });
  auto client = HttpClient::create();
  ASSERT_TRUE(client);
  // Far beyond the test's wait: without the exit's cancellation the exchange ends by this limit, as a time-out.
  const std::chrono::milliseconds limit{20'000};
  struct Case {
    const char* name;
    // The failure's kind and whether it came after the answer's head; none when the exchange succeeded.
    using Failed = std::optional<std::pair<HttpError::Kind, bool>>;
    // Brings both interfaces to one result, so that the loop below can apply the same checks to
    // the client and to the download.
    std::function<Failed(const std::function<void()>& on_first_piece, bool own_check)> run;
  };
  const Case cases[] = {
      {"client", [&](const std::function<void()>& on_first_piece, bool own_check) -> Case::Failed {
         HttpRequest request;
         request.url = stub.base_url() + "/chat";
         request.total_timeout = limit;
         request.body_sink = [&](std::string_view) {
           on_first_piece();
           return true;
         };
         // A check that keeps saying no must not hide the exit's cancellation, which has to end
         // the exchange regardless.
         if (own_check) request.cancelled = [] { return false; };
         auto outcome = (*client)->send(request);
         if (outcome) return std::nullopt;
         return std::pair{outcome.error().kind, outcome.error().after_headers};
       }},
      {"download", [&](const std::function<void()>& on_first_piece, bool own_check) -> Case::Failed {
         DownloadRequest request;
         request.url = stub.base_url() + "/model";
         request.total_timeout = limit;
         request.on_piece = [&](std::string_view) {
           on_first_piece();
           return true;
         };
         if (own_check) request.cancelled = [] { return false; };
         auto outcome = stream_get(request);
         if (outcome) return std::nullopt;
         // The download has its own error type. Any kind other than Cancelled becomes Other, so a
         // time-out cannot pass the comparison below.
         const auto kind = outcome.error().kind == DownloadError::Kind::Cancelled ? HttpError::Kind::Cancelled
                                                                                  : HttpError::Kind::Other;
         return std::pair{kind, outcome.error().after_head};
       }},
  };
  for (const auto& c : cases) {
    for (bool own_check : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (own_check ? " with its own check" : ""));
      // The round before left the cancellation in force. Without the reset the new exchange would
      // be refused at once, begun would stay false and the thread below would wait for ever.
      util::reset_exit_cancel();
      std::atomic<bool> begun{false};
      // Cancels only after the first piece has been delivered, which is what makes the failure one
      // that comes after the head.
      std::thread exit([&] {
        while (!begun.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        util::cancel_for_exit();
      });
      const auto started = std::chrono::steady_clock::now();
      auto failed = c.run([&] { begun = true; }, own_check);
      exit.join();
      EXPECT_EQ(failed, std::pair(HttpError::Kind::Cancelled, true));
      // Together with the kind, this shows that the cancellation ended the exchange and not the
      // 20-second limit.
      EXPECT_LT(std::chrono::steady_clock::now() - started, limit);

      const auto asked = stub.request_count();
      // No reset in between: the cancellation still holds, so the second exchange fails before any
      // head (false) and the stub's count stays as it was.
      EXPECT_EQ(c.run([] {}, own_check), std::pair(HttpError::Kind::Cancelled, false));
      EXPECT_EQ(stub.request_count(), asked);
    }
  }
  util::reset_exit_cancel();
}

TEST(ProviderUtilsTest, ProviderHostsTakePlainHttpOnlyOnLoopback) {
  // The table outlives this test, so the copy serves both as the base of each changed table and as
  // the value put back at the end.
  const ProviderHosts saved = provider_hosts();
  EXPECT_EQ(saved.openai, "https://api.openai.com");
  EXPECT_EQ(saved.ollama, "http://localhost:11434");
  for (const std::string bad : {"http://api.example.com", "http://10.0.0.1:8080", "ftp://127.0.0.1", "not a url"}) {
    ProviderHosts hosts = saved;
    hosts.groq = bad;
    EXPECT_EQ(set_provider_hosts(hosts).error(), "Provider address must be https or loopback: " + bad);
    // A refused table must leave the old one whole, so the entry is read back after each failure.
    EXPECT_EQ(provider_hosts().groq, saved.groq);
  }
  for (const std::string good : {"http://127.0.0.1:5000", "http://localhost:1", "http://[::1]:80", "https://x.test"}) {
    ProviderHosts hosts = saved;
    hosts.anthropic = good;
    hosts.ollama = "http://192.168.1.5:11434";  // the local server may be anywhere the user says
    ASSERT_TRUE(set_provider_hosts(hosts).has_value()) << good;
    EXPECT_EQ(provider_hosts().anthropic, good);
  }
  ASSERT_TRUE(set_provider_hosts(saved).has_value());
}

}  // namespace
}  // namespace corvane::net
