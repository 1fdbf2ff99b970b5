#include "net/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <utility>
#include <vector>

#include "net/provider_utils.h"

namespace corvane::net {
namespace {

TEST(ProviderUtilsTest, ApiKeyHashIsStable) {
  EXPECT_EQ(hash_api_key(""), 3476900567878811119ull);
  EXPECT_EQ(hash_api_key("sk-test"), 15100176883801665286ull);
  EXPECT_EQ(hash_api_key("sk-proj-abcdefghijklmnopqrstuvwxyz0123456789"), 16840810516211580686ull);
}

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
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string request;
  std::thread server([&] {
    int conn = ::accept(listener, nullptr, nullptr);
    char buf[4096];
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
  auto response = (*client)->get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1/models",
                                 {HttpHeader{"Authorization", "Bearer sk-test", true}});
  server.join();
  ::close(listener);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 401);
  EXPECT_EQ(extract_api_error_message(static_cast<std::uint16_t>(response->status), response->body),
            "API error (401): bad key");
  EXPECT_NE(request.find("GET /v1/models HTTP/1.1"), std::string::npos);
  EXPECT_NE(request.find("Authorization: Bearer sk-test"), std::string::npos);
}

}  // namespace
}  // namespace corvane::net
