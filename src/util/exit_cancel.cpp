#include "util/exit_cancel.h"

#include <atomic>

namespace corvane::util {
namespace {
std::atomic<bool> EXIT_CANCELLED{false};
}

void cancel_for_exit() { EXIT_CANCELLED.store(true); }

bool cancelled_for_exit() { return EXIT_CANCELLED.load(); }

void reset_exit_cancel() { EXIT_CANCELLED.store(false); }

}  // namespace corvane::util
