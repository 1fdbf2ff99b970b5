/*
 * Implements the SQL access layer over the SQLite C API: statements are prepared, bound, stepped
 * and read, and each failure comes back as an error value. Opening a connection creates a
 * statement cache that the connection and its lent statements share. Preparing takes an idle
 * statement out of that cache or compiles one, and the statement's destructor puts it back. Bind
 * before the first step, and read columns only after a step has answered true. Transactions borrow
 * a connection and roll back when dropped unfinished.
 */
#include "database/sqlite.h"

#include <fmt/format.h>

#include <list>

namespace corvane::database {

std::string DbError::text() const {
  // The SQLite case prints the extended code, so a unique-key failure shows 2067 and not its
  // primary code 19. The pool cases have fixed texts and ignore the message.
  switch (kind) {
    case DbErrorKind::Database:
      return fmt::format("error returned from database: (code: {}) {}", extended_code, message);
    case DbErrorKind::Io:
      return fmt::format("error communicating with database: {}", message);
    case DbErrorKind::Column:
    case DbErrorKind::Migration:
    case DbErrorKind::Other:
    case DbErrorKind::InvalidArgument:
      return message;
    case DbErrorKind::PoolTimedOut:
      return "pool timed out while waiting for an open connection";
    case DbErrorKind::PoolClosed:
      return "attempted to acquire a connection on a closed pool";
  }
  // Reached only by a kind outside the enumerators, since each enumerator returns inside the
  // switch.
  return message;
}

DbError DbError::row_not_found() { return other(std::string(ROW_NOT_FOUND_TEXT)); }

// Must run before another call on the same connection, because the extended code and message are
// read from the connection's latest error and not from the result code alone.
DbError DbError::from_db(sqlite3* db, int rc) {
  // A connection that has seen a damaged image must not checkpoint into it (or remove the write-ahead log) when
  // it closes: committed transactions that live only in the log are kept for recovery.
  if (db && ((rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB)) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  DbError e;
  e.kind = DbErrorKind::Database;
  // The low byte of a result code is its primary code: 2067 & 0xff = 19, SQLITE_CONSTRAINT.
  e.code = rc & 0xff;
  e.extended_code = db ? sqlite3_extended_errcode(db) : rc;
  if (db && sqlite3_errcode(db) != SQLITE_OK) {
    e.message = sqlite3_errmsg(db);
  } else {
    // With no connection, or one that holds no error, its message would say nothing about this
    // failure, so the text is looked up from the result code itself.
    e.extended_code = rc;
    e.message = sqlite3_errstr(rc);
  }
  return e;
}

namespace {
// Both codes are set to 0 because a fresh DbError starts with SQLITE_ERROR in them, which would
// make the layer's own errors look like SQLite's.
DbError make(DbErrorKind kind, std::string message) {
  DbError e;
  e.kind = kind;
  e.code = 0;
  e.extended_code = 0;
  e.message = std::move(message);
  return e;
}
}  // namespace

DbError DbError::io(std::string message) { return make(DbErrorKind::Io, std::move(message)); }
DbError DbError::column(std::string message) { return make(DbErrorKind::Column, std::move(message)); }
DbError DbError::migration(std::string message) { return make(DbErrorKind::Migration, std::move(message)); }
DbError DbError::other(std::string message) { return make(DbErrorKind::Other, std::move(message)); }
DbError DbError::invalid_argument(std::string message) {
  return make(DbErrorKind::InvalidArgument, std::move(message));
}

// ---------------------------------------------------------------------------------------------------------------
// Statement
// ---------------------------------------------------------------------------------------------------------------

// The idle prepared statements of one connection, most recently used first. A connection is used by one thread
// at a time, so the cache needs no lock. Once the connection closes, statements still lent are finalized when
// they are done instead of coming back.
struct StatementCache {
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt;
  };
  std::list<Entry> idle;
  bool closed = false;

  // Taking removes the entry, so one statement is never lent twice. Preparing the same SQL while
  // the first is still in use finds nothing here and compiles a second; both come back later as
  // separate entries with equal text.
  sqlite3_stmt* take(std::string_view sql) {
    for (auto it = idle.begin(); it != idle.end(); ++it) {
      if (it->sql == sql) {
        sqlite3_stmt* stmt = it->stmt;
        idle.erase(it);
        return stmt;
      }
    }
    return nullptr;
  }

  // Takes ownership of the statement: it is either kept idle or finalized, and the caller must not
  // use it afterwards.
  void put(sqlite3_stmt* stmt) {
    const char* text = sqlite3_sql(stmt);
    if (closed || !text) {
      sqlite3_finalize(stmt);
      return;
    }
    // The reset ends a half-read query, which could otherwise hold its read lock while idle. Its
    // result is ignored, as it only repeats the last step's failure. Clearing the bindings keeps
    // old values from reaching the next user.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    idle.push_front(Entry{text, stmt});
    // The back of the list has been idle longest, so with 100 entries kept, returning one more
    // finalizes that one.
    while (idle.size() > STATEMENT_CACHE_CAPACITY) {
      sqlite3_finalize(idle.back().stmt);
      idle.pop_back();
    }
  }

  // Lent statements are not touched here; they hold the cache through their shared pointer, and
  // the closed flag makes put finalize them when they are done.
  void close() {
    closed = true;
    for (auto& e : idle) sqlite3_finalize(e.stmt);
    idle.clear();
  }
};

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), cache_(std::move(other.cache_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far must go back before its pointer is overwritten, or it would leak.
    // The self-assignment check keeps this from giving away the very statement being assigned.
    release();
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Statement::~Statement() { release(); }

// Safe to repeat: the pointer is cleared as the statement is handed over, so a moved-from or
// already released object does nothing.
void Statement::release() {
  if (!stmt_) return;
  if (cache_) {
    cache_->put(std::exchange(stmt_, nullptr));
  } else {
    sqlite3_finalize(std::exchange(stmt_, nullptr));
  }
  cache_.reset();
}

namespace {
DbStatus check_bind(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) return db_fail(DbError::from_db(db, rc));
  return {};
}
}  // namespace

DbStatus Statement::bind(int index, std::int64_t value) {
  return check_bind(db_, sqlite3_bind_int64(stmt_, index, value));
}
DbStatus Statement::bind(int index, double value) { return check_bind(db_, sqlite3_bind_double(stmt_, index, value)); }
DbStatus Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // away before the statement runs. The length is passed, so the text needs no terminating NUL.
  return check_bind(db_, sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
DbStatus Statement::bind(int index, std::span<const std::uint8_t> value) {
  // An empty blob stays a zero-length BLOB, not NULL.
  if (value.empty()) return check_bind(db_, sqlite3_bind_zeroblob(stmt_, index, 0));
  return check_bind(db_, sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
}
DbStatus Statement::bind(int index, Null) { return check_bind(db_, sqlite3_bind_null(stmt_, index)); }
// Dispatches on the alternative held: text and blobs go through the view overloads, while NULL,
// integers and reals go straight to their own.
DbStatus Statement::bind(int index, const Value& value) {
  return std::visit(
      [&](const auto& v) -> DbStatus {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return bind(index, std::string_view(v));
        } else if constexpr (std::is_same_v<V, Blob>) {
          return bind(index, std::span<const std::uint8_t>(v));
        } else {
          return bind(index, v);
        }
      },
      value);
}

DbStatus Statement::bind_all(std::span<const Value> values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers parameters from 1, so values[0] goes to parameter 1. The first failure stops
    // the loop and leaves the earlier parameters bound.
    if (auto s = bind(static_cast<int>(i + 1), values[i]); !s) return s;
  }
  return {};
}

DbResult<int> Statement::parameter_index(std::string_view name) const {
  // The C API needs a NUL-terminated name, which a string_view does not promise. It answers 0 for
  // an unknown name, as real indexes start at 1.
  std::string n(name);
  int index = sqlite3_bind_parameter_index(stmt_, n.c_str());
  if (index == 0) return db_fail(DbError::other(fmt::format("no parameter named {} in statement", name)));
  return index;
}

DbResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is captured before the reset, while the connection still describes this failure. The
  // reset then makes the statement ready for another run, with its bindings kept.
  DbError error = DbError::from_db(db_, rc);
  sqlite3_reset(stmt_);
  return db_fail(std::move(error));
}

DbStatus Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return db_fail(more.error());
    if (!*more) return {};
  }
}

void Statement::reset() { sqlite3_reset(stmt_); }
void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? name : "";
}

DbResult<int> Statement::column_index(std::string_view name) const {
  int n = column_count();
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(stmt_, i);
    // The match is exact, including case, and the first column wins when a join returns the same
    // name twice.
    if (c && name == c) return i;
  }
  return db_fail(DbError::column(fmt::format("no column found for name: {}", name)));
}

// An index is checked here because SQLite leaves reading a column outside the result undefined.
// With 3 columns, 0 to 2 pass and 3 is an error.
DbResult<int> Statement::resolve(ColumnRef column) const {
  if (auto* i = std::get_if<int>(&column)) {
    if (*i < 0 || *i >= column_count()) {
      return db_fail(DbError::column(fmt::format("column index out of bounds: the len is {}, but the index is {}",
                                                 column_count(), *i)));
    }
    return *i;
  }
  return column_index(std::get<std::string_view>(column));
}

DbError Statement::column_error(int index, std::string_view what) const {
  return DbError::column(fmt::format("error occurred while decoding column \"{}\": {}", column_name(index), what));
}

DbResult<int> Statement::column_type(ColumnRef column) const {
  auto i = resolve(column);
  if (!i) return db_fail(i.error());
  return sqlite3_column_type(stmt_, *i);
}

DbResult<bool> Statement::is_null(ColumnRef column) const {
  auto t = column_type(column);
  if (!t) return db_fail(t.error());
  return *t == SQLITE_NULL;
}

namespace {
const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}
}  // namespace

// The storage class is checked before the value is read, because SQLite would otherwise convert
// silently, for example turning the text "abc" into 0. NULL is an empty optional, not an error.
DbResult<std::optional<std::int64_t>> Statement::get_opt_int64(ColumnRef column) const {
  auto i = resolve(column);
  if (!i) return db_fail(i.error());
  int t = sqlite3_column_type(stmt_, *i);
  if (t == SQLITE_NULL) return std::optional<std::int64_t>{};
  if (t != SQLITE_INTEGER) {
    return db_fail(column_error(*i, fmt::format("mismatched types; expected INTEGER, found {}", type_name(t))));
  }
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, *i));
}

DbResult<std::optional<double>> Statement::get_opt_double(ColumnRef column) const {
  auto i = resolve(column);
  if (!i) return db_fail(i.error());
  int t = sqlite3_column_type(stmt_, *i);
  if (t == SQLITE_NULL) return std::optional<double>{};
  // Integers are accepted too, since a whole number may be stored as INTEGER: a stored 3 reads as
  // 3.0.
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) {
    return db_fail(column_error(*i, fmt::format("mismatched types; expected REAL, found {}", type_name(t))));
  }
  return std::optional<double>(sqlite3_column_double(stmt_, *i));
}

DbResult<std::optional<std::string>> Statement::get_opt_text(ColumnRef column) const {
  auto i = resolve(column);
  if (!i) return db_fail(i.error());
  int t = sqlite3_column_type(stmt_, *i);
  if (t == SQLITE_NULL) return std::optional<std::string>{};
  if (t != SQLITE_TEXT) {
    return db_fail(column_error(*i, fmt::format("mismatched types; expected TEXT, found {}", type_name(t))));
  }
  // The text is fetched before its length, so that the byte count belongs to the UTF-8 form.
  // Building the string from that count keeps any embedded NUL characters.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, *i));
  int n = sqlite3_column_bytes(stmt_, *i);
  return std::optional<std::string>(std::string(p ? p : "", static_cast<std::size_t>(n)));
}

DbResult<std::optional<Blob>> Statement::get_opt_blob(ColumnRef column) const {
  auto i = resolve(column);
  if (!i) return db_fail(i.error());
  int t = sqlite3_column_type(stmt_, *i);
  if (t == SQLITE_NULL) return std::optional<Blob>{};
  if (t != SQLITE_BLOB) {
    return db_fail(column_error(*i, fmt::format("mismatched types; expected BLOB, found {}", type_name(t))));
  }
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, *i));
  int n = sqlite3_column_bytes(stmt_, *i);
  // SQLite gives a null pointer for a zero-length BLOB, which becomes an empty Blob; a NULL column
  // has already returned an empty optional above.
  return std::optional<Blob>(p ? Blob(p, p + n) : Blob{});
}

DbResult<std::optional<bool>> Statement::get_opt_bool(ColumnRef column) const {
  auto v = get_opt_int64(column);
  if (!v) return db_fail(v.error());
  if (!*v) return std::optional<bool>{};
  return std::optional<bool>(**v != 0);
}

// Forms the whole body of a required reader. The column is resolved to an index first, so that the
// NULL error can name the column, and the optional reader then does the type check.
#define CZ_REQUIRED(T, getter)                                                                         \
  auto i = resolve(column);                                                                                 \
  if (!i) return db_fail(i.error());                                                                        \
  auto v = getter(*i);                                                                                      \
  if (!v) return db_fail(v.error());                                                                        \
  if (!*v) return db_fail(column_error(*i, "unexpected null; try decoding as an optional"));               \
  return T(std::move(**v));

DbResult<std::int64_t> Statement::get_int64(ColumnRef column) const { CZ_REQUIRED(std::int64_t, get_opt_int64) }
DbResult<double> Statement::get_double(ColumnRef column) const { CZ_REQUIRED(double, get_opt_double) }
DbResult<std::string> Statement::get_text(ColumnRef column) const { CZ_REQUIRED(std::string, get_opt_text) }
DbResult<Blob> Statement::get_blob(ColumnRef column) const { CZ_REQUIRED(Blob, get_opt_blob) }
DbResult<bool> Statement::get_bool(ColumnRef column) const { CZ_REQUIRED(bool, get_opt_bool) }

#undef CZ_REQUIRED

// The view points into the statement's own memory and ends when the statement is finalized. A
// moved-from statement answers an empty view.
std::string_view Statement::sql() const {
  const char* s = stmt_ ? sqlite3_sql(stmt_) : nullptr;
  return s ? std::string_view(s) : std::string_view();
}

// ---------------------------------------------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------------------------------------------

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), path_(std::move(other.path_)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Closes the handle owned so far, which would otherwise leak. Statements already lent by the
    // other connection keep working, because they hold the SQLite handle and the cache and not the
    // Connection object.
    close();
    db_ = std::exchange(other.db_, nullptr);
    path_ = std::move(other.path_);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

// The cache closes first, so idle statements are finalized before the handle. sqlite3_close_v2
// then defers the real close until statements still lent are finalized. A second call finds both
// members empty and does nothing.
void Connection::close() {
  if (cache_) {
    cache_->close();
    cache_.reset();
  }
  if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

// Counts idle statements only; one that is lent out is not in the list.
std::size_t Connection::cached_statement_count() const { return cache_ ? cache_->idle.size() : 0; }

DbResult<Connection> Connection::open(const std::filesystem::path& path, const OpenOptions& options) {
  // NOMUTEX drops SQLite's own locking of the connection, so two threads must not use it at once.
  // EXRESCODE makes the open call itself report extended codes.
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  flags |= options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  // Read-only wins over create: with both set, a missing file still fails the open.
  if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;
  Connection c;
  c.path_ = path;
  c.cache_ = std::make_shared<StatementCache>();
  int rc = sqlite3_open_v2(path.c_str(), &c.db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a handle even when the open fails. The error is read from it first,
    // and the destructor of c closes it on this and every later early return.
    DbError error = DbError::from_db(c.db_, rc);
    return db_fail(std::move(error));
  }
  sqlite3_extended_result_codes(c.db_, 1);
  // Set before the first statement runs, so that the journal mode change and the schema read below
  // also wait for a lock, 5000 ms by default.
  sqlite3_busy_timeout(c.db_, static_cast<int>(options.busy_timeout.count()));
  if (options.journal_mode) {
    // The mode is one of SQLite's fixed keywords chosen by our own code, never data.
    auto stmt = c.prepare("PRAGMA journal_mode = " + *options.journal_mode);
    if (!stmt) return db_fail(stmt.error());
    if (auto r = stmt->run(); !r) return db_fail(r.error());
  }
  // Foreign key enforcement belongs to the connection and not to the file, so it is set explicitly
  // both ways on each open.
  if (auto r = c.execute_script(options.foreign_keys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
      !r) {
    return db_fail(r.error());
  }
  // Reading the schema here makes a file that is not a database, or a damaged one, fail the open itself rather
  // than a later query.
  {
    auto stmt = c.prepare("SELECT count(*) FROM sqlite_master");
    if (!stmt) return db_fail(stmt.error());
    if (auto r = stmt->run(); !r) return db_fail(r.error());
  }
  return c;
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
  if (cache_) {
    // A cached statement was reset and cleared when it was put back, so it is ready to bind.
    if (sqlite3_stmt* cached = cache_->take(sql)) return Statement(db_, cached, cache_);
  }
  auto stmt = prepare_once(sql);
  // Attaching the cache is what makes a new statement return there when destroyed; one from
  // prepare_once lacks it and is finalized.
  if (stmt) stmt->cache_ = cache_;
  return stmt;
}

DbResult<Statement> Connection::prepare_once(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed because the view may lack a terminating NUL. Only the first statement in
  // the text is compiled; scripts belong in execute_script.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return db_fail(DbError::from_db(db_, rc));
  // Text holding only blanks or comments compiles without an error but yields no statement, which
  // would otherwise pass as a usable one.
  if (!stmt) return db_fail(DbError::other("empty statement"));
  return Statement(db_, stmt);
}

DbResult<Statement> Connection::prepare(std::string_view sql, std::span<const Value> params) {
  auto stmt = prepare(sql);
  if (!stmt) return stmt;
  if (auto b = stmt->bind_all(params); !b) return db_fail(b.error());
  return stmt;
}

// Statements run in order and stop at the first failure. Those already finished keep their effect
// unless a surrounding transaction is rolled back.
DbStatus Connection::execute_script(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    DbError e = DbError::from_db(db_, rc);
    if (message) {
      // SQLite allocated this message, so it is copied into the error and then freed with
      // sqlite3_free.
      e.message = message;
      sqlite3_free(message);
    }
    return db_fail(std::move(e));
  }
  return {};
}

DbResult<std::int64_t> Connection::execute(std::string_view sql, std::span<const Value> params) {
  auto stmt = prepare(sql, params);
  if (!stmt) return db_fail(stmt.error());
  if (auto r = stmt->run(); !r) return db_fail(r.error());
  // The count is that of the latest INSERT, UPDATE or DELETE on the connection; other statements,
  // such as CREATE TABLE, leave the earlier number in place.
  return changes();
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
// Autocommit is off from BEGIN until COMMIT or ROLLBACK. SQLite can also turn it back on by itself
// when an error, such as a full disk, makes it roll back.
bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

// Failures come back as false, without their error. The statement goes through the cache, so
// repeated pings do not compile it again.
bool Connection::ping() {
  if (!db_) return false;
  auto stmt = prepare("SELECT 1");
  if (!stmt) return false;
  auto row = stmt->step();
  return row && *row;
}

// ---------------------------------------------------------------------------------------------------------------
// Transaction
// ---------------------------------------------------------------------------------------------------------------

DbResult<Transaction> Transaction::begin(Connection& connection, Mode mode) {
  // Immediate takes the write lock now, so a busy database fails here and not at a later write.
  // The Transaction keeps a plain pointer, so the Connection must neither move nor be destroyed
  // before it.
  auto r = connection.execute_script(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!r) return db_fail(r.error());
  return Transaction(&connection);
}

Transaction::~Transaction() {
  // The pointer is null after a commit, a rollback or a move. The second check skips a transaction
  // SQLite has already ended, where ROLLBACK would be an error; a failure here has nowhere to go
  // and is dropped.
  if (connection_ && connection_->in_transaction()) (void)connection_->execute_script("ROLLBACK");
}

DbStatus Transaction::commit() {
  if (!connection_) return db_fail(DbError::other("transaction already finished"));
  auto r = connection_->execute_script("COMMIT");
  if (!r) return r;  // still open: the destructor rolls back
  // Clearing the pointer marks the transaction finished, so a second commit or rollback reports an
  // error and the destructor does nothing.
  connection_ = nullptr;
  return {};
}

DbStatus Transaction::rollback() {
  if (!connection_) return db_fail(DbError::other("transaction already finished"));
  // The pointer is cleared before the ROLLBACK runs, so the destructor will not try again even if
  // it fails. If SQLite has already rolled back, the call counts as a success.
  Connection* c = std::exchange(connection_, nullptr);
  if (!c->in_transaction()) return {};
  return c->execute_script("ROLLBACK");
}

}  // namespace corvane::database
