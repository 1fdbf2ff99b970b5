// The one queue of the audit layer's writes (the audit row and its prune; the token's last-use time and the
// refusals' rows go through `request_writes.h`). Requests that finish together take their turn here, woken in order as the previous write ends,
// instead of retrying inside SQLite's busy handler, whose back-off sleeps grow to 100 ms and starve some callers
// under load. Held only around one statement; never across an await.
#pragma once

#include <mutex>

namespace corvane::gateway {

std::mutex& request_write_mutex();

}  // namespace corvane::gateway
