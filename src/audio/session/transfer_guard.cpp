#include "audio/session/transfer_guard.h"

#include <utility>

#include "audio/session/facade.h"

namespace corvane::audio::session {

std::string_view transfer_kind_name(std::uint8_t kind) {
  switch (kind) {
    case 1: return "transfer";
    case 2: return "delete_all";
    case 3: return "retention";
    case 4: return "import";
    default: return "other";
  }
}

std::optional<TransferInProgressGuard> TransferInProgressGuard::try_claim(TransferKind kind) {
  return try_claim(kind, TRANSFER_IN_PROGRESS, TRANSFER_KIND);
}

std::optional<TransferInProgressGuard> TransferInProgressGuard::try_claim(TransferKind kind, std::atomic<bool>& flag,
                                                                          std::atomic<std::uint8_t>& holder) {
  bool expected = false;
  if (!flag.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return std::nullopt;
  holder.store(static_cast<std::uint8_t>(kind), std::memory_order_release);
  return TransferInProgressGuard(&flag, &holder);
}

TransferInProgressGuard::TransferInProgressGuard(TransferInProgressGuard&& other) noexcept
    : flag_(std::exchange(other.flag_, nullptr)), holder_(std::exchange(other.holder_, nullptr)) {}

TransferInProgressGuard& TransferInProgressGuard::operator=(TransferInProgressGuard&& other) noexcept {
  if (this != &other) {
    release();
    flag_ = std::exchange(other.flag_, nullptr);
    holder_ = std::exchange(other.holder_, nullptr);
  }
  return *this;
}

TransferInProgressGuard::~TransferInProgressGuard() { release(); }

void TransferInProgressGuard::release() {
  if (!flag_) return;
  holder_->store(0, std::memory_order_release);
  flag_->store(false, std::memory_order_release);
  flag_ = nullptr;
  holder_ = nullptr;
}

}  // namespace corvane::audio::session
