// The repositories' view of the SQL layer: they report errors as display texts (`util::Result`), so these helpers
// run statements through `sqlite.h` and turn its `DbError` into `DbError::text()`. Rows are read by column name.
// Every value reaches SQLite as a bound parameter; statements are never built from data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/pool.h"
#include "database/sqlite.h"
#include "util/result.h"

namespace corvane::database::repo_sql {

using database::Blob;
using database::Value;

inline Value null() { return Null{}; }
template <class T>
Value opt(const std::optional<T>& v) {
  return v ? Value(*v) : null();
}

// A row of a running statement, read by column name with errors as texts.
class Stmt {
 public:
  explicit Stmt(Statement statement) : statement_(std::move(statement)) {}

  util::Result<bool> step();

  util::Result<std::string> text(std::string_view name) const;
  util::Result<std::optional<std::string>> opt_text(std::string_view name) const;
  util::Result<std::int64_t> integer(std::string_view name) const;
  util::Result<std::optional<std::int64_t>> opt_integer(std::string_view name) const;
  util::Result<double> real(std::string_view name) const;
  util::Result<std::optional<double>> opt_real(std::string_view name) const;
  util::Result<std::optional<Blob>> opt_blob(std::string_view name) const;

  const Statement& statement() const { return statement_; }

 private:
  Statement statement_;
};

// Turns a row model's reader (`DbResult<T> from_row(const Statement&)`) into a reader of `Stmt`.
template <class T>
util::Result<T> read_model(const Stmt& s) {
  auto v = T::from_row(s.statement());
  if (!v) return util::fail(v.error().text());
  return std::move(*v);
}

util::Result<Stmt> prepare(Connection& db, std::string_view sql, const std::vector<Value>& params = {});

// Runs a statement that returns no rows; answers the number of rows it changed.
util::Result<std::int64_t> execute(Connection& db, std::string_view sql, const std::vector<Value>& params = {});

// Runs a query and turns each row into a T through `read`; the first failing row fails the whole query.
template <class T, class F>
util::Result<std::vector<T>> query(Connection& db, std::string_view sql, const std::vector<Value>& params, F&& read) {
  auto stmt = prepare(db, sql, params);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<T> out;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    util::Result<T> row = read(*stmt);
    if (!row) return std::unexpected(row.error());
    out.push_back(std::move(*row));
  }
  return out;
}

// A transaction of the SQL layer, with errors as texts; rolled back on destruction unless committed. Writers of
// transcript rows open it immediate, so two writers never both read and then fail to upgrade to the write lock.
class Transaction {
 public:
  using Mode = database::Transaction::Mode;
  static util::Result<Transaction> begin(Connection& db, Mode mode = Mode::Deferred);
  util::Status commit();
  util::Status rollback();

 private:
  explicit Transaction(database::Transaction tx) : tx_(std::move(tx)) {}
  database::Transaction tx_;
};

// Lends a connection of the pool to `f(Connection&)` for one call; a pool that cannot lend fails with its text.
template <class F>
auto with_connection(const Pool& pool, F&& f) -> decltype(f(std::declval<Connection&>())) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(lease.error().text());
  return f(lease->get());
}

// RFC 3339 UTC of now: offset +00:00, a fraction of 3, 6 or 9 digits only when the sub-second part is not zero.
std::string now_rfc3339();
// "YYYY-MM-DD HH:MM:SS" of now in UTC, with the same optional fraction and no zone.
std::string now_sql_datetime();

}  // namespace corvane::database::repo_sql
