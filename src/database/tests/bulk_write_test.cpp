/*
 * Checks that bulk-write tuning changes the connection's SQLite settings while the object lives,
 * survives a move and a commit, and is undone at scope exit.
 */
#include "database/bulk_write.h"

#include <gtest/gtest.h>

#include <string>

#include "database/tests/db_test_support.h"

namespace corvane::database {
namespace {

class BulkWriteTest : public db_testing::DatabaseFixture {
 protected:
  std::string settings() {
    auto value = [&](const char* name) {
      auto v = db().query_optional<std::int64_t>(std::string("PRAGMA ") + name, {},
                                                 [](Statement& s) { return s.get_int64(0); });
      EXPECT_TRUE(v && *v);
      return v && *v ? std::to_string(**v) : std::string("?");
    };
    return value("cache_size") + " " + value("temp_store") + " " + value("wal_autocheckpoint");
  }
};

TEST_F(BulkWriteTest, TheConnectionIsTunedWhileItLivesAndGetsItsOwnSettingsBack) {
  const std::string own = settings();
  // Expected tail: temp_store 2 (memory), then the auto-checkpoint interval in pages, where 0
  // turns it off.
  for (auto [checkpoint, expected] : {std::pair{BulkWrite::Checkpoint::AtCommit, std::string(" 2 1000")},
                                      std::pair{BulkWrite::Checkpoint::Deferred, std::string(" 2 0")}}) {
    {
      auto tuned = BulkWrite::apply(db(), checkpoint);
      ASSERT_TRUE(tuned) << tuned.error().text();
      // SQLite reads a negative cache_size as KiB instead of pages, hence the minus sign.
      EXPECT_EQ(settings(), std::to_string(-BULK_WRITE_CACHE_KIB) + expected);
      auto moved = std::move(*tuned);  // the moved-from one restores nothing
      // Declared after `moved`, so it is destroyed first and the settings return once the
      // transaction is over.
      auto tx = Transaction::begin(db(), Transaction::Mode::Immediate);
      ASSERT_TRUE(tx);
      ASSERT_TRUE(db().execute("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('b', 't', 'c', 'u')"));
      ASSERT_TRUE(tx->commit());
      EXPECT_EQ(settings(), std::to_string(-BULK_WRITE_CACHE_KIB) + expected);
    }
    EXPECT_EQ(settings(), own);
    // The second round inserts the same id 'b' again.
    ASSERT_TRUE(db().execute("DELETE FROM meetings"));
  }
}

}  // namespace
}  // namespace corvane::database
