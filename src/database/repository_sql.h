// Statement helpers shared by the repositories: prepare, bind parameters by position, step through rows and
// read columns by name. Every value reaches SQLite as a bound parameter; statements are never built from data.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "database/pool.h"
#include "util/result.h"

namespace corvane::database::repo_sql {

using Blob = std::vector<std::uint8_t>;
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

inline Value null() { return std::monostate{}; }
inline Value opt(const std::optional<std::string>& v) { return v ? Value(*v) : null(); }
inline Value opt(const std::optional<double>& v) { return v ? Value(*v) : null(); }
inline Value opt(const std::optional<std::int64_t>& v) { return v ? Value(*v) : null(); }
inline Value opt(const std::optional<Blob>& v) { return v ? Value(*v) : null(); }

// The text of SQLite's last error on `db`, in the form the callers show.
std::string error_text(sqlite3* db, int rc);

class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Stmt(Stmt&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Stmt& operator=(Stmt&& other) noexcept {
    std::swap(db_, other.db_);
    std::swap(stmt_, other.stmt_);
    return *this;
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() {
    if (stmt_) sqlite3_finalize(stmt_);
  }

  util::Status bind_all(const std::vector<Value>& params);
  // True when a row is ready, false when the statement is done.
  util::Result<bool> step();

  // Column access by name; a missing column is an error naming it.
  util::Result<int> index(std::string_view name) const;
  bool is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
  util::Result<std::string> text(std::string_view name) const;
  util::Result<std::optional<std::string>> opt_text(std::string_view name) const;
  util::Result<std::int64_t> integer(std::string_view name) const;
  util::Result<std::optional<std::int64_t>> opt_integer(std::string_view name) const;
  util::Result<double> real(std::string_view name) const;
  util::Result<std::optional<double>> opt_real(std::string_view name) const;
  util::Result<std::optional<Blob>> opt_blob(std::string_view name) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

util::Result<Stmt> prepare(sqlite3* db, std::string_view sql, const std::vector<Value>& params = {});

// Runs a statement that returns no rows; answers the number of rows it changed.
util::Result<std::int64_t> execute(sqlite3* db, std::string_view sql, const std::vector<Value>& params = {});

// Runs a query and turns each row into a T through `read`.
template <class T, class F>
util::Result<std::vector<T>> query(sqlite3* db, std::string_view sql, const std::vector<Value>& params, F&& read) {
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

// A transaction on one connection; rolled back on destruction unless committed.
class Transaction {
 public:
  static util::Result<Transaction> begin(sqlite3* db);
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  util::Status commit();
  util::Status rollback();

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// Lends a connection of the pool to `f(sqlite3*)` for one call; a pool that cannot lend fails with its text.
template <class F>
auto with_connection(const Pool& pool, F&& f) -> decltype(f(static_cast<sqlite3*>(nullptr))) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(lease.error().text());
  return f(lease->raw());
}

// RFC 3339 UTC of now: offset +00:00, a fraction of 3, 6 or 9 digits only when the sub-second part is not zero.
std::string now_rfc3339();
// The same instant form for a given count of nanoseconds since 1970.
std::string format_rfc3339(std::int64_t unix_nanos);

// "YYYY-MM-DD HH:MM:SS" of now in UTC, with the same optional fraction and no zone.
std::string now_sql_datetime();

// Decodes a stored date-time to nanoseconds since 1970 (UTC): RFC 3339 or the SQLite text forms
// (date, space or T, HH:MM[:SS[.fraction]], optional Z or +HH:MM; no zone means UTC), an INTEGER of seconds or a
// REAL Julian day. None when the value matches no form.
std::optional<std::int64_t> decode_datetime(const Stmt& stmt, int column);
std::optional<std::int64_t> parse_datetime_text(std::string_view text);

// Random version 4 UUID, hyphenated lower-case.
std::string random_uuid_v4();

}  // namespace corvane::database::repo_sql
