#include "util/exit_cancel.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

namespace corvane::util {
namespace {
std::atomic<bool> EXIT_CANCELLED{false};

struct Watched {
  std::function<void()> on_cancel;
  bool ran = false;
};

// The callbacks run under the lock: a watch's destructor, which takes it too, cannot return while its own runs.
struct Watches {
  std::mutex mutex;
  std::map<std::uint64_t, Watched> live;
  std::uint64_t next = 0;
};

// Never destroyed: a run on a thread the process has let go of may still make or end a watch while it exits.
Watches& watches() {
  static Watches& w = *new Watches();
  return w;
}

void run_once(Watched& watched) {
  if (watched.ran) return;
  watched.ran = true;
  watched.on_cancel();
}
}  // namespace

void cancel_for_exit() {
  EXIT_CANCELLED.store(true);
  auto& w = watches();
  std::lock_guard lock(w.mutex);
  for (auto& [id, watched] : w.live) run_once(watched);
}

bool cancelled_for_exit() { return EXIT_CANCELLED.load(); }

void reset_exit_cancel() { EXIT_CANCELLED.store(false); }

ExitCancelWatch::ExitCancelWatch(std::function<void()> on_cancel) {
  auto& w = watches();
  std::lock_guard lock(w.mutex);
  id_ = w.next++;
  auto& watched = w.live.emplace(id_, Watched{std::move(on_cancel)}).first->second;
  // Tripped before this watch was made (or while it was being made): the tripping thread may have passed it.
  if (EXIT_CANCELLED.load()) run_once(watched);
}

ExitCancelWatch::~ExitCancelWatch() {
  auto& w = watches();
  std::lock_guard lock(w.mutex);
  w.live.erase(id_);
}

}  // namespace corvane::util
