// The one queue of the writes that every authenticated request makes (the token's last-use time, the audit row
// and its prune). Requests that finish together take their turn here, woken in order as the previous write ends,
// instead of retrying inside SQLite's busy handler, whose back-off sleeps grow to 100 ms and starve some callers
// under load. Held only around one statement; never across an await.
#pragma once

#include <mutex>

namespace corvane::gateway {

std::mutex& request_write_mutex();

}  // namespace corvane::gateway
