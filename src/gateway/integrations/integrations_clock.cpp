/*
 * Keeps one process-wide replaceable clock function; while it is empty, readings fall back to the
 * system's current UTC time.
 */
#include "gateway/integrations/integrations_clock.h"

namespace corvane::gateway {
namespace {

IntegrationsClock& installed() {
  static IntegrationsClock clock;
  return clock;
}

}  // namespace

util::TimePoint integrations_now() {
  const auto& clock = installed();
  return clock ? clock() : util::now_utc();
}

void set_integrations_clock_for_tests(IntegrationsClock clock) { installed() = std::move(clock); }

}  // namespace corvane::gateway
