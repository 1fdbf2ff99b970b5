// The pairing store on a real database: the expiry rule, the window, the pending list, the guarded insert with
// its limits (also under concurrent requests), the sweep, and the staged tokens on an injected monotonic clock.
#include "gateway/pairing/pairing_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gateway/auth/consumer_store.h"
#include "gateway/lifecycle/schema.h"
#include "gateway/tests/gateway_db_support.h"

namespace corvane::gateway::pairing_store {
namespace {

using namespace std::chrono_literals;
using database::Value;

// The ages and deadlines in the database tests are offsets from this fixed instant, so an age such
// as T0 - 301s is exact on every run.
const util::TimePoint T0 = util::parse_rfc3339("2026-03-01T10:00:00+00:00").value();

class PairingStoreTest : public testing::GatewayDbTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because pool_ is inherited from it. A failed ASSERT here keeps
    // the test body from running on a half-built schema.
    GatewayDbTest::SetUp();
    ASSERT_TRUE(ensure_gateway_schema(pool_));
    ASSERT_TRUE(ensure_pairing_claim_schema(pool_));
  }

  // Writes the row with plain SQL and so goes around create_pending and its limits, which lets a
  // test place any status at any age. The scopes are stored as one comma-joined text, and a
  // missing token id becomes NULL.
  void add(const std::string& id, std::string_view status, util::TimePoint created,
           std::optional<std::string> token_id = {}, const std::string& peer = "192.168.1.20") {
    exec("INSERT INTO pairing_requests (id, client_name, requested_scopes, status, token_id, created_at, peer_ip) "
         "VALUES (?, 'phone', 'read,write', ?, ?, ?, ?)",
         {Value(id), Value(std::string(status)), token_id ? Value(*token_id) : Value(database::Null{}),
          Value(util::rfc3339(created)), Value(peer)});
  }
  // The table holds one row, with id 1, so a second call moves the deadline instead of adding a
  // row.
  void open_window_until(util::TimePoint deadline) {
    exec("INSERT INTO pairing_window (id, deadline) VALUES (1, ?) ON CONFLICT(id) DO UPDATE SET deadline = "
         "excluded.deadline",
         {Value(util::rfc3339(deadline))});
  }
  std::vector<std::string> ids_of(const std::vector<PairingSummary>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.id);
    return out;
  }
};

// SetUp has already run the step once, so this is its second run, and the column must still be
// there exactly once. The refused insert with id 2 shows that the window can only be the row with
// id 1.
TEST_F(PairingStoreTest, SchemaStepIsRepeatableAndAddsTheClaimHash) {
  ASSERT_TRUE(ensure_pairing_claim_schema(pool_));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('pairing_requests') WHERE name = 'pending_claim_hash'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pairing_window"), 0);
  EXPECT_FALSE(pool_.execute("INSERT INTO pairing_window (id, deadline) VALUES (2, NULL)"));
}

TEST_F(PairingStoreTest, ExpiryIsStrictlyAfterTheLifetimeAndOnlyForPendingRows) {
  PairingRow row{"a", "phone", {"read"}, "pending", {}, {}, util::rfc3339(T0), "192.168.1.2"};
  // An age of exactly 300 s is still alive, and one nanosecond more is expired.
  EXPECT_FALSE(is_expired(row, T0 + 300s));
  EXPECT_TRUE(is_expired(row, T0 + 300s + 1ns));
  for (const char* status : {"pending_claim", "active", "denied", "approved"}) {
    row.status = status;
    EXPECT_FALSE(is_expired(row, T0 + 3600s)) << status;
  }
  row.status = "pending";
  // A creation time that cannot be read counts as expired, whatever the current time, so a row of
  // unknown age cannot stay pending for ever.
  row.created_at = "yesterday";
  EXPECT_TRUE(is_expired(row, T0));
}

TEST_F(PairingStoreTest, PendingListFollowsTheWindowAndOmitsOldRequests) {
  add("old", "pending", T0 - 301s);
  add("older-young", "pending", T0 - 20s);
  add("newest", "pending", T0 - 10s);
  add("decided", "denied", T0 - 5s);
  // No row, a null deadline, an unreadable one and a deadline equal to now are all a closed window.
  EXPECT_TRUE(list_pending_active(pool_, REQUEST_LIFETIME, T0)->empty());
  exec("INSERT INTO pairing_window (id, deadline) VALUES (1, NULL)");
  EXPECT_TRUE(list_pending_active(pool_, REQUEST_LIFETIME, T0)->empty());
  // Text that is no time reads as no deadline, and read_deadline gives an empty value for it.
  exec("UPDATE pairing_window SET deadline = 'soon'");
  EXPECT_EQ(read_deadline(pool_), std::nullopt);
  open_window_until(T0);
  EXPECT_TRUE(list_pending_active(pool_, REQUEST_LIFETIME, T0)->empty());

  // The smallest step past now opens the window. The deadline goes through text, so the nanosecond
  // has to survive formatting and parsing; cut to whole seconds it would equal T0 and the window
  // would be closed.
  open_window_until(T0 + 1ns);
  auto listed = list_pending_active(pool_, REQUEST_LIFETIME, T0);
  ASSERT_TRUE(listed) << listed.error().text();
  // Newest first. "old" is missing because its age is 301 s, "decided" because it is no longer
  // pending.
  EXPECT_EQ(ids_of(*listed), (std::vector<std::string>{"newest", "older-young"}));
  EXPECT_EQ(to_json(listed->front()).dump(),
            R"({"id":"newest","client_name":"phone","requested_scopes":["read","write"],"status":"pending",)"
            R"("created_at":"2026-03-01T09:59:50+00:00","peer_ip":"192.168.1.20"})");

  // The window is still open here, so the empty list can only come from the age of the rows: 400 s
  // against a lifetime of 300 s.
  exec("UPDATE pairing_requests SET created_at = ? WHERE id IN ('newest', 'older-young')",
       {Value(util::rfc3339(T0 - 400s))});
  EXPECT_TRUE(list_pending_active(pool_, REQUEST_LIFETIME, T0)->empty());
}

TEST_F(PairingStoreTest, TheGuardedInsertKeepsBothLimits) {
  // Keeps two outcomes apart: a request turned down by a limit is a successful call that answers
  // false, while a database error fails the test.
  auto create = [&](const std::string& id, const std::string& peer) {
    auto r = create_pending(pool_, id, " my-phone", {"read", "delete"}, util::rfc3339(T0), peer);
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(false);
  };
  // Each row has its own peer, so the limit of five per peer is not reached and only the overall
  // limit acts: 49 rows plus "fiftieth" make 50, and the next one is refused.
  for (int i = 0; i < 49; ++i) add("other-" + std::to_string(i), "pending", T0, {}, "10.0.0." + std::to_string(i));
  add("denied", "denied", T0, {}, "10.0.1.1");  // only pending rows count
  EXPECT_TRUE(create("fiftieth", "10.0.2.1"));
  EXPECT_FALSE(create("fifty-first", "10.0.2.2"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pairing_requests WHERE status = 'pending'"), 50);

  auto row = get(pool_, "fiftieth");
  ASSERT_TRUE(row && *row);
  // The leading space comes back as it was given: the store does not trim the client name.
  EXPECT_EQ((*row)->client_name, " my-phone");
  EXPECT_EQ((*row)->requested_scopes, (std::vector<std::string>{"read", "delete"}));
  EXPECT_EQ((*row)->status, "pending");
  EXPECT_EQ((*row)->peer_ip, "10.0.2.1");
  EXPECT_EQ((*row)->token_id, std::nullopt);
}

// Sixteen threads insert for one peer; five get true and eleven get a plain false, not an error.
// Counting and inserting have to be one atomic step: if they were separate, two threads could both
// count four rows and both insert, leaving six.
TEST_F(PairingStoreTest, ConcurrentRequestsOfOnePeerStopAtFive) {
  std::atomic<int> accepted{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      auto r = create_pending(pool_, "r" + std::to_string(i), "phone", {"read"}, util::rfc3339(T0), "192.168.1.9");
      if (!r) ++failed;
      else if (*r) ++accepted;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(accepted.load(), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pairing_requests"), 5);
}

TEST_F(PairingStoreTest, SweepKeepsActivePairingsAndRevokesTheTokensOfClaimsItDeletes) {
  // Creates a real token for the row to refer to, so that the test can read its is_revoked flag
  // after the sweep.
  auto device = [&](const char* id) {
    return consumer_store::provision_credential({}, pool_, id, "phone", {"read"}, ConsumerKind::Device, true);
  };
  auto unclaimed = device("device-1");
  auto collected = device("device-2");
  auto approved_late = device("device-3");
  ASSERT_TRUE(unclaimed && collected && approved_late);
  const auto old = T0 - 301s;
  add("old-pending", "pending", old);
  // Approved just before its request's 300 s ran out: its 120 s after the approval are not over yet.
  add("old-claim", "pending_claim", old, approved_late->first);
  // A claim is kept for 300 s plus 120 s after its creation, 420 s in all. This one is a second
  // past that, while "old-claim" at 301 s is well inside.
  add("stale-claim", "pending_claim", T0 - 421s, unclaimed->first);
  add("old-denied", "denied", old);
  add("old-expired", "expired", old);
  // Active and approved rows have no age limit in the sweep: 90 days later both are still there,
  // and the token of the active one still works as unrevoked.
  add("old-active", "active", T0 - 90 * 24h, collected->first);
  add("old-approved", "approved", T0 - 90 * 24h);
  add("young-pending", "pending", T0 - 299s);

  ASSERT_TRUE(sweep_expired(pool_, REQUEST_LIFETIME, T0));
  EXPECT_EQ(texts("SELECT id FROM pairing_requests ORDER BY id"),
            (std::vector<std::string>{"old-active", "old-approved", "old-claim", "young-pending"}));
  // The token of the deleted claim is revoked along with its row, as otherwise a credential would
  // stay valid with no pairing left to show for it.
  EXPECT_EQ(count("SELECT is_revoked FROM gateway_tokens WHERE id = ?", {Value(unclaimed->first)}), 1);
  EXPECT_EQ(count("SELECT is_revoked FROM gateway_tokens WHERE id = ?", {Value(collected->first)}), 0);
  EXPECT_EQ(count("SELECT is_revoked FROM gateway_tokens WHERE id = ?", {Value(approved_late->first)}), 0);
}

TEST_F(PairingStoreTest, GuardedChangesMoveOnlyFromTheExpectedStatus) {
  add("a", "pending", T0);
  // These calls answer the number of rows changed. Zero means that the row was not in the status
  // the change starts from, here pending instead of pending_claim.
  EXPECT_EQ(expire_claim(pool_, "a").value(), 0);
  EXPECT_EQ(record_approval(pool_, "a", "token-1", std::string(64, 'f')).value(), 1);
  EXPECT_EQ(texts("SELECT status || ' ' || token_id || ' ' || length(pending_claim_hash) FROM pairing_requests"),
            std::vector<std::string>{"pending_claim token-1 64"});
  // The row has left pending, so a second approval cannot swap in another token and a late denial
  // cannot undo the first approval.
  EXPECT_EQ(record_approval(pool_, "a", "token-2", "h").value(), 0);
  EXPECT_EQ(record_denial(pool_, "a").value(), 0);
  EXPECT_EQ(expire_claim(pool_, "a").value(), 1);
  EXPECT_EQ(texts("SELECT status FROM pairing_requests"), std::vector<std::string>{"expired"});
}

// The staged tokens outlive a single test, so they are cleared both before and after each one.
// Time is read from now_, which a test may move forwards or backwards.
class ClaimsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_claims_for_tests();
    set_clocks_for_tests({.monotonic = [this] { return now_; }});
  }
  void TearDown() override {
    // The installed clock captures this fixture by pointer, so it has to be taken out before the
    // fixture is destroyed.
    set_clocks_for_tests({});
    clear_claims_for_tests();
  }
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

TEST_F(ClaimsTest, ATokenIsTakenOnceWithinItsLifetime) {
  const auto t = now_;
  stage_claim_secret("a", "token-a");
  now_ = t + 119900ms;
  EXPECT_EQ(take_claim_secret("a"), "token-a");
  EXPECT_EQ(take_claim_secret("a"), std::nullopt);
  EXPECT_EQ(take_claim_secret("never"), std::nullopt);

  now_ = t;
  stage_claim_secret("b", "token-b");
  // At exactly 120 s the token is already gone. This bound is exclusive, unlike the request
  // lifetime, where a row aged exactly 300 s still counts.
  now_ = t + 120s;
  EXPECT_EQ(take_claim_secret("b"), std::nullopt);
}

TEST_F(ClaimsTest, ATakeDropsEveryAgedEntryAndRestagingRestartsTheAge) {
  const auto t = now_;
  stage_claim_secret("old", "token-old");
  stage_claim_secret("again", "first");
  now_ = t + 60s;
  // Staging the same id again replaces the token and starts its age anew at t + 60 s.
  stage_claim_secret("again", "second");
  stage_claim_secret("young", "token-young");
  // "old" is now 120 s old and is dropped, although the take asks for another id; "young" and
  // "again" are 60 s old and stay.
  now_ = t + 120s;
  EXPECT_EQ(take_claim_secret("young"), "token-young");
  now_ = t;  // "old" was dropped by the take above, not merely too old now
  EXPECT_EQ(take_claim_secret("old"), std::nullopt);
  // Counted from the second staging the age is 179 - 60 = 119 s, just inside the limit; counted
  // from the first it would be long over.
  now_ = t + 179s;
  EXPECT_EQ(take_claim_secret("again"), "second");
}

}  // namespace
}  // namespace corvane::gateway::pairing_store
