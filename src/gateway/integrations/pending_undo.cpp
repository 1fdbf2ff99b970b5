/*
 * Keeps one undo offer in a function-local static behind its own mutex. A switch stores the offer,
 * the snapshot copies its token and expiry out, and an undo hands the token back to get the saved
 * values. There is no timer: a lapsed offer stays until a later call finds it expired and drops
 * it.
 */
#include "gateway/integrations/pending_undo.h"

#include <mutex>

#include "util/uuid.h"

namespace corvane::gateway {
namespace {

struct UndoSlot {
  std::mutex mutex;
  std::optional<PendingUndo> pending;
};

UndoSlot& PENDING_UNDO_TOKEN() {
  static UndoSlot slot;
  return slot;
}

IntegrationsError refusal(const char* message) { return IntegrationsError{IntegrationsCode::InvalidInput, message}; }

}  // namespace

PendingUndo replace_pending_undo(UndoValues saved, util::TimePoint now) {
  PendingUndo undo{util::random_uuid_v4(), now + UNDO_WINDOW, saved};
  auto& slot = PENDING_UNDO_TOKEN();
  std::lock_guard lock(slot.mutex);
  slot.pending = undo;
  return undo;
}

// The token is tested before the expiry, so a wrong token leaves even a lapsed offer in place.
std::expected<UndoValues, IntegrationsError> matching_undo(std::string_view token, util::TimePoint now, bool consume) {
  auto& slot = PENDING_UNDO_TOKEN();
  std::lock_guard lock(slot.mutex);
  if (!slot.pending) return std::unexpected(refusal("There is nothing to undo any more."));
  if (slot.pending->token != token) return std::unexpected(refusal("That undo is no longer the pending one."));
  // An offer made at 12:00:00 passes at 12:00:08 exactly and fails after that.
  if (slot.pending->expires_at < now) {
    slot.pending.reset();
    return std::unexpected(refusal("That undo has expired."));
  }
  const UndoValues saved = slot.pending->saved;
  if (consume) slot.pending.reset();
  return saved;
}

std::optional<snapshot::UndoToken> snapshot_undo(util::TimePoint now) {
  auto& slot = PENDING_UNDO_TOKEN();
  std::lock_guard lock(slot.mutex);
  if (!slot.pending) return std::nullopt;
  if (slot.pending->expires_at < now) {
    slot.pending.reset();
    return std::nullopt;
  }
  return snapshot::UndoToken{slot.pending->token, util::rfc3339(slot.pending->expires_at)};
}

void clear_pending_undo_for_tests() {
  auto& slot = PENDING_UNDO_TOKEN();
  std::lock_guard lock(slot.mutex);
  slot.pending.reset();
}

}  // namespace corvane::gateway
