// Support of the gateway tests that need a database: a real SQLite file in a private temporary folder, empty
// (not migrated: the gateway makes its own tables), opened through the pool.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "database/pool.h"
#include "database/sqlite.h"
#include "gateway/server/request_writes.h"
#include "util/testing/temp_dir.h"

namespace corvane::gateway::testing {

class GatewayDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = database::Connection::open(tmp_ / "gateway.sqlite", {.create = true});
    ASSERT_TRUE(created) << created.error().text();
    auto pool = database::Pool::connect(tmp_ / "gateway.sqlite");
    ASSERT_TRUE(pool) << pool.error().text();
    pool_ = *pool;
  }
  void TearDown() override {
    request_writes::flush();
    pool_.close();
  }

  void exec(const std::string& sql, std::vector<database::Value> params = {}) {
    auto r = pool_.execute(sql, params);
    ASSERT_TRUE(r) << r.error().text() << " in " << sql;
  }
  // The first column of every row, as text.
  // Both readers first wait for the queued bookkeeping writes (request_writes.h), as a later request would see them.
  std::vector<std::string> texts(const std::string& sql, std::vector<database::Value> params = {}) {
    request_writes::flush();
    auto c = pool_.acquire();
    EXPECT_TRUE(c);
    auto rows = (*c)->query<std::string>(sql, params, [](const database::Statement& s) -> database::DbResult<std::string> {
      auto null = s.is_null(0);
      if (null && *null) return std::string("NULL");
      return s.get_text(0);
    });
    EXPECT_TRUE(rows) << rows.error().text();
    return rows ? *rows : std::vector<std::string>{};
  }
  std::int64_t count(const std::string& sql, std::vector<database::Value> params = {}) {
    request_writes::flush();
    auto c = pool_.acquire();
    auto n = (*c)->query_optional<std::int64_t>(sql, params, [](const database::Statement& s) { return s.get_int64(0); });
    return n && *n ? **n : -1;
  }

  util::testing::TempDir tmp_{"cz-gateway-db"};
  database::Pool pool_;
};

}  // namespace corvane::gateway::testing
