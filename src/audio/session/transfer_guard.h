// The claim of the destructive-operation flag: the one process-wide `TRANSFER_IN_PROGRESS` (facade.h) that keeps
// a recordings transfer, deleting all recordings and the retention sweep apart, with the holder's kind in
// `TRANSFER_KIND` for the quit guard to name.
//
// `try_claim` sets the flag by one compare-and-set from clear and then stores the kind; it answers none when the
// flag was already held. Releasing (the guard's end, on every way out) stores kind 0 first and then clears the
// flag. Recording starts, import and retranscription starters only read the flag.
//
// Two kinds of work that do not claim the flag still must not overlap a holder, and meet it here:
//   - a meeting delete (`MeetingDeleteGuard`) is refused while the flag is held, and a claim of the process-wide
//     flag waits for the deletes under way to end, so a delete never removes a folder that a transfer has already
//     copied (the copy would bring the meeting back without its row) and no holder sees a half-deleted meeting;
//   - one meeting of the launch rebuild of interrupted recordings (`RebuildStepGuard`) waits while the flag is
//     held, and a claim waits for the meeting under way, so a rebuilt audio file never lands in a folder that a
//     purge, a delete-all or a transfer is working on.
// Any thread; a claim blocks only for those waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace corvane::audio::session {

enum class TransferKind : std::uint8_t { Other = 0, Transfer = 1, DeleteAll = 2, Retention = 3, Import = 4 };

// "other", "transfer", "delete_all", "retention", "import"; any larger value "other".
std::string_view transfer_kind_name(std::uint8_t kind);

class TransferInProgressGuard {
 public:
  // Claims the process-wide flag, then waits for the meeting deletes and the rebuild step under way.
  static std::optional<TransferInProgressGuard> try_claim(TransferKind kind);
  // Claims the given flag and kind (for a flag pair of one's own in tests).
  static std::optional<TransferInProgressGuard> try_claim(TransferKind kind, std::atomic<bool>& flag,
                                                          std::atomic<std::uint8_t>& holder);

  TransferInProgressGuard(TransferInProgressGuard&& other) noexcept;
  TransferInProgressGuard& operator=(TransferInProgressGuard&& other) noexcept;
  TransferInProgressGuard(const TransferInProgressGuard&) = delete;
  TransferInProgressGuard& operator=(const TransferInProgressGuard&) = delete;
  ~TransferInProgressGuard();

 private:
  TransferInProgressGuard(std::atomic<bool>* flag, std::atomic<std::uint8_t>* holder) : flag_(flag), holder_(holder) {}
  void release();
  std::atomic<bool>* flag_;
  std::atomic<std::uint8_t>* holder_;
};

// A delete of one meeting (the interface's and the gateway's), held from before it reads the recordings root until
// its rows are gone. `try_enter` answers none while the process-wide flag is held.
class MeetingDeleteGuard {
 public:
  static std::optional<MeetingDeleteGuard> try_enter();
  MeetingDeleteGuard(MeetingDeleteGuard&& other) noexcept;
  MeetingDeleteGuard& operator=(MeetingDeleteGuard&&) = delete;
  MeetingDeleteGuard(const MeetingDeleteGuard&) = delete;
  MeetingDeleteGuard& operator=(const MeetingDeleteGuard&) = delete;
  ~MeetingDeleteGuard();

 private:
  MeetingDeleteGuard() = default;
  bool held_ = true;
};

// One meeting of the launch rebuild. `enter` waits while the process-wide flag is held, asking `stopped` every
// 50 ms; it answers none when `stopped` says so.
class RebuildStepGuard {
 public:
  static std::optional<RebuildStepGuard> enter(const std::function<bool()>& stopped);

 private:
  explicit RebuildStepGuard(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
  std::unique_lock<std::mutex> lock_;
};

}  // namespace corvane::audio::session
