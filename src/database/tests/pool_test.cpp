/*
 * Exercises the SQLite wrapper and the connection pool against real files. The Sqlite tests cover
 * binding, typed reads, the statement cache, error codes and rollback on a single connection. The
 * Pool tests cover waiting, expiry, closing and failed connects. They avoid guessing at timing:
 * threads are lined up by polling waiting() or is_closed(), and idle time comes from a clock that
 * the test moves by hand.
 */
#include "database/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "database/tests/db_test_support.h"

namespace corvane::database {
namespace {

using db_testing::TempDir;
using namespace std::chrono_literals;

// Creates the file that the tests then open without the create option. The connection closes on
// return, but the tables and the WAL mode stay in the file.
std::filesystem::path make_db(const TempDir& dir) {
  auto path = dir / "p.sqlite";
  auto c = Connection::open(path, {.create = true, .journal_mode = "WAL"}).value();
  EXPECT_TRUE(c.execute_script("CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                               "CREATE TABLE child (p INTEGER REFERENCES parent(id));"
                               "CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB);"));
  return path;
}

TEST(Sqlite, BindsAndReadsEveryKindByIndexAndName) {
  TempDir dir;
  auto c = Connection::open(make_db(dir)).value();
  // The named parameter comes first and so takes index 1, which leaves 2 to 4 to be bound by
  // number.
  auto ins = c.prepare("INSERT INTO t (i, r, s, b) VALUES (:i, ?2, ?3, ?4)").value();
  ASSERT_TRUE(ins.bind(":i", std::int64_t{-7}));
  ASSERT_TRUE(ins.bind(2, 0.5));
  ASSERT_TRUE(ins.bind(3, std::string("it's; DROP TABLE t")));
  // SQLite binds NULL when a blob's pointer is null, and an empty vector may have such a pointer,
  // so the empty case needs its own check.
  ASSERT_TRUE(ins.bind(4, Blob{}));
  ASSERT_TRUE(ins.run());
  ASSERT_TRUE(c.execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4)", {Null{}, Null{}, Null{}, Blob{1, 2}}));

  // The columns are in the reverse order of the table, so a read by index must follow the SELECT:
  // index 2, counted from 0, is r.
  auto st = c.prepare("SELECT b, s, r, i FROM t ORDER BY rowid").value();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.get_int64("i").value(), -7);
  EXPECT_EQ(st.get_double(2).value(), 0.5);
  EXPECT_EQ(st.get_text("s").value(), "it's; DROP TABLE t");
  EXPECT_EQ(st.get_blob("b").value(), Blob{});  // zero-length, not NULL
  EXPECT_FALSE(st.get_int64("s"));              // text is not a number
  // An unknown column name is an error, not an empty value.
  EXPECT_FALSE(st.get_text("nope"));
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.get_opt_int64("i").value(), std::nullopt);
  // The plain getters refuse NULL and name the column, while the get_opt ones return an empty
  // optional.
  auto null_text = st.get_text("s");
  ASSERT_FALSE(null_text);
  EXPECT_NE(null_text.error().text().find("\"s\""), std::string::npos);
  EXPECT_EQ(st.get_opt_blob("b").value(), (Blob{1, 2}));
  // Running out of rows is a successful step that yields false, not an error.
  EXPECT_FALSE(st.step().value());
}

TEST(Sqlite, RepeatedStatementComesFromTheCacheResetAndUnbound) {
  TempDir dir;
  auto c = Connection::open(make_db(dir)).value();
  ASSERT_TRUE(c.execute("INSERT INTO t (i) VALUES (1), (2)"));
  const std::string sql = "SELECT i FROM t WHERE i >= ? ORDER BY i";
  sqlite3_stmt* first = nullptr;
  {
    auto st = c.prepare(sql, std::vector<Value>{std::int64_t{1}}).value();
    // The raw pointer identifies the compiled statement, so the test can tell later whether it was
    // reused or compiled anew.
    first = st.raw();
    ASSERT_TRUE(st.step().value());  // left mid-way: the cache must reset it
  }
  const std::size_t cached = c.cached_statement_count();
  // Only a lower bound, since the INSERT above may have left its own statement in the cache.
  EXPECT_GE(cached, 1u);
  {
    auto again = c.prepare(sql).value();
    EXPECT_EQ(again.raw(), first);
    EXPECT_EQ(c.cached_statement_count(), cached - 1);  // lent out, not shared
    EXPECT_EQ(sqlite3_bind_parameter_count(again.raw()), 1);
    // Reset and unbound: `i >= NULL` matches no row (a statement left as it was would give row 2, one only reset
    // row 1).
    EXPECT_FALSE(again.step().value());
  }
  // Distinct statements beyond the capacity push the least recently used out.
  for (std::size_t i = 0; i < STATEMENT_CACHE_CAPACITY + 5; ++i) {
    // Each temporary Statement dies at the end of this line and goes back to the cache, so the
    // loop offers five more than fit.
    ASSERT_TRUE(c.prepare("SELECT " + std::to_string(i)));
  }
  EXPECT_EQ(c.cached_statement_count(), STATEMENT_CACHE_CAPACITY);
}

TEST(Sqlite, StatementOutlivingItsConnectionIsFinalizedSafely) {
  TempDir dir;
  // Declared outside the block so that it is destroyed after the connection that made it.
  Statement kept;
  {
    auto c = Connection::open(make_db(dir)).value();
    kept = c.prepare("SELECT 1").value();
  }
  kept = Statement();  // must not touch the closed connection's cache
  SUCCEED();
}

TEST(Sqlite, ErrorsCarryCodeAndMessageAndTransactionsRollBack) {
  TempDir dir;
  auto c = Connection::open(make_db(dir)).value();
  // The parent table is still empty, so the reference to row 1 has nothing to point at.
  auto fk = c.execute("INSERT INTO child VALUES (1)");
  ASSERT_FALSE(fk);  // foreign keys are on
  EXPECT_EQ(fk.error().code, SQLITE_CONSTRAINT);
  // The extended code holds the primary one in its low byte: 19 + 3 * 256 = 787, the number in the
  // message below.
  EXPECT_EQ(fk.error().extended_code, SQLITE_CONSTRAINT_FOREIGNKEY);
  EXPECT_EQ(fk.error().text(), "error returned from database: (code: 787) FOREIGN KEY constraint failed");
  {
    // There is no commit, so leaving the block rolls the insert back and only id 2 is found below.
    auto tx = Transaction::begin(c).value();
    ASSERT_TRUE(c.execute("INSERT INTO parent VALUES (1)"));
  }
  {
    auto tx = Transaction::begin(c).value();
    ASSERT_TRUE(c.execute("INSERT INTO parent VALUES (2)"));
    ASSERT_TRUE(tx.commit());
  }
  auto ids = c.query<std::int64_t>("SELECT id FROM parent", {}, [](const Statement& s) { return s.get_int64(0); });
  EXPECT_EQ(ids.value(), std::vector<std::int64_t>{2});
  EXPECT_FALSE(Connection::open(dir / "missing.sqlite"));  // never created by a plain open
}

TEST(Pool, WaitersAreServedInArrivalOrderAndTimeOut) {
  TempDir dir;
  // With a single connection, every acquire after the first has to queue.
  auto pool = Pool::connect(make_db(dir), {.max_connections = 1, .acquire_timeout = 5s}).value();
  auto held = pool.acquire().value();
  std::vector<int> order;
  std::mutex m;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      auto c = pool.acquire();
      ASSERT_TRUE(c);
      std::lock_guard lock(m);
      // c is still held here and is the only connection, so the next waiter cannot be served
      // before this entry is written. That makes the list the order of service.
      order.push_back(i);
    });
    // Each waiter queued before the next one starts.
    while (pool.waiting() != static_cast<std::size_t>(i + 1)) std::this_thread::yield();
  }
  held = {};
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));

  auto short_pool = Pool::connect(dir / "p.sqlite", {.max_connections = 1, .acquire_timeout = 20ms}).value();
  // Holding the only connection makes the next acquire run into its 20 ms limit.
  auto one = short_pool.acquire().value();
  auto two = short_pool.acquire();
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().kind, DbErrorKind::PoolTimedOut);
}

TEST(Pool, IdleAndLifetimeLimitsFollowTheInjectedClock) {
  TempDir dir;
  // The time is shared through a pointer, so the clock copied into the pool sees each step made
  // here. The limits themselves stay at their defaults.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  PoolOptions o;
  o.clock = [now] { return *now; };
  auto pool = Pool::connect(make_db(dir), o).value();
  {
    // Both are held at once, which forces the pool to open a second connection. Leaving the block
    // returns them and starts their idle time.
    auto a = pool.acquire().value();
    auto b = pool.acquire().value();
  }
  EXPECT_EQ(pool.size(), 2u);
  *now += 9min;
  pool.reap();
  EXPECT_EQ(pool.size(), 2u);
  *now += 1min;  // ten minutes idle
  pool.reap();
  EXPECT_EQ(pool.size(), 0u);

  auto conn = pool.acquire().value();
  *now += 31min;  // past its lifetime while lent: closed on return
  conn = {};
  EXPECT_EQ(pool.size(), 0u);
}

TEST(Pool, CloseWaitsForLentConnectionsAndRefusesNewOnes) {
  TempDir dir;
  auto pool = Pool::connect(make_db(dir)).value();
  auto lent = pool.acquire().value();
  std::atomic<bool> closed{false};
  // close() blocks until the lent connection is back, so it needs a thread of its own.
  std::thread closer([&] {
    pool.close();
    closed = true;
  });
  while (!pool.is_closed()) std::this_thread::yield();
  // The pool counts as closed before close() has finished waiting, so a new request is refused at
  // once instead of queueing.
  EXPECT_EQ(pool.acquire().error().kind, DbErrorKind::PoolClosed);
  EXPECT_FALSE(closed.load());
  // Giving the connection back is what lets close() return. Joining before this would hang.
  lent = {};
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(pool.size(), 0u);
}

TEST(Pool, ConnectFailsAtOnceOnAFileThatCannotBeOpened) {
  TempDir dir;
  EXPECT_FALSE(Pool::connect(dir / "absent.sqlite"));
  // SQLite does not read a file's header when it opens it, so this error shows that connect also
  // reads from the file.
  db_testing::write_file(dir / "junk.sqlite", std::string(4096, 'x'));
  auto junk = Pool::connect(dir / "junk.sqlite");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().code, SQLITE_NOTADB);
}

}  // namespace
}  // namespace corvane::database
