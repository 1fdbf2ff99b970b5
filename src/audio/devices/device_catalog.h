// The device catalogue: the process's current list of audio devices, kept up to date on its own thread so that
// readers answer from a snapshot instead of asking the sound server each time. Readers that find no catalogue,
// or one that has not produced its first snapshot in time, use the legacy listing: a one-shot enumeration.
//
// The first implementation reads PulseAudio (also PipeWire's PulseAudio server) through a threaded main loop:
// sources that are not monitors are inputs, sinks are outputs (their monitor is what system audio records), and a
// subscription to sink and source changes rebuilds the snapshot.
//
//   audio::devices::start_process_catalog();              // once, at start-up
//   if (auto catalog = audio::devices::process_catalog()) catalog->request_resync();
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/devices/audio_device.h"
#include "util/result.h"

namespace corvane::audio::devices {

class DeviceCatalog {
 public:
  virtual ~DeviceCatalog() = default;
  // Asks the catalogue's thread to rebuild its snapshot; returns at once.
  virtual void request_resync() = 0;
  // True once the first snapshot has been published.
  virtual bool has_snapshot() const = 0;
  // True when the catalogue's thread has ended (no snapshot will come any more).
  virtual bool closed() const = 0;
  // The devices of the latest snapshot, or an error (no snapshot yet, or the sound server's error).
  virtual util::Result<std::vector<AudioDevice>> list() const = 0;

  // Readers that gave up waiting for the first snapshot count themselves here.
  void note_legacy_fallback() { legacy_fallbacks_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t legacy_fallbacks() const { return legacy_fallbacks_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> legacy_fallbacks_{0};
};

// A catalogue on PulseAudio. Connects to the default server (PULSE_SERVER when set); when the connection fails
// or drops, the catalogue closes and list() answers the error.
util::Result<std::shared_ptr<DeviceCatalog>> open_pulse_catalog();

// Creates the process catalogue once (later calls do nothing). With the feature flag device_observer set to
// "legacy" no catalogue is created and every reader uses the legacy listing. Never fails its caller: a catalogue
// that cannot start is logged and readers fall back.
void start_process_catalog();

// The process catalogue, or null when none was started.
std::shared_ptr<DeviceCatalog> process_catalog();

// The legacy listing: one enumeration of the sound server's devices (inputs first, then outputs). Blocks for
// the round trips; run it on a blocking worker.
util::Result<std::vector<AudioDevice>> list_audio_devices_blocking();

// A brief capture of the default input (100 ms, samples dropped). On Linux no permission prompt exists; the
// capture checks that the sound server gives the microphone. "No default input device found" when it has none.
// Goes through the process's audio host (device_discovery.h) once one is installed; until then it opens the
// default source on its own connection.
util::Status trigger_audio_permission();

}  // namespace corvane::audio::devices
