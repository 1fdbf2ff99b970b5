// The connection pool of one SQLite file: a shared, reference-counted handle over at most `max_connections`
// connections. `acquire` lends one connection (a guard that gives it back when destroyed); callers that find
// every connection lent wait, served in arrival order, up to `acquire_timeout`. Idle connections are closed after
// `idle_timeout`, every connection is replaced after `max_lifetime`, and a connection is tested before it is
// lent. Copies of a `Pool` share the one pool; `close` makes it refuse new requests and waits for lent
// connections to come back.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>

#include "database/sqlite.h"

namespace corvane::database {

// The clock that drives the idle and lifetime limits (injected in tests).
using PoolClock = std::function<std::chrono::steady_clock::time_point()>;

struct PoolOptions {
  std::size_t max_connections = 10;
  std::size_t min_connections = 0;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{10 * 60'000};
  std::chrono::milliseconds max_lifetime{30 * 60'000};
  bool test_before_acquire = true;
  // Per connection: foreign keys, busy time-out; a missing file is never created by the pool.
  bool foreign_keys = true;
  std::chrono::milliseconds busy_timeout{5'000};
  PoolClock clock;  // empty: std::chrono::steady_clock::now
};

class Pool;

// A lent connection. Gives the connection back to its pool when destroyed (or closes it when the pool is
// closed or the connection is past its lifetime).
class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() { return *connection_; }
  Connection* operator->() { return connection_.get(); }
  Connection& get() { return *connection_; }
  sqlite3* raw() { return connection_ ? connection_->raw() : nullptr; }
  explicit operator bool() const { return connection_ != nullptr; }

  // Closes the connection instead of giving it back (after an error that leaves it unusable).
  void discard();

  struct Impl;

 private:
  friend class Pool;
  PooledConnection(std::shared_ptr<Impl> pool, std::unique_ptr<Connection> connection,
                   std::chrono::steady_clock::time_point created)
      : pool_(std::move(pool)), connection_(std::move(connection)), created_(created) {}
  void give_back();

  std::shared_ptr<Impl> pool_;
  std::unique_ptr<Connection> connection_;
  std::chrono::steady_clock::time_point created_{};
};

class Pool {
 public:
  Pool() = default;  // an empty handle; every operation fails with PoolClosed

  // Opens the pool on an existing file and opens one connection at once, so a file that cannot be opened fails
  // here rather than at the first query.
  static DbResult<Pool> connect(const std::filesystem::path& path, PoolOptions options = {});

  // Lends a connection, waiting up to the acquire time-out (PoolTimedOut) or failing on a closed pool.
  DbResult<PooledConnection> acquire() const;

  // Runs a script of statements without parameters on any connection.
  DbStatus execute_script(std::string_view sql) const;
  // Runs one parameterised statement on any connection; answers the number of changed rows.
  DbResult<std::int64_t> execute(std::string_view sql, std::span<const Value> params = {}) const;
  DbResult<std::int64_t> execute(std::string_view sql, std::initializer_list<Value> params) const {
    return execute(sql, std::span<const Value>(params.begin(), params.size()));
  }

  // Refuses new requests, closes idle connections at once and waits until every lent connection is back.
  void close() const;
  bool is_closed() const;

  // Connections open (idle + lent) and idle now.
  std::size_t size() const;
  std::size_t idle() const;
  // Callers waiting for a connection now.
  std::size_t waiting() const;
  // Closes idle connections that are past their idle or lifetime limit (also done at every acquire).
  void reap() const;

  const std::filesystem::path& path() const;
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  std::shared_ptr<PooledConnection::Impl> impl_;
};

}  // namespace corvane::database
