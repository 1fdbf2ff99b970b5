// The loopback credential at a gateway start: a valid token is reused untouched, a revoked built-in consumer gets
// none, anything else gets a new first-party token that replaces every other "loopback" token and the file.
#include <gtest/gtest.h>

#include "gateway/auth/consumer_store.h"
#include "gateway/auth/loopback_credential.h"
#include "gateway/lifecycle/schema.h"
#include "gateway/tests/gateway_db_support.h"
#include "util/testing/log_capture.h"

namespace corvane::gateway {
namespace {

using util::testing::read_file;
using util::testing::write_file;

class LoopbackCredentialTest : public testing::GatewayDbTest {
 protected:
  void SetUp() override {
    GatewayDbTest::SetUp();
    ASSERT_TRUE(ensure_gateway_schema(pool_));
  }
  std::filesystem::path file() const { return tmp_.path() / "app" / "gateway-token"; }
  std::string prepare_token() {
    auto r = prepare_loopback_credential(pool_, file());
    EXPECT_TRUE(r) << r.error();
    EXPECT_TRUE(r && r->token && r->minted);
    return r && r->token ? *r->token : std::string();
  }
  std::int64_t live_loopback_tokens() {
    return count("SELECT COUNT(*) FROM gateway_tokens WHERE client_name = 'loopback' AND is_revoked = 0");
  }
};

TEST_F(LoopbackCredentialTest, AValidTokenInTheFileIsReusedWithoutARowAWriteOrAnEvent) {
  const std::string token = prepare_token();
  write_file(file(), token + "\n");
  const auto rows = count("SELECT COUNT(*) FROM gateway_tokens");

  auto again = prepare_loopback_credential(pool_, file());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->token, token);
  EXPECT_FALSE(again->minted);
  EXPECT_EQ(count("SELECT COUNT(*) FROM gateway_tokens"), rows);
  EXPECT_EQ(read_file(file()), token + "\n") << "the file is not rewritten";
}

TEST_F(LoopbackCredentialTest, AnInvalidTokenGetsANewFirstPartyTokenThatReplacesTheOtherLoopbackTokens) {
  const std::string first = prepare_token();
  EXPECT_EQ(first.size(), 43u);
  EXPECT_EQ(util::testing::mode_of(file()), 0600u);
  for (const char* stale : {"", "  \n", "not-a-token", "revoked"}) {
    SCOPED_TRACE(stale);
    const auto before = read_file(file());
    if (std::string_view(stale) == "revoked") {
      exec("UPDATE gateway_tokens SET is_revoked = 1");
    } else {
      write_file(file(), stale);
    }
    auto made = prepare_loopback_credential(pool_, file());
    ASSERT_TRUE(made && made->token) << (made ? "no token" : made.error());
    EXPECT_TRUE(made->minted);
    EXPECT_NE(*made->token, before);
    EXPECT_EQ(read_file(file()), *made->token);
    EXPECT_EQ(live_loopback_tokens(), 1);
  }
  EXPECT_EQ(texts("SELECT scopes || '|' || IFNULL(expires_at, 'none') FROM gateway_tokens WHERE is_revoked = 0"),
            std::vector<std::string>{"read|none"});
  EXPECT_EQ(texts("SELECT kind FROM gateway_consumers WHERE id = 'first-party'"), std::vector<std::string>{"first_party"});
}

TEST_F(LoopbackCredentialTest, ARevokedBuiltInConsumerStartsWithoutACredentialAndLeavesTheFile) {
  prepare_token();
  ASSERT_TRUE(consumer_store::revoke(pool_, "first-party"));
  write_file(file(), "");
  util::testing::LogCapture logs;

  auto r = prepare_loopback_credential(pool_, file());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->token, std::nullopt);
  EXPECT_FALSE(r->minted);
  EXPECT_EQ(read_file(file()), "");
  EXPECT_EQ(live_loopback_tokens(), 0);
  EXPECT_EQ(logs.count_containing("gateway: the built-in local credential ('first-party') was revoked; starting "
                                  "without it"),
            1u);
}

TEST_F(LoopbackCredentialTest, AFileThatCannotBeWrittenFailsAfterTheTokenWasMinted) {
  std::filesystem::create_directories(file());  // a folder where the file should be
  auto r = prepare_loopback_credential(pool_, file());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to write loopback token file: ")) << r.error();
  EXPECT_EQ(live_loopback_tokens(), 1) << "the minted row stays";
}

}  // namespace
}  // namespace corvane::gateway
