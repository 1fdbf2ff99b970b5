/*
 * Passes statements and transactions to the SQL layer and hands failures back as display text
 * instead of a `DbError`. `prepare` gives a `Stmt` that owns its statement; the caller steps it
 * and reads the current row's columns by name. `execute` does the whole run in one call, and
 * `Transaction` wraps the layer's own transaction type.
 */
#include "database/repository_sql.h"

#include "util/time_format.h"

namespace corvane::database::repo_sql {

namespace {
// Takes the result by value so that its payload can be moved out rather than copied.
template <class T>
util::Result<T> as_text_error(DbResult<T> v) {
  if (!v) return util::fail(v.error().text());
  return std::move(*v);
}
}  // namespace

// True means a row is ready to read; false ends the rows, which is where `query` stops.
util::Result<bool> Stmt::step() { return as_text_error(statement_.step()); }

util::Result<std::string> Stmt::text(std::string_view name) const { return as_text_error(statement_.get_text(name)); }
util::Result<std::optional<std::string>> Stmt::opt_text(std::string_view name) const {
  return as_text_error(statement_.get_opt_text(name));
}
util::Result<std::int64_t> Stmt::integer(std::string_view name) const {
  return as_text_error(statement_.get_int64(name));
}
util::Result<std::optional<std::int64_t>> Stmt::opt_integer(std::string_view name) const {
  return as_text_error(statement_.get_opt_int64(name));
}
util::Result<double> Stmt::real(std::string_view name) const { return as_text_error(statement_.get_double(name)); }
util::Result<std::optional<double>> Stmt::opt_real(std::string_view name) const {
  return as_text_error(statement_.get_opt_double(name));
}
util::Result<std::optional<Blob>> Stmt::opt_blob(std::string_view name) const {
  return as_text_error(statement_.get_opt_blob(name));
}

util::Result<Stmt> prepare(Connection& db, std::string_view sql, const std::vector<Value>& params) {
  auto stmt = db.prepare(sql, params);
  if (!stmt) return util::fail(stmt.error().text());
  return Stmt(std::move(*stmt));
}

util::Result<std::int64_t> execute(Connection& db, std::string_view sql, const std::vector<Value>& params) {
  return as_text_error(db.execute(sql, params));
}

util::Result<Transaction> Transaction::begin(Connection& db, Mode mode) {
  auto tx = database::Transaction::begin(db, mode);
  if (!tx) return util::fail(tx.error().text());
  return Transaction(std::move(*tx));
}

util::Status Transaction::commit() {
  if (auto r = tx_.commit(); !r) return util::fail(r.error().text());
  return util::ok();
}

util::Status Transaction::rollback() {
  if (auto r = tx_.rollback(); !r) return util::fail(r.error().text());
  return util::ok();
}

std::string now_rfc3339() { return util::rfc3339(util::now_utc()); }

// The cut relies on the offset being six characters long. For example,
// "2024-05-01T10:20:30.125+00:00" loses the last 6 of its 29 characters, then the 'T' at index 10
// becomes a space: "2024-05-01 10:20:30.125".
std::string now_sql_datetime() {
  std::string s = now_rfc3339();
  s.resize(s.size() - 6);  // drop "+00:00"
  s[10] = ' ';
  return s;
}

}  // namespace corvane::database::repo_sql
