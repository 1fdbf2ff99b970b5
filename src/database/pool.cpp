/*
 * Lends SQLite connections from a bounded set whose state, guarded by one mutex, is shared by the
 * pool and the handles it lends. `acquire` takes an idle connection, opens one in a free slot, or
 * queues until a returning handle passes on a connection or a slot. `open_count` is raised before
 * a connection is opened and, when one is returned for dropping, lowered only after it has closed,
 * which keeps the limit while the lock is released for slow work. `close` refuses new callers and
 * waits for that count to reach zero.
 */
#include "database/pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace corvane::database {

namespace {

struct IdleConnection {
  std::unique_ptr<Connection> connection;
  std::chrono::steady_clock::time_point created;
  // Restarts at each return, while `created` stays with the connection for its whole life.
  std::chrono::steady_clock::time_point last_used;
};

// One caller waiting for a connection. The releasing side hands it a connection directly, or the right to open
// one when a slot frees up, so that waiters are served strictly in arrival order.
struct Waiter {
  std::condition_variable cv;
  std::optional<IdleConnection> handed;
  bool may_open = false;
  bool closed = false;
};

}  // namespace

struct PooledConnection::Impl {
  std::filesystem::path path;
  PoolOptions options;

  mutable std::mutex mutex;
  std::condition_variable all_returned;
  std::deque<IdleConnection> idle;
  // Raw pointers to objects on the waiting threads' stacks. An entry must leave the queue before
  // its `acquire` call returns, and waiters are notified with the lock held, so that none can
  // vanish in between.
  std::deque<Waiter*> waiters;
  std::size_t open_count = 0;  // idle + lent + being opened
  bool closed = false;

  std::chrono::steady_clock::time_point now() const {
    // This clock serves ageing only; the deadline in `acquire` runs on the real steady clock.
    return options.clock ? options.clock() : std::chrono::steady_clock::now();
  }

  bool expired(const IdleConnection& c, std::chrono::steady_clock::time_point at) const {
    return at - c.created >= options.max_lifetime || at - c.last_used >= options.idle_timeout;
  }

  DbResult<std::unique_ptr<Connection>> open_connection() const {
    OpenOptions o;
    o.create = false;
    o.foreign_keys = options.foreign_keys;
    o.busy_timeout = options.busy_timeout;
    auto c = Connection::open(path, o);
    if (!c) return db_fail(c.error());
    return std::make_unique<Connection>(std::move(*c));
  }

  // With the lock held: a slot became free; hand it to the first waiter, if any.
  void pass_slot_locked() {
    if (closed || waiters.empty() || open_count >= options.max_connections) return;
    Waiter* w = waiters.front();
    waiters.pop_front();
    // Counted on behalf of the waiter before it wakes, so no newcomer can take the slot first.
    ++open_count;
    w->may_open = true;
    w->cv.notify_one();
  }

  // With the lock held: close idle connections past their limits (keeping `min_connections`).
  void reap_locked() {
    auto at = now();
    // The minimum counts lent connections too: with a minimum of 1, two expired idle connections
    // and one lent, both idle ones are closed.
    for (auto it = idle.begin(); it != idle.end() && open_count > options.min_connections;) {
      if (expired(*it, at)) {
        it = idle.erase(it);
        --open_count;
        pass_slot_locked();
      } else {
        ++it;
      }
    }
    if (closed && open_count == 0) all_returned.notify_all();
  }

  void give_back(std::unique_ptr<Connection> connection, std::chrono::steady_clock::time_point created,
                 bool broken) {
    std::unique_lock lock(mutex);
    auto at = now();
    // A connection returned inside a transaction is dropped, or the next borrower would continue
    // that transaction. The null test must come before the `in_transaction` call.
    bool drop = broken || closed || at - created >= options.max_lifetime || !connection ||
                connection->in_transaction();
    if (drop) {
      // Closing happens without the lock so that others are not held up; the slot stays counted
      // until it is done.
      lock.unlock();
      connection.reset();
      lock.lock();
      --open_count;
      pass_slot_locked();
      if (closed && open_count == 0) all_returned.notify_all();
      return;
    }
    IdleConnection c{std::move(connection), created, at};
    // Handing over leaves `open_count` alone, since the connection goes from one borrower straight
    // to the next.
    if (!waiters.empty()) {
      Waiter* w = waiters.front();
      waiters.pop_front();
      w->handed = std::move(c);
      w->cv.notify_one();
      return;
    }
    idle.push_back(std::move(c));
  }
};

// ---------------------------------------------------------------------------------------------------------------
// PooledConnection
// ---------------------------------------------------------------------------------------------------------------

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::move(other.pool_)), connection_(std::move(other.connection_)), created_(other.created_) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back first, or overwriting it would leave its slot counted
    // for good.
    give_back();
    pool_ = std::move(other.pool_);
    connection_ = std::move(other.connection_);
    created_ = other.created_;
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() {
  if (pool_ && connection_) pool_->give_back(std::move(connection_), created_, false);
  // Released last: this handle may be the final owner of the shared state whose mutex was just in
  // use.
  pool_.reset();
}

void PooledConnection::discard() {
  if (pool_ && connection_) pool_->give_back(std::move(connection_), created_, true);
  pool_.reset();
}

// ---------------------------------------------------------------------------------------------------------------
// Pool
// ---------------------------------------------------------------------------------------------------------------

namespace {
DbError closed_error() {
  DbError e = DbError::other("attempted to acquire a connection on a closed pool");
  // The kind lets callers tell this case from other errors without reading the text.
  e.kind = DbErrorKind::PoolClosed;
  return e;
}
DbError timeout_error() {
  DbError e = DbError::other("pool timed out while waiting for an open connection");
  e.kind = DbErrorKind::PoolTimedOut;
  return e;
}
}  // namespace

DbResult<Pool> Pool::connect(const std::filesystem::path& path, PoolOptions options) {
  // With a limit of 0, no slot would be free once the first connection was dropped, and callers
  // would wait until they time out.
  if (options.max_connections == 0) options.max_connections = 1;
  auto impl = std::make_shared<PooledConnection::Impl>();
  impl->path = path;
  impl->options = std::move(options);
  // One connection is opened at once, so a database that cannot be opened fails here and not at
  // the first query.
  auto first = impl->open_connection();
  if (!first) return db_fail(first.error());
  auto at = impl->now();
  impl->idle.push_back(IdleConnection{std::move(*first), at, at});
  impl->open_count = 1;
  Pool pool;
  pool.impl_ = std::move(impl);
  return pool;
}

DbResult<PooledConnection> Pool::acquire() const {
  if (!impl_) return db_fail(closed_error());
  auto& p = *impl_;
  // Bounds only the wait in the queue; the ping and the opening of a connection are not cut short
  // by it.
  const auto deadline = std::chrono::steady_clock::now() + p.options.acquire_timeout;
  std::unique_lock lock(p.mutex);
  for (;;) {
    if (p.closed) return db_fail(closed_error());
    p.reap_locked();

    std::optional<IdleConnection> candidate;
    bool may_open = false;
    // Newcomers queue behind existing waiters even if something is free. Taking the most recently
    // returned connection lets the others reach their idle limit.
    if (p.waiters.empty() && !p.idle.empty()) {
      candidate = std::move(p.idle.back());
      p.idle.pop_back();
    } else if (p.waiters.empty() && p.open_count < p.options.max_connections) {
      ++p.open_count;
      may_open = true;
    } else {
      Waiter w;
      p.waiters.push_back(&w);
      // The condition is tested again at the deadline with the lock held, so a connection handed
      // over at the last moment is used, not lost.
      bool woke = w.cv.wait_until(lock, deadline, [&] { return w.handed || w.may_open || w.closed || p.closed; });
      if (!woke) {
        std::erase(p.waiters, &w);
        return db_fail(timeout_error());
      }
      if (w.closed || (p.closed && !w.handed && !w.may_open)) {
        std::erase(p.waiters, &w);
        return db_fail(closed_error());
      }
      if (w.handed) candidate = std::move(w.handed);
      may_open = w.may_open;
    }

    if (candidate) {
      auto at = p.now();
      // Still needed after the reaping above, which spares expired connections when the minimum is
      // reached.
      bool usable = at - candidate->created < p.options.max_lifetime;
      if (usable && p.options.test_before_acquire) {
        lock.unlock();
        usable = candidate->connection->ping();
        lock.lock();
      }
      if (usable) {
        return PooledConnection(impl_, std::move(candidate->connection), candidate->created);
      }
      // Replace a stale or broken connection in the same slot.
      lock.unlock();
      candidate.reset();
      lock.lock();
      may_open = true;
    }

    if (may_open) {
      lock.unlock();
      auto fresh = p.open_connection();
      lock.lock();
      if (!fresh) {
        // The slot reserved for this attempt is given up and offered to the next waiter, who would
        // otherwise stay asleep.
        --p.open_count;
        p.pass_slot_locked();
        if (p.closed && p.open_count == 0) p.all_returned.notify_all();
        return db_fail(fresh.error());
      }
      // The pool was closed while this connection was opening; `close` is still waiting for the
      // slot, so it must be released here.
      if (p.closed) {
        lock.unlock();
        fresh->reset();
        lock.lock();
        --p.open_count;
        if (p.open_count == 0) p.all_returned.notify_all();
        return db_fail(closed_error());
      }
      return PooledConnection(impl_, std::move(*fresh), p.now());
    }
  }
}

DbStatus Pool::execute_script(std::string_view sql) const {
  // Borrowed for this call alone: the next call may run on another connection, so a transaction
  // cannot span two calls.
  auto c = acquire();
  if (!c) return db_fail(c.error());
  return (*c)->execute_script(sql);
}

DbResult<std::int64_t> Pool::execute(std::string_view sql, std::span<const Value> params) const {
  auto c = acquire();
  if (!c) return db_fail(c.error());
  return (*c)->execute(sql, params);
}

void Pool::close() const {
  if (!impl_) return;
  auto& p = *impl_;
  std::deque<IdleConnection> idle;
  std::unique_lock lock(p.mutex);
  p.closed = true;
  // Taken out under the lock and closed after it is released. Lent connections are not
  // interrupted: the wait below lasts until they come back, so a thread that still holds one must
  // not call this.
  idle.swap(p.idle);
  p.open_count -= idle.size();
  for (Waiter* w : p.waiters) {
    w->closed = true;
    w->cv.notify_one();
  }
  p.waiters.clear();
  lock.unlock();
  idle.clear();
  lock.lock();
  p.all_returned.wait(lock, [&] { return p.open_count == 0; });
}

bool Pool::is_closed() const {
  if (!impl_) return true;
  std::lock_guard lock(impl_->mutex);
  return impl_->closed;
}

std::size_t Pool::size() const {
  if (!impl_) return 0;
  std::lock_guard lock(impl_->mutex);
  // Counts slots, so connections still being opened are included.
  return impl_->open_count;
}

std::size_t Pool::idle() const {
  if (!impl_) return 0;
  std::lock_guard lock(impl_->mutex);
  return impl_->idle.size();
}

std::size_t Pool::waiting() const {
  if (!impl_) return 0;
  std::lock_guard lock(impl_->mutex);
  return impl_->waiters.size();
}

void Pool::reap() const {
  if (!impl_) return;
  std::lock_guard lock(impl_->mutex);
  impl_->reap_locked();
}

const std::filesystem::path& Pool::path() const {
  static const std::filesystem::path empty;
  // Read without the lock, as the path is set in `connect` before the pool is handed out and not
  // changed here afterwards.
  return impl_ ? impl_->path : empty;
}

}  // namespace corvane::database
