// `ImportTempLifecycle`: the tracker and budget of the audio files uploaded to the import route. An upload is
// admitted before its body is read (`reserve`: at most `max_live` uploads live and `budget_bytes` counted in
// flight), checked once stored against an estimate of its decoded size (`reconcile_and_check_decoded`), handed to
// its import job (`commit`), and given back for deletion when the job ends (`on_terminal`, or
// `reconcile_against_live` after the event bus lost events). `wipe_all`, at every gateway start, resets the
// tracker and deletes the files of the upload folder that no live import job owns.
//
//   upload:  reserve ("mp4", 2 GiB declared) -> body written -> reconcile_and_check_decoded (stored size)
//            -> import job submitted -> commit (job id, path, stored size) -> job ends -> on_terminal -> delete
//
// Counts saturate (never wrap). Extensions are compared byte for byte: callers pass them lower-cased.
// Errors: `Rejected` (BudgetFull with a 5 s retry hint, DecodedTooLarge); `wipe_all` never fails, it logs.
// Concurrency: one mutex held only for the in-memory update of each call, never across file-system work; the
// tracker takes no other lock while holding it (the process-wide link of switches.h is taken before it).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "gateway/lifecycle/event_bus.h"
#include "gateway/integrations/switches.h"
#include "shell/shell.h"

namespace corvane::gateway {

// The gateway's limits.
inline constexpr std::uint64_t IMPORT_BUDGET_BYTES = 21474836480ULL;         // 20 GiB counted in flight
inline constexpr std::uint32_t IMPORT_MAX_LIVE = 3;                          // uploads live at a time
inline constexpr std::uint64_t IMPORT_DECODED_LIMIT_BYTES = 4294967296ULL;  // 4 GiB estimated decoded size
inline constexpr std::uint64_t IMPORT_RETRY_AFTER_SECS = 5;

struct BudgetFull {
  std::uint64_t retry_after_secs = IMPORT_RETRY_AFTER_SECS;
  bool operator==(const BudgetFull&) const = default;
};
struct DecodedTooLarge {
  std::uint64_t estimated_bytes = 0;
  std::uint64_t limit_bytes = 0;
  bool operator==(const DecodedTooLarge&) const = default;
};
using Rejected = std::variant<BudgetFull, DecodedTooLarge>;

class ImportTempLifecycle;

// The admission ticket of one upload. Dropped uncommitted it releases its reservation; `commit` consumes it.
class ImportReservation {
 public:
  ImportReservation(std::shared_ptr<ImportTempLifecycle> tracker, std::uint64_t id);
  ImportReservation(ImportReservation&& other) noexcept;
  ImportReservation& operator=(ImportReservation&& other) noexcept;
  ~ImportReservation();

  std::uint64_t id() const { return id_; }
  // Turns the reservation into the job's tracked file; the ticket is spent.
  void commit(const std::string& job_id, const std::filesystem::path& path, std::uint64_t bytes);

 private:
  std::shared_ptr<ImportTempLifecycle> tracker_;
  std::uint64_t id_ = 0;
  bool committed_ = false;
};

class ImportTempLifecycle final : public LiveImportTracker, public std::enable_shared_from_this<ImportTempLifecycle> {
 public:
  ImportTempLifecycle(std::uint64_t budget_bytes, std::uint32_t max_live, std::uint64_t decoded_limit_bytes);

  // Counts the declared size times the container factor (3 for "mp4", "mkv", "webm", else 1). Refused with
  // BudgetFull when one more upload would pass `max_live` or the total would pass the budget (equal is
  // admitted). The tracker must be held by a shared pointer.
  std::expected<ImportReservation, Rejected> reserve(const std::string& extension, std::uint64_t declared_size);

  // Counts the stored size in place of what the reservation counted, then refuses an estimate (stored size times
  // 3 for "flac", 2 for "wav", 12 otherwise) above the decoded limit, freeing the reservation. The estimate is
  // checked also when the reservation is not held.
  std::expected<void, Rejected> reconcile_and_check_decoded(std::uint64_t reservation_id, const std::string& extension,
                                                            std::uint64_t stored_size);

  // The reservation becomes the job's tracked file (its bytes stay counted, `live` unchanged); a file already
  // tracked under the job id is replaced without counter changes.
  void commit(std::uint64_t reservation_id, const std::string& job_id, const std::filesystem::path& path,
              std::uint64_t bytes);
  // Forgets a reservation and frees what it counted; an unknown id changes nothing.
  void release(std::uint64_t reservation_id);
  // The job ended: forgets its file and answers the path to delete.
  std::optional<std::filesystem::path> on_terminal(const std::string& job_id);
  // Forgets every tracked file whose job is not in `live_job_ids` and answers their paths to delete.
  std::vector<std::filesystem::path> reconcile_against_live(const std::set<std::string>& live_job_ids);

  // Resets the tracker, then sweeps `folder`: regular files whose path `owned` maps to a job id are tracked again
  // with their size, every other regular file is deleted; sub-folders and links are left alone, and a folder that
  // is itself a link is not swept. Answers the number of files removed.
  std::uint64_t wipe_all(const std::filesystem::path& folder, const std::map<std::filesystem::path, std::string>& owned);

  std::uint32_t live_import_count() override;
  std::uint64_t in_flight_bytes();

 private:
  struct Inner {
    std::map<std::uint64_t, std::uint64_t> reservations;
    std::map<std::string, std::pair<std::filesystem::path, std::uint64_t>> tracked;
    std::uint64_t budget_bytes = 0;
    std::uint64_t decoded_limit_bytes = 0;
    std::uint64_t in_flight_bytes = 0;
    std::uint64_t next_reservation_id = 1;
    std::uint32_t max_live = 0;
    std::uint32_t live = 0;
  };
  // Removes the tracked file of `job_id` (lock held) and answers its path.
  std::optional<std::filesystem::path> forget_tracked(const std::string& job_id);

  std::mutex mutex_;
  Inner inner_;
};

// The upload clean-up of one gateway generation: deletes a committed file once its job's terminal event
// ("job.completed", "job.cancelled", "job.failed", "job.removed") arrives; after a lag of the bus it reconciles
// the tracker with the live import jobs of `list_live_imports` (none: the job manager is unavailable) and reports
// "import_reservation_reconciled" when anything was released. Ends when the bus closes. Deletion failures are
// ignored (the next start-up sweep takes the file).
using LiveImportJobs = std::function<shell::Task<std::optional<std::set<std::string>>>()>;
void spawn_import_temp_cleanup(shell::Runtime& runtime, std::shared_ptr<ImportTempLifecycle> tracker,
                               BusReceiver receiver, LiveImportJobs list_live_imports);

}  // namespace corvane::gateway
