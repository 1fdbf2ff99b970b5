#include <gtest/gtest.h>

#include <set>

#include "gateway/integrations/admin.h"
#include "gateway/auth/consumer_store.h"
#include "gateway/lifecycle/schema.h"
#include "gateway/tests/gateway_db_support.h"
#include "gateway/auth/token_store.h"

namespace corvane::gateway {
namespace {

using testing::GatewayDbTest;

TEST(TokenForm, RawTokensAre43UrlSafeCharactersAndStoredAsHexHashes) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string raw = token_store::generate_raw_token();
    ASSERT_EQ(raw.size(), 43u);
    EXPECT_EQ(raw.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << raw;
    seen.insert(raw);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(token_store::hash_token(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ScopeLists, SplitKeepsEmptiesAndBlanks) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_scopes(""), V{""});
  EXPECT_EQ(split_scopes("read,,write"), (V{"read", "", "write"}));
  EXPECT_EQ(split_scopes("read,"), (V{"read", ""}));
  EXPECT_EQ(split_scopes(" read"), V{" read"});
  EXPECT_EQ(scopes_lenient({"read", "", "bogus", "Read", "read", "delete"}),
            (std::vector<Scope>{Scope::Read, Scope::Read, Scope::Delete}));
}

TEST(TokenExpiry, IsExpiredAtTheInstantAndForUnreadableTexts) {
  const auto at = util::parse_rfc3339("2025-03-01T09:30:05.123456789+00:00").value();
  EXPECT_FALSE(token_store::is_expired(std::nullopt, at));
  EXPECT_TRUE(token_store::is_expired(std::string("2025-03-01T09:30:05.123456789+00:00"), at));
  EXPECT_TRUE(token_store::is_expired(std::string("2025-03-01T11:30:05.123456789+02:00"), at));
  EXPECT_FALSE(token_store::is_expired(std::string("2025-03-01T09:30:05.12345679+00:00"), at));
  EXPECT_TRUE(token_store::is_expired(std::string("soon"), at));
}

class TokenStoreTest : public GatewayDbTest {
 protected:
  void SetUp() override {
    GatewayDbTest::SetUp();
    ASSERT_TRUE(ensure_gateway_schema(pool_));
  }
  token_store::MintedToken provision(const std::string& consumer, std::vector<std::string> scopes,
                                     std::optional<token_store::Lifetime> life = {}, bool network = false) {
    auto minted = consumer_store::provision_credential_minted(life, pool_, consumer, "name " + consumer, scopes,
                                                              ConsumerKind::Key, network, clock_);
    EXPECT_TRUE(minted) << minted.error().text();
    return minted.value_or(token_store::MintedToken{});
  }
  util::TimePoint now_ = util::parse_rfc3339("2025-03-01T09:30:05+00:00").value();
  token_store::Clock clock_ = [this] { return now_; };
};

TEST_F(TokenStoreTest, MintStoresTheHashOnlyAndValidateReadsTheStoredScopes) {
  const auto minted = provision("c1", {"read", "write"}, std::chrono::hours(24));
  EXPECT_EQ(minted.created_at, "2025-03-01T09:30:05+00:00");
  EXPECT_EQ(minted.expires_at, "2025-03-02T09:30:05+00:00");
  EXPECT_EQ(texts("SELECT token_hash || '|' || client_name || '|' || scopes || '|' || reach || '|' || "
                  "COALESCE(last_used_at, 'never') FROM gateway_tokens"),
            std::vector<std::string>{token_store::hash_token(minted.raw) + "|name c1|read,write|computer|never"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM gateway_tokens WHERE token_hash = ? OR id = ?", {minted.raw, minted.raw}), 0);

  auto valid = token_store::validate(pool_, minted.raw, clock_);
  ASSERT_TRUE(valid);  // (texts() waits for the queued last-use time)
  EXPECT_EQ(valid->id, minted.id);
  EXPECT_EQ(valid->scope_names, (std::vector<std::string>{"read", "write"}));
  EXPECT_EQ(texts("SELECT last_used_at FROM gateway_tokens"), std::vector<std::string>{"2025-03-01T09:30:05+00:00"});
  EXPECT_FALSE(token_store::validate(pool_, minted.raw + "x", clock_));
  now_ += std::chrono::hours(24);
  EXPECT_FALSE(token_store::validate(pool_, minted.raw, clock_));
}

TEST_F(TokenStoreTest, GrantsChangeOnlyLiveTokensAndScopesOfReadsTheNewest) {
  const auto first = provision("c1", {"read"});
  now_ += std::chrono::seconds(1);
  const auto second = provision("c1", {"read", "record"});
  EXPECT_EQ(token_store::scopes_of(pool_, "c1"), (std::vector<std::string>{"read", "record"}));

  ASSERT_TRUE(token_store::revoke_by_client_name_except(pool_, "name c1", second.id));
  EXPECT_EQ(*token_store::revoke_by_client_name_except(pool_, "nobody", second.id), 0);
  ASSERT_TRUE(token_store::update_grants(pool_, "c1", std::vector<std::string>{"write"}, token_store::Lifetime(60),
                                         std::string("network"), clock_));
  EXPECT_EQ(texts("SELECT id || '|' || scopes || '|' || COALESCE(expires_at, '-') || '|' || reach FROM "
                  "gateway_tokens ORDER BY created_at"),
            (std::vector<std::string>{first.id + "|read|-|computer",
                                      second.id + "|write|2025-03-01T09:31:06+00:00|network"}));
  ASSERT_TRUE(token_store::update_grants(pool_, "c1", std::nullopt, token_store::NoExpiry{}, std::nullopt, clock_));
  EXPECT_EQ(count("SELECT COUNT(*) FROM gateway_tokens WHERE expires_at IS NOT NULL"), 0);

  exec("UPDATE gateway_tokens SET is_revoked = 1");
  EXPECT_TRUE(token_store::scopes_of(pool_, "c1").empty());
}

TEST_F(TokenStoreTest, ProvisioningTwiceKeepsOneConsumerAndTwoLiveTokens) {
  const auto first = provision("c1", {"read"});
  ASSERT_TRUE(consumer_store::set_enabled(pool_, "c1", true));
  now_ += std::chrono::hours(1);
  const auto second = provision("c1", {"read"});
  EXPECT_NE(first.raw, second.raw);
  EXPECT_EQ(texts("SELECT created_at || '|' || enabled FROM gateway_consumers"),
            std::vector<std::string>{"2025-03-01T09:30:05+00:00|1"});
  EXPECT_TRUE(token_store::validate(pool_, first.raw, clock_));
  EXPECT_TRUE(token_store::validate(pool_, second.raw, clock_));
}

TEST_F(TokenStoreTest, ATombstonedConsumerGetsNoCredential) {
  provision("c1", {"read"});
  ASSERT_TRUE(consumer_store::revoke(pool_, "c1"));
  auto refused = consumer_store::provision_credential(std::nullopt, pool_, "c1", "again", {"read"},
                                                      ConsumerKind::Key, false);
  ASSERT_FALSE(refused);
  const std::string message = "consumer 'c1' is revoked (tombstoned); refusing to mint a credential for it";
  EXPECT_EQ(refused.error().message, message);
  EXPECT_EQ(admin::store_error(refused.error()), (IntegrationsError{IntegrationsCode::ConsumerNotFound, message}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM gateway_tokens"), 1);
  EXPECT_EQ(texts("SELECT name FROM gateway_consumers"), std::vector<std::string>{"name c1"});
}

TEST_F(TokenStoreTest, ConsumerReadsAndDeletion) {
  const auto key = provision("key-1", {"read"});
  EXPECT_EQ(consumer_store::allow_for_token(pool_, key.id), consumer_store::Allow::Blocked);  // switched off
  ASSERT_TRUE(consumer_store::set_enabled(pool_, "key-1", true));
  EXPECT_EQ(consumer_store::allow_for_token(pool_, key.id), consumer_store::Allow::Allowed);
  EXPECT_EQ(consumer_store::allow_for_token(pool_, "no-such-token"), consumer_store::Allow::Blocked);
  EXPECT_EQ(consumer_store::kind_of(pool_, "key-1"), ConsumerKind::Key);
  EXPECT_EQ(consumer_store::kind_of(pool_, "none"), std::nullopt);

  // Only revoked keys and devices go.
  auto device = consumer_store::provision_credential_minted(std::nullopt, pool_, "dev-1", "phone", {"read"},
                                                            ConsumerKind::Device, true);
  ASSERT_TRUE(device);
  ASSERT_TRUE(consumer_store::provision_credential(std::nullopt, pool_, "first-party", "loopback", {"read"},
                                                   ConsumerKind::FirstParty, false));
  ASSERT_TRUE(consumer_store::provision_credential(std::nullopt, pool_, "mcp-codex", "mcp:codex", {"read"},
                                                   ConsumerKind::Assistant, false));
  for (const char* live : {"key-1", "first-party", "mcp-codex", "dev-1"}) {
    EXPECT_EQ(consumer_store::delete_consumer(pool_, live), false) << live;
  }
  for (const char* id : {"first-party", "mcp-codex", "dev-1", "key-1"}) ASSERT_TRUE(consumer_store::revoke(pool_, id));
  EXPECT_EQ(consumer_store::delete_consumer(pool_, "first-party"), false);
  EXPECT_EQ(consumer_store::delete_consumer(pool_, "mcp-codex"), false);
  EXPECT_EQ(consumer_store::delete_consumer(pool_, "dev-1"), true);
  EXPECT_EQ(consumer_store::delete_consumer(pool_, "key-1"), true);
  EXPECT_EQ(texts("SELECT id FROM gateway_consumers ORDER BY id"),
            (std::vector<std::string>{"first-party", "mcp-codex"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM gateway_tokens WHERE consumer_id IN ('dev-1', 'key-1')"), 0);
  EXPECT_EQ(consumer_store::allow_for_token(pool_, device->id), consumer_store::Allow::Blocked);

  // A token whose consumer row is gone has no consumer.
  const auto orphan = provision("key-2", {"read"});
  exec("DELETE FROM gateway_consumers WHERE id = 'key-2'");
  EXPECT_EQ(consumer_store::allow_for_token(pool_, orphan.id), consumer_store::Allow::NoConsumer);
}

TEST(AdminChecks, LifetimesAndScopeNames) {
  EXPECT_EQ(admin::ttl_of(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(admin::ttl_of(1).value(), token_store::Lifetime(86'400));
  EXPECT_EQ(admin::ttl_of(3650).value(), token_store::Lifetime(315'360'000));
  for (std::int64_t days : {0, -1, 3651}) {
    auto refused = admin::ttl_of(days);
    ASSERT_FALSE(refused) << days;
    EXPECT_EQ(refused.error(),
              (IntegrationsError{IntegrationsCode::InvalidInput,
                                 std::to_string(days) +
                                     " is not a usable lifetime: choose 1 to 3650 days, or no expiry at all"}));
  }
  EXPECT_EQ(admin::validated_scopes({"read", "read"}).value(), (std::vector<std::string>{"read", "read"}));
  EXPECT_EQ(admin::validated_scopes({"read", "Read", "x"}).error().message,
            "`Read` is not a permission this app can grant");
  EXPECT_EQ(admin::store_error(database::DbError::other("disk full")).code, IntegrationsCode::Db);
  EXPECT_EQ(to_json(IntegrationsError{IntegrationsCode::Db, "the app database is not available yet"}).dump(),
            R"({"code":"db","message":"the app database is not available yet","retryable":true})");
  EXPECT_EQ(to_json(IntegrationsError{IntegrationsCode::InvalidInput, "m"}).dump(),
            R"({"code":"invalid_input","message":"m","retryable":false})");
}

}  // namespace
}  // namespace corvane::gateway
