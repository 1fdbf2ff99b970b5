// The bookkeeping writes that requests cause but need not wait for: a token's last-use time (every authenticated
// request) and the audit row of a refused credential. A request queues them and goes on; one writer thread
// commits what has queued meanwhile in one transaction per database, so many clients cost one flush per batch
// instead of one each, and a flood of refusals never makes a valid request wait its turn behind theirs.
//
// Entries with the same key replace each other while they wait (a token's last use: only the latest time
// matters). A failed write is a warning; nothing is reported to the request. What is still queued when the
// process dies is lost (at most one batch); `flush` waits until everything queued before it is written (the
// listeners call it after their drain; tests call it before they read).
//
// Concurrency: any thread.
#pragma once

#include <functional>
#include <string>

#include "database/pool.h"
#include "database/sqlite.h"

namespace corvane::gateway::request_writes {

using Write = std::function<database::DbStatus(database::Connection&)>;

// Queues `write` on `pool`'s database; an earlier queued write of the same non-empty `key` is dropped.
void enqueue(database::Pool pool, std::string key, Write write);

// Returns once every write queued before the call has been committed or has failed.
void flush();

}  // namespace corvane::gateway::request_writes
