/*
 * Raises a connection's cache and temporary-storage settings for one large write and puts the old
 * ones back through a scope object. The current values are read before any is changed, and the
 * object carries them to its destructor, which writes them back. It holds a bare pointer, so the
 * connection must outlive it.
 */
#include "database/bulk_write.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "util/log.h"

namespace corvane::database {
namespace {

constexpr std::string_view kLogTarget = "corvane::database::bulk_write";

DbResult<std::int64_t> pragma_value(Connection& conn, std::string_view name) {
  auto value = conn.query_optional<std::int64_t>(fmt::format("PRAGMA {}", name), {},
                                                 [](Statement& s) { return s.get_int64(0); });
  if (!value) return db_fail(value.error());
  if (!*value) return db_fail(DbError::other(fmt::format("PRAGMA {} answered no row", name)));
  return **value;
}

}  // namespace

// Every value is an integer this unit read from the connection or chose, never outside text.
DbStatus BulkWrite::set(Connection& conn, const Settings& settings) {
  return conn.execute_script(fmt::format("PRAGMA cache_size = {}; PRAGMA temp_store = {}; PRAGMA wal_autocheckpoint = {}",
                                         settings.cache_size, settings.temp_store, settings.wal_autocheckpoint));
}

// With Deferred the connection gets cache_size -65536 (64 MiB), temp_store 2 and
// wal_autocheckpoint 0; with AtCommit the last is rewritten with the value just read.
DbResult<BulkWrite> BulkWrite::apply(Connection& conn, Checkpoint checkpoint) {
  Settings previous{};
  for (auto [name, slot] : {std::pair{"cache_size", &previous.cache_size}, std::pair{"temp_store", &previous.temp_store},
                            std::pair{"wal_autocheckpoint", &previous.wal_autocheckpoint}}) {
    auto value = pragma_value(conn, name);
    // Nothing has been changed yet, so a failed read needs no undo.
    if (!value) return db_fail(value.error());
    *slot = *value;
  }
  // A negative cache size counts KiB; temp_store 2 is MEMORY; an autocheckpoint of 0 pages is none.
  const Settings bulk{-BULK_WRITE_CACHE_KIB, 2,
                      checkpoint == Checkpoint::Deferred ? 0 : previous.wal_autocheckpoint};
  // The script holds three statements, and a failure in a later one can leave an earlier one in
  // force; hence the previous values are written back.
  if (auto applied = set(conn, bulk); !applied) {
    (void)set(conn, previous);
    return db_fail(applied.error());
  }
  return BulkWrite(conn, previous);
}

std::optional<BulkWrite> BulkWrite::try_apply(Connection& conn, Checkpoint checkpoint) {
  auto tuned = apply(conn, checkpoint);
  if (tuned) return std::move(*tuned);
  CZ_WARN("Could not tune the connection for a bulk write: {}", tuned.error().text());
  return std::nullopt;
}

// Clearing the source's pointer leaves a single owner of the restore; otherwise the temporary in
// apply would undo the tuning as it dies.
BulkWrite::BulkWrite(BulkWrite&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), previous_(other.previous_) {}

BulkWrite::~BulkWrite() {
  if (!conn_) return;
  if (auto restored = set(*conn_, previous_); !restored) {
    CZ_WARN("Could not restore the connection's cache settings after a bulk write: {}", restored.error().text());
  }
}

}  // namespace corvane::database
