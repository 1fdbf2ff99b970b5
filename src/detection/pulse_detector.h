// The Linux probe of microphone users: the recording streams (source outputs) of the PulseAudio server (also
// PipeWire's PulseAudio server). A stream counts as microphone use when it is running (not corked) on a source
// that is not a monitor (recording a sink's monitor is recording what the computer plays); level meters of mixers
// and sound settings (streams with the resample method "peaks") never count. A stream names its process through
// "application.process.id"; a stream without one (the server's own module streams) is skipped. What the streams
// name becomes applications through AppResolver (app_resolver.h), with its per-process cache.
//
// Connection: one, made at creation ("Failed to create PulseAudio detector: {why}" without a server). Once the
// server drops it, every probe first connects anew; a failed connect fails that probe with the connection's
// error. Every probe waits for the server at most `server_bound` in all (5 s): a stopped or stuck server fails
// the probe with "Failed to query PulseAudio recording streams" rather than holding its worker thread.
//
// Concurrency: probes may run on several threads at once; they share the connection and the cache.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "detection/app_resolver.h"
#include "detection/platform.h"
#include "detection/process_table.h"

namespace corvane::audio::devices::pulse {
class Connection;
}

namespace corvane::detection {

inline constexpr std::string_view PULSE_PLATFORM_NAME = "Linux (PulseAudio)";
inline constexpr std::chrono::seconds PULSE_SERVER_BOUND{5};

struct PulseDetectorOptions {
  std::chrono::steady_clock::duration server_bound = PULSE_SERVER_BOUND;
  std::shared_ptr<ProcessTable> process_table;  // unset: LinuxProcessTable
  AppResolver::Clock now;                       // unset: the steady clock (the cache's age)
};

class PulseDetector final : public PlatformDetector {
 public:
  // Connects to the default server (PULSE_SERVER when set); never spawns one.
  static util::Result<std::shared_ptr<PulseDetector>> create(PulseDetectorOptions options = {});
  ~PulseDetector() override;

  // Errors: "Failed to connect to PulseAudio: {why}" (a reconnect that failed), "Failed to query PulseAudio
  // recording streams".
  util::Result<std::vector<DetectedApp>> detect_mic_usage_blocking(const std::vector<std::string>& patterns) override;
  std::string_view platform_name() const override { return PULSE_PLATFORM_NAME; }
  // Empties the cache; logs "PulseDetector reinitialized (metadata cache cleared)".
  void reinitialize() override;

 private:
  PulseDetector(PulseDetectorOptions options, std::shared_ptr<audio::devices::pulse::Connection> connection);
  util::Result<std::shared_ptr<audio::devices::pulse::Connection>> connection(
      std::chrono::steady_clock::time_point deadline);

  std::chrono::steady_clock::duration server_bound_;
  std::mutex connection_mutex_;
  std::shared_ptr<audio::devices::pulse::Connection> connection_;
  AppResolver resolver_;
};

}  // namespace corvane::detection
