// The device catalogue: the process's current list of audio devices, kept up to date on its own thread so that
// readers answer from a snapshot instead of asking the sound server each time. Readers that find no catalogue,
// or one that has not produced its first snapshot in time, use the legacy listing: a one-shot enumeration.
//
// A `Catalog` owns one thread ("device-catalog-<name>") that rebuilds its `CatalogSnapshot` from a `HalReader`
// whenever a resync was requested: requests are coalesced by a debounce (250 ms for the process catalogue), a
// request during a rebuild causes exactly one more, a failed read keeps the previous snapshot and its generation.
// Each published snapshot has the previous generation plus one; generation 0 (nothing built yet) is never handed
// to readers as built. The PulseAudio reader subscribes to sink, source and server changes (each one counts in
// `os_events` and requests a resync) and reconnects after the server went away, retrying every second.
//
// Concurrency: readers on any thread copy the current snapshot's shared pointer under a short lock and never
// wait for a rebuild; `first_built` waits (bounded) for the first one. Counters are atomics.
//
//   audio::devices::start_process_catalog();              // once, at start-up
//   auto devices = audio::devices::list_devices();        // blocking only for the legacy listing
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/capture/audio_host.h"
#include "audio/devices/audio_device.h"
#include "util/result.h"

namespace corvane::audio::devices {

// What the device-list command reads (the app's device commands wait on it for the first snapshot).
class DeviceCatalog {
 public:
  virtual ~DeviceCatalog() = default;
  // Asks the catalogue's thread to rebuild its snapshot; returns at once.
  virtual void request_resync() = 0;
  // True once the first snapshot has been published.
  virtual bool has_snapshot() const = 0;
  // True when the catalogue's thread has ended (no snapshot will come any more).
  virtual bool closed() const = 0;
  // The live devices of the latest snapshot, or an error (no snapshot yet).
  virtual util::Result<std::vector<AudioDevice>> list() const = 0;

  // Readers that gave up waiting for the first snapshot count themselves here.
  void note_legacy_fallback() { legacy_fallbacks_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t legacy_fallbacks() const { return legacy_fallbacks_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> legacy_fallbacks_{0};
};

using capture::Transport;

struct CatalogEntry {
  std::string uid;  // the server's name of the device
  std::string name;
  DeviceType kind = DeviceType::Input;
  bool is_default = false;
  bool is_communications_default = false;  // the server has no such role: always false
  bool alive = true;
  Transport transport = Transport::Unknown;

  bool operator==(const CatalogEntry&) const = default;
};

// The default roles in this order: (input, default), (output, default), (input, communications),
// (output, communications).
using DefaultIds = std::array<std::optional<std::string>, 4>;

struct CatalogSnapshot {
  std::vector<CatalogEntry> entries;
  std::uint64_t generation = 0;

  // The first alive entry of `kind` named `name` byte for byte: (uid, name).
  std::optional<std::pair<std::string, std::string>> resolve(std::string_view name, DeviceType kind) const;
  // The first alive entry of `kind` with this uid.
  const CatalogEntry* alive_entry(std::string_view uid, DeviceType kind) const;
  DefaultIds default_ids() const;
};

class HalReader {
 public:
  virtual ~HalReader() = default;
  virtual util::Result<std::vector<CatalogEntry>> read() = 0;
  // Called once on the catalogue thread before the first read: `on_change` is to be called for every change the
  // source notices (from any thread).
  virtual void watch(std::function<void()> on_change) { (void)on_change; }
  // After a failed read: when to try again without a request (none: wait for the next request).
  virtual std::optional<std::chrono::milliseconds> retry_after() const { return std::nullopt; }
};

// The PulseAudio reader (sources that are not monitors, then sinks; defaults from the server).
std::unique_ptr<HalReader> make_pulse_reader();

class Catalog final : public DeviceCatalog {
 public:
  // Starts the thread and the first build. Errors: "could not start the catalog thread: {why}".
  static util::Result<std::shared_ptr<Catalog>> start(std::string name, std::unique_ptr<HalReader> reader,
                                                      std::chrono::milliseconds debounce);
  ~Catalog() override;  // ends and joins the thread (the process catalogue is never destroyed)

  void request_resync() override;
  bool has_snapshot() const override { return generation() >= 1; }
  bool closed() const override { return false; }
  util::Result<std::vector<AudioDevice>> list() const override;

  std::shared_ptr<const CatalogSnapshot> snapshot() const;
  std::uint64_t generation() const;
  // Waits up to `limit` for a generation other than `seen`; answers the current snapshot either way.
  std::shared_ptr<const CatalogSnapshot> wait_changed(std::uint64_t seen, std::chrono::milliseconds limit) const;
  // Waits up to `limit` (2 s) for a built snapshot. On time-out counts device_opens, logs
  // "[DEVICE_CATALOG] no catalog snapshot within {limit}" and answers false.
  bool first_built(std::chrono::milliseconds limit = std::chrono::seconds(2));

  // "device_opens{source=catalog}=… catalog_rebuilds_in_flight_max=… catalog_rebuilds_queued_max=… rebuilds=…
  // os_events=… generation=…"
  std::string counters_line() const;

  struct Counters {
    std::uint64_t os_events, rebuilds, rebuilds_in_flight_max, rebuilds_queued_max, device_opens;
  };
  Counters counters() const;
  // What the reader's change notifications call: counts the event and requests a resync.
  void on_os_event();

 private:
  Catalog(std::string name, std::unique_ptr<HalReader> reader, std::chrono::milliseconds debounce);
  void run();
  void rebuild();

  const std::string name_;
  std::unique_ptr<HalReader> reader_;
  const std::chrono::milliseconds debounce_;

  mutable std::mutex mutex_;
  mutable std::condition_variable wake_;          // the thread waits here for `dirty_`
  mutable std::condition_variable published_;     // readers wait here for a new generation
  bool dirty_ = false;
  bool stopping_ = false;
  std::shared_ptr<const CatalogSnapshot> current_;

  std::atomic<std::uint64_t> os_events_{0}, rebuilds_{0}, in_flight_{0}, in_flight_max_{0}, queued_max_{0},
      device_opens_{0};
  std::thread thread_;
};

// Creates the process catalogue once (later calls do nothing). With the feature flag device_observer set to
// "legacy" no catalogue is created and every reader uses the legacy listing. Never fails its caller.
void start_process_catalog();

// The process catalogue, or null when none was started.
std::shared_ptr<DeviceCatalog> process_catalog();
std::shared_ptr<Catalog> process_catalog_impl();

// The process catalogue's counters line, or "catalog=off".
std::string process_counters_line();
// The current snapshot of the process catalogue when it has been built; never waits.
std::shared_ptr<const CatalogSnapshot> observer_snapshot();

// The devices: from the process catalogue once built (waiting up to 2 s for the first build), else the legacy
// listing. Blocks; run it on a blocking worker.
util::Result<std::vector<AudioDevice>> list_devices();
// The same after asking the catalogue for a resync (the answer is the snapshot current at the call).
util::Result<std::vector<AudioDevice>> list_devices_and_resync();
// Whether a device of that name and direction is listed (catalogue, else the legacy listing).
util::Result<bool> is_listed(std::string_view name, DeviceType kind);

// The legacy listing: one enumeration of the sound server's devices: inputs, then outputs, with outputs whose
// name contains "speakers" (any case) last. Blocks for the round trips; run it on a blocking worker.
util::Result<std::vector<AudioDevice>> list_audio_devices_blocking();
// The ordering rule of the legacy listing.
std::vector<AudioDevice> legacy_order(const std::vector<AudioDevice>& devices);

// A brief capture of the default input (100 ms, samples dropped) through the process's audio host, or a PulseAudio
// host of its own when none is installed. "No default input device found" when there is none.
util::Status trigger_audio_permission();

}  // namespace corvane::audio::devices
