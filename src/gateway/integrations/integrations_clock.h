// The one clock of the Settings > Integrations side: the snapshot's expiry tests, the door gathering, the
// pending undo of the API switch and the switch commands all read the current UTC time through it, so that a
// test can put every one of them at the same instant. The system clock unless a test installed its own.
// Concurrency: any thread; installing a clock is for tests only and must not race with readers.
#pragma once

#include <functional>

#include "util/time_format.h"

namespace corvane::gateway {

using IntegrationsClock = std::function<util::TimePoint()>;

util::TimePoint integrations_now();

// Installs `clock`; an empty function puts the system clock back.
void set_integrations_clock_for_tests(IntegrationsClock clock);

}  // namespace corvane::gateway
