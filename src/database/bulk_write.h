// Connection settings for one large write transaction (thousands of transcript rows at once), restored when it
// ends.
//
// With SQLite's default page cache (2 MB) such a transaction fills the cache with dirty pages long before it
// commits: SQLite then spills them into the WAL mid-transaction, reads them back when the rows touch them again
// and writes them once more at the commit, and the statement journal of each many-row INSERT goes to a temporary
// file. While a `BulkWrite` lives, the connection's page cache may grow to BULK_WRITE_CACHE_KIB and its
// temporary storage (the statement journals) stays in memory. Nothing that is stored changes; only how often
// pages travel between the cache and the files.
//
//   auto tuned = BulkWrite::apply(conn);        // before BEGIN: temp_store may not change inside a transaction
//   auto tx = Transaction::begin(conn, ...);    // ends (commit or rollback) before `tuned` restores
//
// `Checkpoint::Deferred` also keeps the commit from checkpointing the WAL (a caller that writes many meetings in
// a row checkpoints once after the last, so a page that every meeting touches is copied into the database once,
// not once per meeting); the caller must then run a checkpoint itself.
//
// The cache memory is taken only as pages are used, and given back when the previous size is restored. Blocking;
// one connection, one thread, like the connection itself.
#pragma once

#include <cstdint>
#include <optional>

#include "database/sqlite.h"

namespace corvane::database {

inline constexpr std::int64_t BULK_WRITE_CACHE_KIB = 64 * 1024;

class BulkWrite {
 public:
  enum class Checkpoint { AtCommit, Deferred };
  // Errors: the pragma statements' errors (the connection keeps its settings then).
  static DbResult<BulkWrite> apply(Connection& conn, Checkpoint checkpoint = Checkpoint::AtCommit);
  // The same, for writers whose work does not depend on it: a failure is logged ("Could not tune the connection
  // for a bulk write: {}") and the write goes on with the connection's own settings.
  static std::optional<BulkWrite> try_apply(Connection& conn, Checkpoint checkpoint = Checkpoint::AtCommit);

  BulkWrite(BulkWrite&& other) noexcept;
  BulkWrite& operator=(BulkWrite&&) = delete;
  BulkWrite(const BulkWrite&) = delete;
  BulkWrite& operator=(const BulkWrite&) = delete;
  // Restores the previous cache size and temporary storage; a failure is logged, never raised.
  ~BulkWrite();

 private:
  struct Settings {
    std::int64_t cache_size;
    std::int64_t temp_store;
    std::int64_t wal_autocheckpoint;
  };
  BulkWrite(Connection& conn, Settings previous) : conn_(&conn), previous_(previous) {}
  static DbStatus set(Connection& conn, const Settings& settings);
  Connection* conn_;
  Settings previous_;
};

}  // namespace corvane::database
