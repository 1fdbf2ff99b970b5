/*
 * Runs small database writes on one background thread, so that the callers do not wait for them.
 * The free functions forward to a single process-wide `Writer`, whose mutex guards the queue, the
 * serial counters and the start flag. The first enqueue starts the thread; it takes a batch off
 * the queue, runs it with the mutex released and then advances the written serial. A flush
 * compares that serial with the newest one handed out. A queued write must not call flush: it
 * would wait for the thread it runs on.
 */
#include "gateway/server/request_writes.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>
#include <utility>

#include "util/log.h"
#include "util/thread_name.h"

namespace corvane::gateway::request_writes {
namespace {

constexpr std::string_view kLogTarget = "corvane::gateway::request_writes";
// Bounds one transaction. What is left over stays in the queue, where a newer write of its key can
// still replace it.
constexpr std::size_t kBatchLimit = 512;

struct Pending {
  database::Pool pool;
  std::string key;
  Write write;
  std::uint64_t serial = 0;
};

class Writer {
 public:
  void enqueue(database::Pool pool, std::string key, Write write) {
    {
      std::lock_guard lock(mutex_);
      start_locked();
      if (!key.empty()) {
        // A key belongs to one database: the same key under another path stays a separate entry.
        const auto path = pool.path().string();
        for (auto& item : queue_) {
          if (item.key == key && item.pool.path().string() == path) {
            item.write = std::move(write);
            item.pool = std::move(pool);
            return;  // its serial stays: a flush waiting for it waits for the replacement
          }
        }
      }
      queue_.push_back(Pending{std::move(pool), std::move(key), std::move(write), ++queued_});
    }
    // A replacement returns before this, because its entry was already in the queue and had its
    // wake-up.
    wake_.notify_one();
  }

  void flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = queued_;
    done_.wait(lock, [&] { return written_ >= target; });
  }

 private:
  void start_locked() {
    if (started_) return;
    started_ = true;
    std::thread([this] { run(); }).detach();  // lives as long as the process
  }

  void run() {
    util::set_current_thread_name("cz-gw-writes");
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      std::deque<Pending> batch;
      while (!queue_.empty() && batch.size() < kBatchLimit) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      lock.unlock();
      write_batch(batch);
      lock.lock();
      // The queue stays in serial order (a replacement takes its entry's place): all before its front is done.
      written_ = queue_.empty() ? queued_ : queue_.front().serial - 1;
      done_.notify_all();
    }
  }

  // One transaction per database in the batch, in the order the writes came.
  static void write_batch(std::deque<Pending>& batch) {
    std::map<std::string, std::vector<Pending*>> by_database;
    // The map sorts by path, so the order of first arrival is kept here: b, a, b runs b's two
    // writes and then a's.
    std::vector<std::string> order;
    for (auto& item : batch) {
      const auto path = item.pool.path().string();
      auto [found, added] = by_database.try_emplace(path);
      if (added) order.push_back(path);
      found->second.push_back(&item);
    }
    for (const auto& path : order) {
      const auto& items = by_database[path];
      // The group shares one path, so the first entry's pool serves for all of it.
      auto connection = items.front()->pool.acquire();
      if (!connection) {
        CZ_WARN("gateway: {} bookkeeping writes lost: {}", items.size(), connection.error().text());
        continue;
      }
      auto transaction = database::Transaction::begin(connection->get(), database::Transaction::Mode::Immediate);
      if (!transaction) {
        CZ_WARN("gateway: {} bookkeeping writes lost: {}", items.size(), transaction.error().text());
        continue;
      }
      for (auto* item : items) {
        // A failed write is logged and the loop goes on, so the others still reach the commit.
        if (auto written = item->write(transaction->connection()); !written) {
          CZ_WARN("gateway: a bookkeeping write failed: {}", written.error().text());
        }
      }
      if (auto committed = transaction->commit(); !committed) {
        CZ_WARN("gateway: {} bookkeeping writes lost: {}", items.size(), committed.error().text());
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Pending> queue_;
  std::uint64_t queued_ = 0;
  // Everything up to this serial is finished, lost writes included. With 600 queued and 512 taken,
  // the front is 513 and this becomes 512, so a flush waiting for 600 waits for the next batch.
  std::uint64_t written_ = 0;
  bool started_ = false;
};

Writer& writer() {
  static auto* the_writer = new Writer();  // never destroyed: its thread may outlive static destruction
  return *the_writer;
}

}  // namespace

void enqueue(database::Pool pool, std::string key, Write write) {
  writer().enqueue(std::move(pool), std::move(key), std::move(write));
}

void flush() { writer().flush(); }

}  // namespace corvane::gateway::request_writes
