/*
 * Checks that the default output has a monitor by two queries in a fixed order: the server's
 * default sink name, then that sink's details. Each callback fills a Read on the function's stack
 * and signals the waiting call.
 */
#include "audio/capture/system_audio_probe.h"

#include <optional>
#include <string>

#include "audio/devices/pulse_connection.h"

namespace corvane::audio::capture {

util::Status probe_system_audio_capture() {
  auto client = devices::pulse::Connection::connect("Corvane Zyle system audio check");
  if (!client) return util::fail(client.error());
  auto& c = **client;
  devices::pulse::Connection::Lock lock(c);
  struct Read {
    const devices::pulse::Connection* client;
    std::optional<std::string> value;
  };
  Read server{&c, std::nullopt};
  bool served = c.wait_for(pa_context_get_server_info(
      c.context(),
      [](pa_context*, const pa_server_info* info, void* self) {
        auto* read = static_cast<Read*>(self);
        // The name is copied into a string because PulseAudio keeps the info valid only during the
        // callback. A null or empty name leaves the value unset, which is reported as no default
        // output.
        if (info && info->default_sink_name && *info->default_sink_name) read->value = info->default_sink_name;
        read->client->signal();
      },
      &server));
  if (!served) return util::fail("Failed to read the sound server: " + c.error_text());
  if (!server.value) return util::fail("No default output device found");
  Read monitor{&c, std::nullopt};
  (void)c.wait_for(pa_context_get_sink_info_by_name(
      c.context(), server.value->c_str(),
      [](pa_context*, const pa_sink_info* info, int eol, void* self) {
        auto* read = static_cast<Read*>(self);
        if (!eol && info && info->monitor_source_name && *info->monitor_source_name) {
          read->value = info->monitor_source_name;
        }
        // PulseAudio ends a sink query with a call whose eol is non-zero, negative on an error, so
        // an unknown sink also ends the wait.
        if (eol) read->client->signal();
      },
      &monitor));
  if (!monitor.value) return util::fail("The default output has no monitor to record");
  return util::ok();
}

}  // namespace corvane::audio::capture
