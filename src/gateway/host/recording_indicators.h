// The indicators that tell the people at the computer that a recording runs: the recording-started notice, the
// recording-stopped notice and the floating recording pill. The gateway shows them around the recordings it
// starts and stops, and the host's three notice operations show them on a client's behalf; both go through the
// same routines the desktop's own start, stop and pill paths run.
//
// `application_indicators` reads what is bound when it is called: the started notice is the recording
// neighbours' `show_recording_started`, the stopped notice the stop facade's `show_recording_stopped_notification`
// (both bound by the application at start-up), the pill the routine installed with `install_recording_pill`. A
// notice that nothing binds shows nothing and succeeds (there is no notification system to ask); a pill that
// nothing binds is left empty, so callers can tell "no pill in this build" from a pill that failed.
//
// Errors: each routine answers its own failure text. Concurrency: the pill slot is swapped and copied under one
// mutex; the routines are called without it and serialise their own work.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "shell/runtime.h"
#include "shell/shell.h"
#include "util/result.h"

namespace corvane::gateway {

struct RecordingIndicators {
  // The recording-started notice with its title (none: the notice's own wording without a name).
  std::function<shell::Task<util::Status>(shell::Shell&, std::optional<std::string> title)> show_started;
  std::function<shell::Task<util::Status>(shell::Shell&)> show_stopped;
  // The floating recording pill ("recording-overlay"): created, or re-shown when it exists.
  std::function<shell::Task<util::Status>(shell::Shell&)> show_pill;
};

using PillRoutine = std::function<shell::Task<util::Status>(shell::Shell&)>;

// Installs the pill's routine (an empty one removes it).
void install_recording_pill(PillRoutine routine);

RecordingIndicators application_indicators();

}  // namespace corvane::gateway
