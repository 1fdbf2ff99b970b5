#include "audio/session/transfer_guard.h"

#include <chrono>
#include <thread>
#include <utility>

#include "audio/session/facade.h"

namespace corvane::audio::session {
namespace {

// Meeting deletes under way. Entering adds one and then reads the flag; a claim sets the flag and then reads the
// count (both sequentially consistent), so of a racing delete and claim at least one sees the other.
std::atomic<std::uint32_t> g_deletes{0};
constexpr auto kDeletePoll = std::chrono::milliseconds(5);
constexpr auto kRebuildPoll = std::chrono::milliseconds(50);

std::mutex& rebuild_step_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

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
  auto claim = try_claim(kind, TRANSFER_IN_PROGRESS, TRANSFER_KIND);
  if (!claim) return claim;
  // New deletes and rebuild steps are refused or held back from here on; the ones under way end first.
  while (g_deletes.load() != 0) std::this_thread::sleep_for(kDeletePoll);
  { std::lock_guard wait_for_step(rebuild_step_mutex()); }
  return claim;
}

std::optional<TransferInProgressGuard> TransferInProgressGuard::try_claim(TransferKind kind, std::atomic<bool>& flag,
                                                                          std::atomic<std::uint8_t>& holder) {
  bool expected = false;
  if (!flag.compare_exchange_strong(expected, true)) return std::nullopt;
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

std::optional<MeetingDeleteGuard> MeetingDeleteGuard::try_enter() {
  g_deletes.fetch_add(1);
  if (TRANSFER_IN_PROGRESS.load()) {
    g_deletes.fetch_sub(1);
    return std::nullopt;
  }
  return MeetingDeleteGuard();
}

MeetingDeleteGuard::MeetingDeleteGuard(MeetingDeleteGuard&& other) noexcept : held_(std::exchange(other.held_, false)) {}

MeetingDeleteGuard::~MeetingDeleteGuard() {
  if (held_) g_deletes.fetch_sub(1);
}

std::optional<RebuildStepGuard> RebuildStepGuard::enter(const std::function<bool()>& stopped) {
  for (;;) {
    std::unique_lock lock(rebuild_step_mutex());
    if (!TRANSFER_IN_PROGRESS.load()) return RebuildStepGuard(std::move(lock));
    lock.unlock();
    if (stopped && stopped()) return std::nullopt;
    std::this_thread::sleep_for(kRebuildPoll);
  }
}

}  // namespace corvane::audio::session
