// The front door of meeting detection: building a detector from the saved settings, the one start path shared by
// the start command and application start-up, the stop, an immediate probe of the microphone users, the retune of
// a running detector after a save, and the eight commands of the interface.
//
// Detection is stopped (`detection_active` false, no detector) or started (a running detector in the slot of
// `DetectionState`). Start while started and stop while stopped are successful no-ops. Start and stop take one
// shared asynchronous mutex, so two overlapping starts never build two detectors (each offer would be raised
// twice). Saving settings never starts or stops detection; it only retunes a running detector.
//
// Errors are texts: the settings reader's, "Meeting detection is disabled in settings", "Failed to create
// PulseAudio detector: {}" (the probe could not reach the sound server), "Detection failed: {}" (a probe failed).
//
// Concurrency: every operation is a task that may run on any runtime thread. The detector slot's lock is held only
// while the detector is read or retuned, never across a probe.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/meeting_detection_config.h"
#include "detection/detector.h"
#include "detection/offers.h"
#include "detection/platform.h"
#include "detection/state.h"
#include "shell/dispatcher.h"
#include "shell/runtime.h"
#include "shell/shell.h"
#include "util/result.h"

namespace corvane::detection {

using config::meeting_detection::MeetingDetectionConfig;

// What the control is built from; every unset member takes the production part.
struct DetectionDeps {
  // The platform probe: PulseDetector over the sound server.
  std::function<util::Result<std::shared_ptr<PlatformDetector>>()> make_platform;
  // The detector's waits: the runtime's timers.
  DetectorClock clock;
  // The settings file: "meeting_detection_config.json" in the application-data folder.
  std::function<util::Result<std::filesystem::path>()> config_file;
  // The meeting offers, whose callback every detector built here gets: the production offers.
  std::shared_ptr<MeetingOffers> offers;
};

// Registered as managed state beside DetectionState; reached by the commands and by start-up.
class DetectionControl {
 public:
  explicit DetectionControl(DetectionDeps deps = {});

  util::Result<MeetingDetectionConfig> read_config() const;

  // A new, not started detector with the settings' ignore list and interval and the event callback; writes the
  // three offer switches of `state` from the settings.
  shell::Task<util::Result<std::shared_ptr<MicrophoneDetector>>> initialize_detector(shell::Shell& shell,
                                                                                     const MeetingDetectionConfig& config);
  // Starts detection unless it runs (a no-op success); refuses when the settings disable it.
  shell::Task<util::Status> start(shell::Shell& shell);
  // Stops the running detector and empties `current_app`; never fails.
  shell::Task<void> stop(shell::Shell& shell);
  // The applications using the microphone now, through the running detector's probe or a temporary one, with the
  // ignore list of the settings file.
  shell::Task<util::Result<std::vector<DetectedApp>>> probe_mic_usage_now(shell::Shell& shell);
  // Applies saved settings to a running detector (ignore list, interval, switches); only logs.
  shell::Task<void> update_running_detector_config(shell::Shell& shell, const MeetingDetectionConfig& config);
  // Clamps, writes the settings file and retunes a running detector.
  shell::Task<util::Status> save_config(shell::Shell& shell, MeetingDetectionConfig config);
  // Builds a detector without starting it; answers the success text naming the platform.
  shell::Task<util::Result<std::string>> test(shell::Shell& shell);

  const std::shared_ptr<MeetingOffers>& offers() const { return deps_.offers; }

 private:
  DetectionDeps deps_;
  shell::AsyncMutex start_stop_;
};

// Writes the three offer switches from the settings: the countdowns when their automatic switch is on (else 0),
// and whether offers are shown.
void write_offer_switches(const DetectionState& state, const MeetingDetectionConfig& config);

// Start-up's entry: one info line, then DetectionControl::start.
shell::Task<util::Status> start_meeting_detection_on_startup(shell::Shell& shell);

// The eight commands of the interface (area 31).
std::vector<shell::CommandEntry> detection_commands();

}  // namespace corvane::detection
