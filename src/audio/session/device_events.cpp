/*
 * Turns device monitor events into track errors and microphone fallbacks while a recording
 * captures. The loop passes an event through two gates, live capture and then sleep, before it
 * dispatches on the kind; only a disconnect leads to more than a log line. That path may report to
 * the shared RecordingState and spawn a fallback task, which can report to the same state later,
 * while the loop goes on to the next event.
 */
#include "audio/session/device_events.h"

#include <fmt/format.h>

#include "audio/session/track_supervision.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::audio::session {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::device_events";

using devices::DeviceEvent;
using devices::DeviceMonitorType;
using Kind = DeviceEvent::Kind;

Track track_of(DeviceMonitorType type) { return type == DeviceMonitorType::Microphone ? Track::Mic : Track::System; }

void spawn_fallback(const DeviceEventServices& services, const std::string& vanished,
                    const std::shared_ptr<RecordingState>& state) {
  // Both services are optional: with either one unset, a disconnect can still report its track
  // error but starts no fallback.
  if (!services.runtime || !services.fallback) return;
  services.runtime->spawn_task([services, vanished, state]() {
    // The coroutine takes its parameters by value, so its frame owns the services, the name and a
    // share of the state once this lambda has returned.
    return run_mic_disconnect_fallback(services, vanished, state);
  });
}

void on_disconnected(const DeviceEventServices& services, const DeviceEvent& event,
                     const std::shared_ptr<RecordingState>& state) {
  CZ_INFO("[DEVICE_EVENTS] Device disconnected: '{}' ({})", util::redact_device(event.device_name),
          devices::debug_name(event.device_type));
  // Without a current recording the event ends here. A null state must not get further, because
  // the fallback task dereferences it without a check.
  if (!state) return;
  const auto track = track_of(event.device_type);
  if (monitor_reports_disconnect(*state, track, event.device_name)) {
    state->report_track_error(track, AudioError::DeviceDisconnected);
  }
  if (event.device_type == DeviceMonitorType::Microphone) spawn_fallback(services, event.device_name, state);
}

}  // namespace

bool monitor_reports_disconnect(const RecordingState& state, Track track, const std::string& name) {
  auto device = track == Track::Mic ? state.get_microphone_device() : state.get_system_device();
  // A track in another supervisor state, such as Restarting, is already being dealt with, so the
  // monitor's event adds no second error.
  if (state.track_state(track).first != static_cast<std::uint32_t>(SupervisorState::Healthy)) return false;
  // The match is exact: with "USB Mic" recorded, the loss of "USB Mic 2" gives false, and so does
  // a track with no recorded device.
  return device && device->name == name;
}

// The text holds the raw device name, so whoever logs it must pass it through redact_device first.
std::string debug_text(const DeviceEvent& event) {
  switch (event.kind) {
    case Kind::DeviceDisconnected:
    case Kind::DeviceReconnected:
      return fmt::format("{} {{ device_name: \"{}\", device_type: {} }}",
                         event.kind == Kind::DeviceDisconnected ? "DeviceDisconnected" : "DeviceReconnected",
                         event.device_name, devices::debug_name(event.device_type));
    case Kind::DeviceListChanged: return "DeviceListChanged";
    case Kind::DefaultInputDeviceChanged:
      return fmt::format("DefaultInputDeviceChanged {{ new_device_name: \"{}\" }}", event.device_name);
    case Kind::DefaultOutputDeviceChanged:
      return fmt::format("DefaultOutputDeviceChanged {{ new_device_name: \"{}\" }}", event.device_name);
    case Kind::DefaultRoleChanged:
      return fmt::format("DefaultRoleChanged {{ role: {} }}", devices::debug_name(event.role));
  }
  return "DeviceEvent";
}

shell::Task<void> run_device_event_processor(DeviceEventServices services,
                                             std::shared_ptr<shell::Channel<DeviceEvent>> events) {
  CZ_INFO("[DEVICE_EVENTS] Background event processor started");
  for (;;) {
    auto receiving = events->receive();
    auto next = co_await std::move(receiving);
    if (!next) break;
    const DeviceEvent& event = *next;
    // An unset capture_live counts as not live. Ignored events are still taken from the channel,
    // so old ones do not wait there to be acted on later.
    if (!services.capture_live || !services.capture_live()) {
      CZ_INFO("[DEVICE_EVENTS] Recording stopped — ignoring event: {}", util::redact_device(debug_text(event)));
      continue;
    }
    // Asked again for each event, so an event acts on the recording that is current now. A null
    // state passes the sleep check and reaches the switch, where on_disconnected stops at it.
    auto state = services.current_state ? services.current_state() : nullptr;
    if (state && state->is_asleep()) {
      CZ_INFO("[POWER] device event while asleep: {} (the wake check handles it)",
              util::redact_device(debug_text(event)));
      continue;
    }
    switch (event.kind) {
      case Kind::DeviceDisconnected: on_disconnected(services, event, state); break;
      case Kind::DeviceReconnected:
        CZ_INFO("[DEVICE_EVENTS] Device reconnected: '{}' ({}) — staying on current mic",
                util::redact_device(event.device_name), devices::debug_name(event.device_type));
        break;
      case Kind::DeviceListChanged: CZ_DEBUG("[DEVICE_EVENTS] Device list changed"); break;
      case Kind::DefaultInputDeviceChanged:
        CZ_DEBUG("[DEVICE_EVENTS] Default input changed to '{}' — ignored (mid-recording switching disabled)",
                 util::redact_device(event.device_name));
        break;
      case Kind::DefaultOutputDeviceChanged:
        CZ_INFO("[DEVICE_EVENTS] Default output changed to '{}' — system audio follows it",
                util::redact_device(event.device_name));
        break;
      case Kind::DefaultRoleChanged:
        CZ_DEBUG("[DEVICE_EVENTS] Default device for {} changed", devices::debug_name(event.role));
        break;
    }
  }
  CZ_INFO("[DEVICE_EVENTS] Background event processor stopped (channel closed)");
}

shell::Task<void> run_mic_disconnect_fallback(DeviceEventServices services, std::string vanished,
                                              std::shared_ptr<RecordingState> state) {
  auto falling_back = services.fallback(vanished, state);
  auto result = co_await std::move(falling_back);
  // The track state is read after the await because it can change while the fallback runs. If the
  // microphone is Healthy again by then, the failure is not reported and does not disturb a
  // working track.
  if (result == FallbackResult::Failed &&
      state->track_state(Track::Mic).first == static_cast<std::uint32_t>(SupervisorState::Restarting)) {
    state->report_track_error(Track::Mic, AudioError::StreamFailed);
  }
}

}  // namespace corvane::audio::session
