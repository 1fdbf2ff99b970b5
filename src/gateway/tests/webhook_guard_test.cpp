#include <gtest/gtest.h>

#include <fstream>

#include "gateway/webhooks/guard.h"
#include "gateway/webhooks/signing.h"
#include "util/process.h"
#include "util/program_launch.h"
#include "util/testing/temp_dir.h"

namespace corvane::gateway::webhooks {
namespace {

using delivery::allowlist_permits;
using delivery::is_allowlistable_ip;
using delivery::is_blocked_pinned_target;
using delivery::is_forbidden_ip;
using delivery::is_obviously_unsafe_host;

delivery::IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

TEST(WebhookGuard, AddressRangesAreForbiddenAndOpenableAsTabled) {
  struct Case {
    const char* address;
    bool forbidden;
    bool allowlistable;
  };
  const Case cases[] = {
      {"169.254.169.254", true, false}, {"100.64.0.1", true, false}, {"0.0.0.0", true, false},
      {"224.0.0.1", true, false},       {"fe80::1", true, false},    {"::", true, false},
      {"ff02::1", true, false},         {"10.1.2.3", true, true},    {"172.20.0.5", true, true},
      {"192.168.1.10", true, true},     {"127.0.0.1", true, true},   {"::1", true, true},
      {"fd00::1", true, true},          {"::ffff:192.168.1.10", true, true},
      {"172.32.0.1", false, false},     {"192.169.0.1", false, false}, {"100.128.0.1", false, false},
      {"::ffff:8.8.8.8", false, false}, {"64:ff9b::808:808", false, false}, {"2001:db8::1", false, false},
      // Ranges that reach no public host, and IPv6 forms that carry a private IPv4 address.
      {"255.255.255.255", true, true},  {"240.0.0.1", true, true},   {"198.19.0.1", true, true},
      {"192.0.0.8", true, true},        {"fec0::1", true, true},     {"64:ff9b::a00:5", true, true},
      {"2002:a00:5::", true, true},     {"2002:808:808::", false, false}, {"::10.0.0.5", true, true},
      {"64:ff9b::a9fe:a9fe", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_forbidden_ip(ip(c.address)), c.forbidden) << c.address;
    EXPECT_EQ(is_allowlistable_ip(ip(c.address)), c.allowlistable) << c.address;
  }
}

TEST(WebhookGuard, AllowlistKeysComeFromTheUrlsHostAndPort) {
  EXPECT_FALSE(allowlist_permits("169.254.169.254", 80, ip("169.254.169.254"), {"169.254.169.254:80"}));
  EXPECT_TRUE(allowlist_permits("127.0.0.1", 9000, ip("127.0.0.1"), {" 127.0.0.1:9000 "}));
  EXPECT_FALSE(allowlist_permits("127.0.0.1", 9000, ip("127.0.0.1"), {"127.0.0.1:9001"}));
  EXPECT_FALSE(allowlist_permits("127.0.0.1", 9000, ip("127.0.0.1"), {}));
  EXPECT_TRUE(allowlist_permits("LocalHost", 8080, ip("127.0.0.1"), {"LOCALHOST:8080"}));
  EXPECT_FALSE(allowlist_permits("10.0.0.5", 80, ip("64:ff9b::a00:5"), {"127.0.0.1:80"}));

  EXPECT_FALSE(is_blocked_pinned_target("http://127.0.0.1/hook", ip("127.0.0.1"), {"127.0.0.1:80"}));
  EXPECT_TRUE(is_blocked_pinned_target("https://127.0.0.1/hook", ip("127.0.0.1"), {"127.0.0.1:80"}));
  EXPECT_FALSE(is_blocked_pinned_target("http://localhost:8080/h", ip("127.0.0.1"), {"localhost:8080"}));
  EXPECT_TRUE(is_blocked_pinned_target("http://localhost:8080/h", ip("127.0.0.1"), {"127.0.0.1:8080"}));
  EXPECT_TRUE(is_blocked_pinned_target("not a url", ip("8.8.8.8"), {}));
  EXPECT_FALSE(is_blocked_pinned_target("https://example.com/h", ip("8.8.8.8"), {}));
  EXPECT_TRUE(is_blocked_pinned_target("http://[::1]:9000/h", ip("::1"), {"::1:9000"}));
  EXPECT_FALSE(is_blocked_pinned_target("http://[::1]:9000/h", ip("::1"), {"[::1]:9000"}));

  EXPECT_TRUE(is_obviously_unsafe_host("http://10.0.0.5:8080/x", {}));
  EXPECT_FALSE(is_obviously_unsafe_host("http://10.0.0.5:8080/x", {"10.0.0.5:8080"}));
  EXPECT_FALSE(is_obviously_unsafe_host("http://localhost/x", {}));
  EXPECT_TRUE(is_obviously_unsafe_host("http://0x7f.1/x", {}));  // the parser writes it as 127.0.0.1
  EXPECT_TRUE(is_obviously_unsafe_host("http://[64:ff9b::a00:5]/x", {}));
  EXPECT_FALSE(is_obviously_unsafe_host("::not a url", {}));
}

TEST(WebhookSigning, SignatureIsTheHmacOfTimestampDotBody) {
  const std::string secret = "s3cr3t-key_of-43-characters-xxxxxxxxxxxxxx";
  const std::string body = R"({"event":"job.completed","n":1})";
  const std::string signature = signing::sign(secret, "1700000000", body);
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_EQ(signature.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(signing::sign(secret, "1700000001", body), signature);
  EXPECT_NE(signing::sign(secret + "x", "1700000000", body), signature);
  EXPECT_NE(signing::sign(secret, "1700000000", body + " "), signature);

  // The reference tool over the same message agrees.
  util::testing::TempDir dir{"cz-webhook-sign"};
  const auto message = dir.path() / "message";
  std::ofstream(message, std::ios::binary) << "1700000000." << body;
  const auto openssl = util::find_program_on_path("openssl");
  if (!openssl) GTEST_SKIP() << "openssl command not available";
  auto run = util::ChildGuard::spawn({openssl->string(), "dgst", "-sha256", "-hmac", secret, "-r", message.string()},
                                     {.pipe_stdout = true, .pipe_stderr = true});
  ASSERT_TRUE(run) << run.error();
  auto output = std::move(*run).wait_with_output();
  ASSERT_TRUE(output);
  ASSERT_GE(output->stdout_data.size(), 64u) << output->stdout_data;
  const std::string out = output->stdout_data;
  EXPECT_EQ(out.substr(0, 64), signature);
}

}  // namespace
}  // namespace corvane::gateway::webhooks
