/*
 * Counts uploaded import files from admission to deletion and removes those no job owns. `reserve`
 * hands out a ticket whose destructor gives the slot back unless `commit` has moved the upload
 * into `tracked` under its job id. Reservations and tracked files share `live` and
 * `in_flight_bytes`, so the change of map needs no recount. The clean-up task reads the bus and
 * deletes the paths the tracker hands back; the tracker itself deletes files only in `wipe_all`.
 * That sweep first clears the counts, so it has to finish before uploads are admitted.
 */
#include "gateway/lifecycle/import_lifecycle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "finalize/analytics_events.h"
#include "gateway/server/owned_fd.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/saturating.h"

namespace corvane::gateway {
namespace {

constexpr std::string_view kLogTarget = "corvane::gateway::import_lifecycle";
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// On overflow `out` would hold the wrapped product, so the maximum is returned instead: a huge
// declared size then lands above the budget rather than wrapping to a small number that passes.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? U64_MAX : out;
}
// Stops at 0: a wrap to 4294967295 would make `reserve` refuse every upload from then on.
std::uint32_t one_less(std::uint32_t n) { return n > 0 ? n - 1 : 0; }
std::uint32_t one_more(std::uint32_t n) { return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1; }

// Containers whose declared size understates what their import holds in flight.
std::uint64_t container_factor(const std::string& extension) {
  return extension == "mp4" || extension == "mkv" || extension == "webm" ? 3 : 1;
}
std::uint64_t decoded_factor(const std::string& extension) {
  if (extension == "flac") return 3;
  if (extension == "wav") return 2;
  return 12;
}

bool is_terminal_job_event(const std::string& name) {
  return name == "job.completed" || name == "job.cancelled" || name == "job.failed" || name == "job.removed";
}

void delete_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

// ---- ImportReservation -----------------------------------------------------------------------------------------

ImportReservation::ImportReservation(std::shared_ptr<ImportTempLifecycle> tracker, std::uint64_t id)
    : tracker_(std::move(tracker)), id_(id) {}

ImportReservation::ImportReservation(ImportReservation&& other) noexcept
    : tracker_(std::move(other.tracker_)), id_(other.id_), committed_(other.committed_) {
  other.committed_ = true;
}

ImportReservation& ImportReservation::operator=(ImportReservation&& other) noexcept {
  if (this != &other) {
    // The ticket being overwritten may still hold a slot; without this release its bytes would
    // stay counted with nobody left to free them.
    if (tracker_ && !committed_) tracker_->release(id_);
    tracker_ = std::move(other.tracker_);
    id_ = other.id_;
    committed_ = other.committed_;
    other.committed_ = true;
  }
  return *this;
}

ImportReservation::~ImportReservation() {
  // After a refused `reconcile_and_check_decoded` the reservation is already erased; `release`
  // then finds no such id and subtracts nothing a second time.
  if (tracker_ && !committed_) tracker_->release(id_);
}

void ImportReservation::commit(const std::string& job_id, const std::filesystem::path& path, std::uint64_t bytes) {
  if (!tracker_ || committed_) return;
  tracker_->commit(id_, job_id, path, bytes);
  committed_ = true;
}

// ---- ImportTempLifecycle ---------------------------------------------------------------------------------------

ImportTempLifecycle::ImportTempLifecycle(std::uint64_t budget_bytes, std::uint32_t max_live,
                                         std::uint64_t decoded_limit_bytes) {
  inner_.budget_bytes = budget_bytes;
  inner_.max_live = max_live;
  inner_.decoded_limit_bytes = decoded_limit_bytes;
}

std::expected<ImportReservation, Rejected> ImportTempLifecycle::reserve(const std::string& extension,
                                                                        std::uint64_t declared_size) {
  // A 300 MiB "mp4" is counted as 900 MiB here; `reconcile_and_check_decoded` brings that down to
  // the stored size later.
  const std::uint64_t counted = saturating_mul(declared_size, container_factor(extension));
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    // Widened to 64 bits before adding, so a `live` at its 32-bit maximum cannot wrap to 0 and be
    // admitted. Both checks come before the first write, so a refusal leaves the counters as they
    // were.
    if (static_cast<std::uint64_t>(inner_.live) + 1 > inner_.max_live) return std::unexpected(BudgetFull{});
    const std::uint64_t total = util::saturating_add(inner_.in_flight_bytes, counted);
    if (total > inner_.budget_bytes) return std::unexpected(BudgetFull{});
    inner_.live = one_more(inner_.live);
    inner_.in_flight_bytes = total;
    id = inner_.next_reservation_id;
    inner_.next_reservation_id = util::saturating_add(inner_.next_reservation_id, 1);
    inner_.reservations[id] = counted;
  }
  return ImportReservation(shared_from_this(), id);
}

std::expected<void, Rejected> ImportTempLifecycle::reconcile_and_check_decoded(std::uint64_t reservation_id,
                                                                               const std::string& extension,
                                                                               std::uint64_t stored_size) {
  const std::uint64_t estimate = saturating_mul(stored_size, decoded_factor(extension));
  std::lock_guard lock(mutex_);
  auto held = inner_.reservations.find(reservation_id);
  if (held != inner_.reservations.end()) {
    // Swaps the reserved amount for the stored one: 900 MiB reserved and 300 MiB stored lowers the
    // total by 600 MiB. `held->second` has to follow, since `release` subtracts whatever it holds.
    inner_.in_flight_bytes = util::saturating_add(util::saturating_sub(inner_.in_flight_bytes, held->second), stored_size);
    held->second = stored_size;
  }
  // A stored "mp4" of 400 MiB gives 4800 MiB and is refused at a 4096 MiB limit; 300 MiB gives
  // 3600 MiB and passes. An estimate equal to the limit passes too.
  if (estimate > inner_.decoded_limit_bytes) {
    if (held != inner_.reservations.end()) {
      inner_.in_flight_bytes = util::saturating_sub(inner_.in_flight_bytes, held->second);
      inner_.live = one_less(inner_.live);
      inner_.reservations.erase(held);
    }
    return std::unexpected(DecodedTooLarge{estimate, inner_.decoded_limit_bytes});
  }
  return {};
}

void ImportTempLifecycle::commit(std::uint64_t reservation_id, const std::string& job_id,
                                 const std::filesystem::path& path, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // `live` and `in_flight_bytes` stay as they are, so `bytes` has to equal the size last counted
  // for the reservation: `forget_tracked` later subtracts `bytes`, and a different value would
  // leave the total off.
  inner_.reservations.erase(reservation_id);
  inner_.tracked[job_id] = {path, bytes};
}

void ImportTempLifecycle::release(std::uint64_t reservation_id) {
  std::lock_guard lock(mutex_);
  auto held = inner_.reservations.find(reservation_id);
  if (held == inner_.reservations.end()) return;
  inner_.in_flight_bytes = util::saturating_sub(inner_.in_flight_bytes, held->second);
  inner_.live = one_less(inner_.live);
  inner_.reservations.erase(held);
}

// Takes no lock itself, because `mutex_` is not recursive and both callers already hold it. The
// path is moved out before the erase destroys the entry.
std::optional<std::filesystem::path> ImportTempLifecycle::forget_tracked(const std::string& job_id) {
  auto held = inner_.tracked.find(job_id);
  if (held == inner_.tracked.end()) return std::nullopt;
  auto path = std::move(held->second.first);
  inner_.in_flight_bytes = util::saturating_sub(inner_.in_flight_bytes, held->second.second);
  inner_.live = one_less(inner_.live);
  inner_.tracked.erase(held);
  return path;
}

std::optional<std::filesystem::path> ImportTempLifecycle::on_terminal(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  return forget_tracked(job_id);
}

std::vector<std::filesystem::path> ImportTempLifecycle::reconcile_against_live(
    const std::set<std::string>& live_job_ids) {
  std::lock_guard lock(mutex_);
  // Ids are collected first: `forget_tracked` erases from `tracked`, which would invalidate the
  // iterator of a loop still walking the map.
  std::vector<std::string> orphaned;
  for (const auto& [job_id, file] : inner_.tracked) {
    if (!live_job_ids.contains(job_id)) orphaned.push_back(job_id);
  }
  std::vector<std::filesystem::path> paths;
  for (const auto& job_id : orphaned) {
    if (auto path = forget_tracked(job_id)) paths.push_back(std::move(*path));
  }
  return paths;
}

std::uint64_t ImportTempLifecycle::wipe_all(const std::filesystem::path& folder,
                                            const std::map<std::filesystem::path, std::string>& owned) {
  {
    // `next_reservation_id` is not reset, so the destructor of a ticket issued before the sweep
    // finds no entry and cannot free a reservation made after it.
    std::lock_guard lock(mutex_);
    inner_.in_flight_bytes = 0;
    inner_.live = 0;
    inner_.reservations.clear();
    inner_.tracked.clear();
  }
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) {
      CZ_WARN("import wipe_all: cannot stat {}: {}", util::redact_paths_in_text(folder.string()),
              util::os_error_text(err));
    }
    return 0;
  }
  if (S_ISLNK(st.st_mode)) {
    CZ_WARN("import wipe_all: refusing to sweep symlinked dir {}", util::redact_paths_in_text(folder.string()));
    return 0;
  }
  // Every entry is judged and removed relative to the folder opened without following a link, so a link swapped
  // in after the check above cannot lead the sweep elsewhere.
  OwnedFd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  // `closedir` closes the descriptor the listing was built on, so it gets a duplicate and `dir.fd`
  // stays open for `fstatat` and `unlinkat`. A failed `dup` yields -1, which `fdopendir` rejects,
  // so it ends in the same branch.
  DIR* listing = dir.fd >= 0 ? ::fdopendir(::dup(dir.fd)) : nullptr;
  if (listing == nullptr) {
    CZ_WARN("import wipe_all: cannot read dir {}: {}", util::redact_paths_in_text(folder.string()),
            util::os_error_text(errno));
    return 0;
  }
  std::uint64_t removed = 0;
  std::vector<std::tuple<std::string, std::filesystem::path, std::uint64_t>> adopted;
  while (dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat entry_st{};
    if (::fstatat(dir.fd, name.c_str(), &entry_st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(entry_st.st_mode)) continue;
    const std::filesystem::path path = folder / name;
    // Paths compare element by element without consulting the disk, so a key protects a file only
    // when it is written as `folder / name`, not through a link or a relative spelling.
    if (auto owner = owned.find(path); owner != owned.end()) {
      adopted.emplace_back(owner->second, path, static_cast<std::uint64_t>(entry_st.st_size));
      continue;
    }
    if (::unlinkat(dir.fd, name.c_str(), 0) == 0) {
      ++removed;
    } else {
      CZ_WARN("import wipe_all: failed to remove \"{}\": {}", util::redact_path(path), util::os_error_text(errno));
    }
  }
  ::closedir(listing);
  if (!adopted.empty()) {
    {
      std::lock_guard lock(mutex_);
      // No limit is applied here: four adopted files under a `max_live` of 3 leave `live` at 4,
      // and `reserve` refuses until two of their jobs have ended.
      for (auto& [job_id, path, size] : adopted) {
        inner_.tracked[job_id] = {path, size};
        inner_.in_flight_bytes = util::saturating_add(inner_.in_flight_bytes, size);
        inner_.live = one_more(inner_.live);
      }
    }
    CZ_INFO("import wipe_all: removed {}, re-adopted {} live-owned", removed, adopted.size());
  }
  return removed;
}

std::uint32_t ImportTempLifecycle::live_import_count() {
  std::lock_guard lock(mutex_);
  return inner_.live;
}

std::uint64_t ImportTempLifecycle::in_flight_bytes() {
  std::lock_guard lock(mutex_);
  return inner_.in_flight_bytes;
}

// ---- The clean-up task ------------------------------------------------------------------------------------------

namespace {

shell::Task<void> run_import_temp_cleanup(std::shared_ptr<ImportTempLifecycle> tracker, BusReceiver receiver,
                                          LiveImportJobs list_live_imports) {
  for (;;) {
    BusMessage message = co_await receiver.receive();
    if (std::holds_alternative<BusClosed>(message)) co_return;
    // The lost events may include the end of an import, which this receiver can no longer read, so
    // the tracker is compared with the jobs still live.
    if (const auto* lagged = std::get_if<BusLagged>(&message)) {
      std::optional<std::set<std::string>> live;
      if (list_live_imports) live = co_await list_live_imports();
      if (!live) {
        CZ_WARN("gateway import cleanup: bus lagged by {}; job manager unavailable, skipping reconcile",
                lagged->missed);
        continue;
      }
      const auto orphaned = tracker->reconcile_against_live(*live);
      for (const auto& path : orphaned) delete_quietly(path);
      if (!orphaned.empty()) {
        finalize::track_event_best_effort("import_reservation_reconciled",
                                          {{"released", std::to_string(orphaned.size())}});
      }
      CZ_WARN("gateway import cleanup: bus lagged by {}; reconciled {} orphaned import reservation(s)",
              lagged->missed, orphaned.size());
      continue;
    }
    const auto& event = std::get<GatewayEvent>(message);
    if (!is_terminal_job_event(event.event) || !event.resource_id) continue;
    // None for a job without a tracked upload, and for a second ending of the same job, such as
    // "job.removed" after "job.completed", so the file is deleted once.
    if (auto path = tracker->on_terminal(*event.resource_id)) delete_quietly(*path);
  }
}

}  // namespace

void spawn_import_temp_cleanup(shell::Runtime& runtime, std::shared_ptr<ImportTempLifecycle> tracker,
                               BusReceiver receiver, LiveImportJobs list_live_imports) {
  // `BusReceiver` can only be moved, so holding it through a shared pointer keeps the closure
  // copyable. The call moves the receiver out, so the closure serves for one call.
  auto state = std::make_shared<BusReceiver>(std::move(receiver));
  runtime.spawn_task([tracker = std::move(tracker), state, list = std::move(list_live_imports)]() mutable {
    return run_import_temp_cleanup(std::move(tracker), std::move(*state), std::move(list));
  });
}

}  // namespace corvane::gateway
