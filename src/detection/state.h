// The process-wide meeting-detection state, registered as the shell's managed state before any window or command
// exists and never replaced: the slot of the running detector, the latest microphone users, the application
// whose meeting is being recorded, and the switches that the meeting offers read. Every field is a shared object,
// so the detection callback, the commands, notifications and recording session control hold references to just
// the fields they need.
//
// Tracking: start_tracking (a recording started from a meeting offer) stores the application, sets `is_tracking`
// and `rearm_on_stop`, and answers a new generation, so that a late clean-up of an older start request can tell
// that a newer one owns the tracking. When the recording stops, recording_stopped() ends the tracking and, when a
// re-arm was asked for, re-arms the detector so that a meeting still in progress is offered anew.
//
// Concurrency: the locked fields use the runtime's asynchronous read-write locks; the atomics are sequentially
// consistent and read without locks. Every operation may run on any task.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "detection/detector.h"
#include "detection/types.h"
#include "shell/runtime.h"

namespace corvane::detection {

// A value behind an asynchronous read-write lock.
template <class T>
struct Locked {
  shell::AsyncRwLock lock;
  T value{};
};

struct DetectionState {
  // Set and cleared by the start and stop of detection.
  std::shared_ptr<Locked<std::shared_ptr<MicrophoneDetector>>> detector =
      std::make_shared<Locked<std::shared_ptr<MicrophoneDetector>>>();
  std::shared_ptr<std::atomic<bool>> detection_active = std::make_shared<std::atomic<bool>>(false);
  // The most recent new microphone user, and all users as last reported.
  std::shared_ptr<Locked<std::optional<DetectedApp>>> current_app = std::make_shared<Locked<std::optional<DetectedApp>>>();
  std::shared_ptr<Locked<std::vector<DetectedApp>>> current_apps = std::make_shared<Locked<std::vector<DetectedApp>>>();
  // The application whose meeting is being recorded (a recording started from an offer).
  std::shared_ptr<Locked<std::optional<DetectedApp>>> tracked_app = std::make_shared<Locked<std::optional<DetectedApp>>>();
  std::shared_ptr<std::atomic<bool>> is_tracking = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> rearm_on_stop = std::make_shared<std::atomic<bool>>(false);
  // Countdowns in seconds; 0 means the automatic start (stop) is off.
  std::shared_ptr<std::atomic<std::uint64_t>> auto_start_delay = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> auto_end_delay = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> offers_enabled = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<std::uint64_t>> tracking_generation = std::make_shared<std::atomic<std::uint64_t>>(0);

  // Begins tracking `app`; answers the new generation.
  shell::Task<std::uint64_t> start_tracking(const DetectedApp& app);
  // Ends tracking; `rearm_on_stop` stays as it is.
  shell::Task<void> stop_tracking();
  // What the stop of a recording does: stop_tracking, then, when `rearm_on_stop` was set (it is cleared), re-arms
  // the running detector.
  shell::Task<void> recording_stopped();
  // The running detector's health; healthy when no detector runs.
  shell::Task<DetectionHealth> health();
};

// A countdown as the log lines show it: None when off (0), else Some(<seconds>).
std::string countdown_text(std::uint64_t seconds);

}  // namespace corvane::detection
