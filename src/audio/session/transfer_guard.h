// The claim of the destructive-operation flag: the one process-wide `TRANSFER_IN_PROGRESS` (facade.h) that keeps
// a recordings transfer, deleting all recordings and the retention sweep apart, with the holder's kind in
// `TRANSFER_KIND` for the quit guard to name.
//
// `try_claim` sets the flag by one compare-and-set from clear and then stores the kind; it answers none when the
// flag was already held. Releasing (the guard's end, on every way out) stores kind 0 first and then clears the
// flag. Lock-free; any thread. Recording starts, import and retranscription starters only read the flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::audio::session {

enum class TransferKind : std::uint8_t { Other = 0, Transfer = 1, DeleteAll = 2, Retention = 3, Import = 4 };

// "other", "transfer", "delete_all", "retention", "import"; any larger value "other".
std::string_view transfer_kind_name(std::uint8_t kind);

class TransferInProgressGuard {
 public:
  // Claims the process-wide flag.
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

}  // namespace corvane::audio::session
