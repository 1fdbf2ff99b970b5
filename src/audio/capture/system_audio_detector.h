// The system-audio detector: tells its callback when sound starts or stops playing on the computer's default
// output, and which applications are playing. On PulseAudio the default output is the server's default sink; it
// counts as playing while the sink is in state RUNNING (recording its monitor leaves it idle). The applications
// are the uncorked playback streams (sink inputs): their "application.name", else "Process {pid}"; a stream
// with neither is left out, duplicates stay.
//
// Decisions (`SystemAudioTracker`): the first reading after the start only sets the state. A change of the
// playing state counts only when at least 500 ms passed since the last counted change (the start counts as one);
// a change within that window is ignored and the old state kept. When the default output moves, a move to a
// playing output reports `Started`; a move to a silent one reports nothing.
//
// Lifecycle: `start` connects, subscribes and reads the initial state before it returns; a second start while
// running does nothing. `stop` (and destruction) ends the subscription and the client's thread: no event
// arrives after stop returns. The callback runs on the detector's own thread; it must not stop the detector.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace corvane::audio::capture {

struct SystemAudioEvent {
  enum class Kind { Started, Stopped } kind = Kind::Stopped;
  std::vector<std::string> apps;  // Started only
  bool operator==(const SystemAudioEvent&) const = default;
};
using SystemAudioCallback = std::function<void(const SystemAudioEvent&)>;

inline constexpr std::chrono::milliseconds SYSTEM_AUDIO_DEBOUNCE{500};

enum class SystemAudioDecision { None, Started, Stopped };

class SystemAudioTracker {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SystemAudioTracker(Clock::time_point started) : last_change_(started) {}

  // One reading of the server: the default output (none when there is none) and whether it plays.
  SystemAudioDecision observe(const std::optional<std::string>& default_output, bool running, Clock::time_point now);
  bool running() const { return running_; }

 private:
  bool initialised_ = false;
  std::optional<std::string> followed_;
  bool running_ = false;
  Clock::time_point last_change_;
};

// One playback stream as the server describes it.
struct PlaybackStream {
  std::optional<std::string> app_name;
  std::optional<std::uint32_t> pid;
  bool corked = false;
};
std::vector<std::string> playing_app_names(const std::vector<PlaybackStream>& streams);

class SystemAudioDetector {
 public:
  // `now` is the debounce clock (unset: the steady clock).
  explicit SystemAudioDetector(std::function<SystemAudioTracker::Clock::time_point()> now = {});
  ~SystemAudioDetector();
  SystemAudioDetector(const SystemAudioDetector&) = delete;
  SystemAudioDetector& operator=(const SystemAudioDetector&) = delete;

  // Errors: the sound server's connection or subscription error.
  util::Status start(SystemAudioCallback callback);
  void stop();
  bool running() const;

  struct Impl;

 private:
  std::function<SystemAudioTracker::Clock::time_point()> now_;
  mutable std::mutex mutex_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::audio::capture
