// The seam between the detector loop and the platform's probe of microphone users. A probe answers which
// applications use microphone input right now; on Linux that is PulseDetector (pulse_detector.h). Tests script
// their own.
//
// Concurrency: one probe object is shared by the detector loop and the commands' immediate probes; its
// operations may run on several threads at once. The blocking probe runs on a blocking worker of the task
// runtime, never on a runtime thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "detection/types.h"
#include "shell/runtime.h"
#include "shell/task_handle.h"
#include "util/result.h"

namespace corvane::detection {

class PlatformDetector {
 public:
  virtual ~PlatformDetector() = default;
  // The applications using the microphone, `patterns` (the configured ignore list) applied. Blocks for the
  // round trips to the sound server; errors are the probe's own texts.
  virtual util::Result<std::vector<DetectedApp>> detect_mic_usage_blocking(const std::vector<std::string>& patterns) = 0;
  // A fixed text naming the platform ("Linux (PulseAudio)").
  virtual std::string_view platform_name() const = 0;
  // Forgets what the probe learned (its cache); called after failed polls in a row. Never fails.
  virtual void reinitialize() = 0;
};

// Runs the blocking probe on the runtime's blocking pool and awaits it. Cancelling `token` ends the await at once
// (TaskCancelled): the probe runs on to its end and its result is dropped. `on_end` (may be empty) runs on the
// blocking worker when the probe has ended, whoever still waits. Error: "Task join error: {}" when the probe threw.
shell::Task<util::Result<std::vector<DetectedApp>>> detect_mic_usage(shell::Runtime& runtime,
                                                                     std::shared_ptr<PlatformDetector> platform,
                                                                     std::vector<std::string> patterns,
                                                                     const shell::CancelToken& token,
                                                                     std::function<void()> on_end);

}  // namespace corvane::detection
