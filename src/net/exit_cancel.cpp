/*
 * Keeps one process-wide flag that the cancel poll reads first: once it is set, a caller's own
 * check, possibly empty, is not run.
 */
#include "net/exit_cancel.h"

#include <atomic>

namespace corvane::net {
namespace {
std::atomic<bool> EXIT_CANCELLED{false};
}

void cancel_requests_for_exit() { EXIT_CANCELLED.store(true); }

bool requests_cancelled_for_exit() { return EXIT_CANCELLED.load(); }

bool exchange_cancelled(const std::function<bool()>& own_check) {
  return requests_cancelled_for_exit() || (own_check && own_check());
}

void reset_exit_cancel() { EXIT_CANCELLED.store(false); }

}  // namespace corvane::net
