// A thin layer over the SQLite C API: one owned connection, prepared statements with typed binding (by index or
// by name), row reading by column index or name, multi-statement scripts and transactions that roll back when
// they leave scope uncommitted. Errors are values carrying SQLite's primary and extended codes and its message.
//
// Every value reaches SQLite as a bound parameter; nothing here builds SQL out of data.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::database {

// What went wrong in the SQL access layer.
enum class DbErrorKind {
  Database,     // SQLite reported an error (code and message set)
  Io,           // a file operation around the database failed
  Column,       // a column is missing, NULL where a value is required, or of the wrong kind
  Migration,    // the migration runner refused or failed (the text names the version)
  PoolTimedOut, // no connection became free in time
  PoolClosed,   // the pool was closed
  InvalidArgument,  // a store refused the request itself (the text says why); nothing was written
  Other,
};

struct DbError {
  DbErrorKind kind = DbErrorKind::Database;
  int code = SQLITE_ERROR;       // primary SQLite result code (0 for errors not from SQLite)
  int extended_code = SQLITE_ERROR;
  std::string message;           // SQLite's message, or the layer's own text

  // The display text that callers show and log, e.g.
  // "error returned from database: (code: 11) database disk image is malformed".
  std::string text() const;

  static DbError from_db(sqlite3* db, int rc);
  static DbError io(std::string message);
  static DbError column(std::string message);
  static DbError migration(std::string message);
  static DbError other(std::string message);
  static DbError invalid_argument(std::string message);
  // A read that needs one row and found none: ROW_NOT_FOUND_TEXT.
  static DbError row_not_found();
};

inline constexpr std::string_view ROW_NOT_FOUND_TEXT =
    "no rows returned by a query that expected to return at least one row";

template <class T>
using DbResult = std::expected<T, DbError>;
using DbStatus = std::expected<void, DbError>;

inline std::unexpected<DbError> db_fail(DbError error) { return std::unexpected<DbError>(std::move(error)); }

using Blob = std::vector<std::uint8_t>;
struct Null {};

// A value to bind: NULL, integer, real, text or blob.
using Value = std::variant<Null, std::int64_t, double, std::string, Blob>;

// Column addressed by position (0-based) or by name.
using ColumnRef = std::variant<int, std::string_view>;

class Connection;
struct StatementCache;

// The number of prepared statements each connection keeps for reuse; the least recently used one goes first.
inline constexpr std::size_t STATEMENT_CACHE_CAPACITY = 100;

// A prepared statement. Bind parameters (1-based index, or by name including its prefix, ":name"), then step.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binding. Optional values bind NULL when empty.
  DbStatus bind(int index, std::int64_t value);
  DbStatus bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  DbStatus bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  DbStatus bind(int index, double value);
  DbStatus bind(int index, std::string_view value);
  DbStatus bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  DbStatus bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  DbStatus bind(int index, std::span<const std::uint8_t> value);
  DbStatus bind(int index, const Blob& value) { return bind(index, std::span<const std::uint8_t>(value)); }
  DbStatus bind(int index, Null);
  DbStatus bind(int index, const Value& value);
  template <class T>
  DbStatus bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, Null{});
  }
  template <class T>
  DbStatus bind(std::string_view name, const T& value) {
    auto index = parameter_index(name);
    if (!index) return db_fail(index.error());
    return bind(*index, value);
  }
  // Binds every value in order to parameters 1..n.
  DbStatus bind_all(std::span<const Value> values);

  DbResult<int> parameter_index(std::string_view name) const;

  // Runs one step: true when a row is ready, false when the statement is done.
  DbResult<bool> step();
  // Steps to completion, discarding rows.
  DbStatus run();
  // Resets for another run; bindings stay unless cleared.
  void reset();
  void clear_bindings();

  // Reading the current row. A name that the result does not have is a column error naming it.
  int column_count() const;
  std::string column_name(int index) const;
  DbResult<int> column_index(std::string_view name) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  DbResult<int> column_type(ColumnRef column) const;
  DbResult<bool> is_null(ColumnRef column) const;

  // Required readers fail on NULL and on a storage class the kind cannot take (an integer column reads as
  // real; text and blob are not numbers).
  DbResult<std::int64_t> get_int64(ColumnRef column) const;
  DbResult<double> get_double(ColumnRef column) const;
  DbResult<std::string> get_text(ColumnRef column) const;
  DbResult<Blob> get_blob(ColumnRef column) const;
  DbResult<bool> get_bool(ColumnRef column) const;  // integer: 0 false, anything else true
  // Optional readers answer nothing on NULL.
  DbResult<std::optional<std::int64_t>> get_opt_int64(ColumnRef column) const;
  DbResult<std::optional<double>> get_opt_double(ColumnRef column) const;
  DbResult<std::optional<std::string>> get_opt_text(ColumnRef column) const;
  DbResult<std::optional<Blob>> get_opt_blob(ColumnRef column) const;
  DbResult<std::optional<bool>> get_opt_bool(ColumnRef column) const;

  sqlite3_stmt* raw() const { return stmt_; }
  std::string_view sql() const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<StatementCache> cache = {})
      : db_(db), stmt_(stmt), cache_(std::move(cache)) {}
  DbResult<int> resolve(ColumnRef column) const;
  DbError column_error(int index, std::string_view what) const;
  void release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<StatementCache> cache_;  // where the statement goes back when done; empty: finalized
};

struct OpenOptions {
  bool create = false;            // create a missing file (otherwise a missing file fails the open)
  bool read_only = false;
  std::optional<std::string> journal_mode;  // e.g. "WAL"; unset keeps the file's mode
  bool foreign_keys = true;
  std::chrono::milliseconds busy_timeout{5000};
};

// One owned SQLite connection. Move-only; closes on destruction.
class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  static DbResult<Connection> open(const std::filesystem::path& path, const OpenOptions& options = {});

  // Statements come from the connection's cache when the same SQL text was prepared before (reset, bindings
  // cleared) and go back to it when destroyed.
  DbResult<Statement> prepare(std::string_view sql);
  // Prepares and binds in one go.
  DbResult<Statement> prepare(std::string_view sql, std::span<const Value> params);
  // A statement whose text is not expected again (one built for a count of rows): prepared anew, finalized when
  // destroyed, never kept in the cache.
  DbResult<Statement> prepare_once(std::string_view sql);

  // Runs a script of one or more statements without parameters (schema, pragmas).
  DbStatus execute_script(std::string_view sql);
  // Runs one statement with bound parameters; answers the number of rows it changed.
  DbResult<std::int64_t> execute(std::string_view sql, std::span<const Value> params = {});
  DbResult<std::int64_t> execute(std::string_view sql, std::initializer_list<Value> params) {
    return execute(sql, std::span<const Value>(params.begin(), params.size()));
  }

  // Runs a query and turns each row into a T through `read(Statement&) -> DbResult<T>`; the first failing row
  // fails the whole query.
  template <class T, class F>
  DbResult<std::vector<T>> query(std::string_view sql, std::span<const Value> params, F&& read) {
    auto stmt = prepare(sql, params);
    if (!stmt) return db_fail(stmt.error());
    std::vector<T> out;
    for (;;) {
      auto more = stmt->step();
      if (!more) return db_fail(more.error());
      if (!*more) break;
      DbResult<T> row = read(*stmt);
      if (!row) return db_fail(row.error());
      out.push_back(std::move(*row));
    }
    return out;
  }
  // The first row through `read`, or nothing when the query returns no row.
  template <class T, class F>
  DbResult<std::optional<T>> query_optional(std::string_view sql, std::span<const Value> params, F&& read) {
    auto stmt = prepare(sql, params);
    if (!stmt) return db_fail(stmt.error());
    auto more = stmt->step();
    if (!more) return db_fail(more.error());
    if (!*more) return std::optional<T>{};
    DbResult<T> row = read(*stmt);
    if (!row) return db_fail(row.error());
    return std::optional<T>(std::move(*row));
  }

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  bool in_transaction() const;
  // A cheap round trip that shows the connection still works.
  bool ping();

  // Prepared statements kept for reuse now (at most STATEMENT_CACHE_CAPACITY).
  std::size_t cached_statement_count() const;

  sqlite3* raw() const { return db_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  void close();

  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
  std::shared_ptr<StatementCache> cache_;
};

// A transaction on one connection: BEGIN on creation, ROLLBACK on destruction unless committed.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };
  static DbResult<Transaction> begin(Connection& connection, Mode mode = Mode::Deferred);
  Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  DbStatus commit();
  DbStatus rollback();
  Connection& connection() { return *connection_; }

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_ = nullptr;
};

}  // namespace corvane::database
