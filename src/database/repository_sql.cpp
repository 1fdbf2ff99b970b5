#include "database/repository_sql.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>

namespace corvane::database::repo_sql {

std::string error_text(sqlite3* db, int rc) { return DbError::from_db(db, rc).text(); }

util::Status Stmt::bind_all(const std::vector<Value>& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int pos = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    const Value& v = params[i];
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(stmt_, pos);
    } else if (auto* n = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt_, pos, *n);
    } else if (auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt_, pos, *d);
    } else if (auto* s = std::get_if<std::string>(&v)) {
      rc = sqlite3_bind_text64(stmt_, pos, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (auto* b = std::get_if<Blob>(&v)) {
      // A zero-length blob stays a BLOB, not NULL.
      static const std::uint8_t kEmpty = 0;
      rc = sqlite3_bind_blob64(stmt_, pos, b->empty() ? &kEmpty : b->data(), b->size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return util::fail(error_text(db_, rc));
  }
  return util::ok();
}

util::Result<bool> Stmt::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return util::fail(error_text(db_, rc));
}

util::Result<int> Stmt::index(std::string_view name) const {
  const int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    const char* col = sqlite3_column_name(stmt_, i);
    if (col && name == col) return i;
  }
  return util::fail(fmt::format("no column found for name: {}", name));
}

namespace {
std::string mismatch(std::string_view name, std::string_view want) {
  return fmt::format("error occurred while decoding column \"{}\": mismatched types; expected {}", name, want);
}
}  // namespace

util::Result<std::optional<std::string>> Stmt::opt_text(std::string_view name) const {
  auto i = index(name);
  if (!i) return std::unexpected(i.error());
  const int type = sqlite3_column_type(stmt_, *i);
  if (type == SQLITE_NULL) return std::optional<std::string>{};
  if (type != SQLITE_TEXT) return util::fail(mismatch(name, "TEXT"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, *i));
  return std::optional<std::string>(std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, *i))));
}

util::Result<std::string> Stmt::text(std::string_view name) const {
  auto v = opt_text(name);
  if (!v) return std::unexpected(v.error());
  if (!*v) return util::fail(fmt::format("error occurred while decoding column \"{}\": unexpected null", name));
  return std::move(**v);
}

util::Result<std::optional<std::int64_t>> Stmt::opt_integer(std::string_view name) const {
  auto i = index(name);
  if (!i) return std::unexpected(i.error());
  const int type = sqlite3_column_type(stmt_, *i);
  if (type == SQLITE_NULL) return std::optional<std::int64_t>{};
  if (type != SQLITE_INTEGER) return util::fail(mismatch(name, "INTEGER"));
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, *i));
}

util::Result<std::int64_t> Stmt::integer(std::string_view name) const {
  auto v = opt_integer(name);
  if (!v) return std::unexpected(v.error());
  if (!*v) return util::fail(fmt::format("error occurred while decoding column \"{}\": unexpected null", name));
  return **v;
}

util::Result<std::optional<double>> Stmt::opt_real(std::string_view name) const {
  auto i = index(name);
  if (!i) return std::unexpected(i.error());
  const int type = sqlite3_column_type(stmt_, *i);
  if (type == SQLITE_NULL) return std::optional<double>{};
  // An integer stored in a REAL column reads as a number too.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return util::fail(mismatch(name, "REAL"));
  return std::optional<double>(sqlite3_column_double(stmt_, *i));
}

util::Result<double> Stmt::real(std::string_view name) const {
  auto v = opt_real(name);
  if (!v) return std::unexpected(v.error());
  if (!*v) return util::fail(fmt::format("error occurred while decoding column \"{}\": unexpected null", name));
  return **v;
}

util::Result<std::optional<Blob>> Stmt::opt_blob(std::string_view name) const {
  auto i = index(name);
  if (!i) return std::unexpected(i.error());
  const int type = sqlite3_column_type(stmt_, *i);
  if (type == SQLITE_NULL) return std::optional<Blob>{};
  if (type != SQLITE_BLOB) return util::fail(mismatch(name, "BLOB"));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, *i));
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, *i));
  return std::optional<Blob>(Blob(p, p + n));
}

util::Result<Stmt> prepare(sqlite3* db, std::string_view sql, const std::vector<Value>& params) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) {
    if (raw) sqlite3_finalize(raw);
    return util::fail(error_text(db, rc));
  }
  Stmt stmt(db, raw);
  if (auto bound = stmt.bind_all(params); !bound) return std::unexpected(bound.error());
  return stmt;
}

util::Result<std::int64_t> execute(sqlite3* db, std::string_view sql, const std::vector<Value>& params) {
  auto stmt = prepare(db, sql, params);
  if (!stmt) return std::unexpected(stmt.error());
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  return static_cast<std::int64_t>(sqlite3_changes64(db));
}

util::Result<Transaction> Transaction::begin(sqlite3* db) {
  if (auto r = execute(db, "BEGIN"); !r) return std::unexpected(r.error());
  return Transaction(db);
}

Transaction::~Transaction() {
  if (db_) (void)execute(db_, "ROLLBACK");
}

util::Status Transaction::commit() {
  sqlite3* db = std::exchange(db_, nullptr);
  if (auto r = execute(db, "COMMIT"); !r) {
    // A failed COMMIT may leave the transaction open; close it so the connection goes back clean.
    if (!sqlite3_get_autocommit(db)) (void)execute(db, "ROLLBACK");
    return util::fail(r.error());
  }
  return util::ok();
}

util::Status Transaction::rollback() {
  sqlite3* db = std::exchange(db_, nullptr);
  if (auto r = execute(db, "ROLLBACK"); !r) return util::fail(r.error());
  return util::ok();
}

std::string format_rfc3339(std::int64_t unix_nanos) {
  std::int64_t secs = unix_nanos / 1'000'000'000;
  std::int64_t nanos = unix_nanos % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return format_rfc3339(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

std::string now_sql_datetime() {
  std::string s = now_rfc3339();
  s.resize(s.size() - 6);  // drop "+00:00"
  s[10] = ' ';
  return s;
}

std::optional<std::int64_t> parse_datetime_text(std::string_view t) {
  auto digits = [&](std::size_t pos, std::size_t n) -> std::optional<int> {
    if (pos + n > t.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  if (!year || !month || !day || t.size() < 16 || t[4] != '-' || t[7] != '-') return std::nullopt;
  if (t[10] != ' ' && t[10] != 'T' && t[10] != 't') return std::nullopt;
  auto hour = digits(11, 2), minute = digits(14, 2);
  if (!hour || !minute || t[13] != ':') return std::nullopt;
  std::size_t pos = 16;
  int second = 0;
  std::int64_t nanos = 0;
  if (pos < t.size() && t[pos] == ':') {
    auto s = digits(pos + 1, 2);
    if (!s) return std::nullopt;
    second = *s;
    pos += 3;
    if (pos < t.size() && t[pos] == '.') {
      ++pos;
      std::size_t n = 0;
      std::int64_t scale = 100'000'000;
      while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
        if (n < 9) nanos += (t[pos] - '0') * scale;
        scale /= 10;
        ++pos;
        ++n;
      }
      if (n == 0) return std::nullopt;
    }
  }
  std::int64_t offset_secs = 0;
  if (pos < t.size()) {
    if (t[pos] == 'Z' || t[pos] == 'z') {
      ++pos;
    } else if (t[pos] == '+' || t[pos] == '-') {
      auto oh = digits(pos + 1, 2), om = digits(pos + 4, 2);
      if (!oh || !om || t[pos + 3] != ':') return std::nullopt;
      offset_secs = (*oh * 3600 + *om * 60) * (t[pos] == '-' ? -1 : 1);
      pos += 6;
    }
  }
  if (pos != t.size()) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = second;
  const std::int64_t secs = static_cast<std::int64_t>(timegm(&tm)) - offset_secs;
  return secs * 1'000'000'000 + nanos;
}

std::optional<std::int64_t> decode_datetime(const Stmt& stmt, int column) {
  sqlite3_stmt* s = stmt.raw();
  switch (sqlite3_column_type(s, column)) {
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
      return parse_datetime_text(std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(s, column))));
    }
    case SQLITE_INTEGER:
      return sqlite3_column_int64(s, column) * 1'000'000'000;
    case SQLITE_FLOAT: {
      const double secs = (sqlite3_column_double(s, column) - 2440587.5) * 86400.0;
      return static_cast<std::int64_t>(secs * 1e9);
    }
    default:
      return std::nullopt;
  }
}

std::string random_uuid_v4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

}  // namespace corvane::database::repo_sql
