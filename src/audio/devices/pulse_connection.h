// The one way this program talks to PulseAudio (also PipeWire's PulseAudio server): a threaded main loop with one
// connected context, and the device inventory read through it. The device catalogue, the legacy listing and the
// audio host (capture/pulse_host.h) all build on it.
//
// Devices: sources that are not monitors are inputs, sinks are outputs (a sink's monitor source is what system
// audio records). The names shown to the user are the server's descriptions, made unique within their direction
// by the server's own name where two devices share one (two null sinks are both "Null Output"). The transport
// comes from the device's "device.bus" and "device.class" properties.
//
// Concurrency: every use of the context happens with the loop locked (`Lock`); callbacks run on the loop's thread
// with the lock held. A Lock taken on the loop's own thread (inside a callback) does not lock again. The
// connection connects to the default server (PULSE_SERVER when set) and never spawns one. When the context fails
// or ends after it was ready, `alive()` turns false and every `on_lost` listener runs once, on the loop's thread.
//
//   auto connection = pulse::Connection::connect("Corvane Zyle audio");
//   auto inventory = pulse::read_inventory(**connection);   // blocks for the round trips
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture/audio_host.h"
#include "audio/devices/audio_device.h"
#include "util/result.h"

namespace corvane::audio::devices::pulse {

class Connection {
 public:
  // Errors: "Failed to connect to PulseAudio: {why}", "Failed to create the PulseAudio main loop", ...
  static util::Result<std::shared_ptr<Connection>> connect(const char* client_name);
  // connect that gives up once `limit` has passed without the server answering ("Failed to connect to
  // PulseAudio: Timeout"): a stopped server accepts the socket but never completes the handshake.
  static util::Result<std::shared_ptr<Connection>> connect(const char* client_name,
                                                           std::chrono::steady_clock::duration limit);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  class Lock {
   public:
    explicit Lock(const Connection& c);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
    bool locked_;
  };

  pa_context* context() const { return context_; }
  pa_threaded_mainloop* loop() const { return loop_; }
  // Loop locked: waits for a signal. Never call it on the loop's thread.
  void wait() const { pa_threaded_mainloop_wait(loop_); }
  void signal() const { pa_threaded_mainloop_signal(loop_, 0); }
  // Loop locked (or an atomic read): false once the context failed or ended.
  bool alive() const;
  // The context's last error text.
  std::string error_text() const;

  // Loop locked: adds a listener for the loss of the connection; answers its id for remove_on_lost.
  std::uint64_t add_on_lost(std::function<void()> listener);
  void remove_on_lost(std::uint64_t id);

  // Loop locked: waits until `op` has finished (its callback must signal) or the connection is lost, then unrefs
  // it. False when `op` is null or the connection was lost first.
  bool wait_for(pa_operation* op) const;

  // Loop locked: wait_for that gives up at `deadline`; the operation is then cancelled, so its callback is never
  // called (its user data may be freed at once).
  enum class WaitEnd { Done, Lost, TimedOut };
  WaitEnd wait_until(pa_operation* op, std::chrono::steady_clock::time_point deadline) const;

 private:
  Connection() = default;
  static util::Result<std::shared_ptr<Connection>> connect_until(
      const char* client_name, std::optional<std::chrono::steady_clock::time_point> deadline);
  static void on_state(pa_context* context, void* self);
  // Loop locked: waits for a signal or for `deadline`, whichever comes first.
  void wait_until(std::chrono::steady_clock::time_point deadline) const;

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
  bool ready_ = false;
  bool lost_ = false;
  std::uint64_t next_listener_ = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> on_lost_;
};

struct DeviceInfo {
  std::string id;            // the server's name ("rec_sink", "virtmic")
  std::string name;          // what the user sees (unique within its direction)
  DeviceType type = DeviceType::Input;
  std::uint32_t index = PA_INVALID_INDEX;
  pa_sample_spec sample_format{};
  capture::Transport transport = capture::Transport::Unknown;
  std::string monitor_source;  // sinks: the source that records what the sink plays
  std::uint32_t monitor_index = PA_INVALID_INDEX;
};

struct Inventory {
  std::vector<DeviceInfo> devices;  // inputs first, then outputs, each in the server's order
  std::string default_sink;         // server names; empty when there is none
  std::string default_source;

  const DeviceInfo* find(std::string_view id, DeviceType type) const;
};

// The transport for a device's "device.bus" and "device.class" values (either may be empty), and the same read
// from a device's property list (null: none).
capture::Transport transport_from(std::string_view bus, std::string_view device_class);
capture::Transport transport_of(pa_proplist* properties);

// Display names for (description, server name) pairs of one direction, as described above.
std::vector<std::string> unique_names(const std::vector<std::pair<std::string, std::string>>& described);

// One reading of sources, sinks and the server's defaults. Takes the loop lock itself. Errors: the server's text,
// "PulseAudio connection lost: {why}".
util::Result<Inventory> read_inventory(const Connection& connection);

// The devices of an inventory as the interface lists them.
std::vector<AudioDevice> audio_devices(const Inventory& inventory);

}  // namespace corvane::audio::devices::pulse
