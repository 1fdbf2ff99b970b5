#include "audio/capture/audio_host.h"

#include <mutex>
#include <utility>

#include "audio/capture/output_device.h"

namespace corvane::audio::capture {

std::string_view debug_name(Transport transport) {
  switch (transport) {
    case Transport::Unknown: return "Unknown";
    case Transport::BuiltIn: return "BuiltIn";
    case Transport::Usb: return "Usb";
    case Transport::Bluetooth: return "Bluetooth";
    case Transport::BluetoothLe: return "BluetoothLe";
    case Transport::Virtual: return "Virtual";
    case Transport::Other: return "Other";
  }
  return "Unknown";
}

std::string_view debug_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32: return "F32";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I8: return "I8";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I64: return "I64";
    case SampleFormat::F64: return "F64";
  }
  return "Unknown";
}

std::size_t sample_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    case SampleFormat::I24: return 3;
    case SampleFormat::F32:
    case SampleFormat::I32: return 4;
    case SampleFormat::I64:
    case SampleFormat::F64: return 8;
  }
  return 4;
}

std::string_view debug_name(StreamErrorKind kind) {
  switch (kind) {
    case StreamErrorKind::DeviceBusy: return "DeviceBusy";
    case StreamErrorKind::DeviceChanged: return "DeviceChanged";
    case StreamErrorKind::DeviceNotAvailable: return "DeviceNotAvailable";
    case StreamErrorKind::HostUnavailable: return "HostUnavailable";
    case StreamErrorKind::InvalidInput: return "InvalidInput";
    case StreamErrorKind::PermissionDenied: return "PermissionDenied";
    case StreamErrorKind::RealtimePriorityRefused: return "RealtimePriorityRefused";
    case StreamErrorKind::ResourcesExhausted: return "ResourcesExhausted";
    case StreamErrorKind::StreamInvalidated: return "StreamInvalidated";
    case StreamErrorKind::UnsupportedConfiguration: return "UnsupportedConfiguration";
    case StreamErrorKind::UnsupportedOperation: return "UnsupportedOperation";
    case StreamErrorKind::Overrun: return "Overrun";
    case StreamErrorKind::BackendError: return "BackendError";
    case StreamErrorKind::Other: return "Other";
  }
  return "Other";
}

namespace {

std::string_view kind_description(StreamErrorKind kind) {
  switch (kind) {
    case StreamErrorKind::DeviceBusy: return "The device is busy";
    case StreamErrorKind::DeviceChanged: return "The device changed";
    case StreamErrorKind::DeviceNotAvailable: return "The requested device is no longer available";
    case StreamErrorKind::HostUnavailable: return "The sound server is unavailable";
    case StreamErrorKind::InvalidInput: return "Invalid input";
    case StreamErrorKind::PermissionDenied: return "Permission denied";
    case StreamErrorKind::RealtimePriorityRefused: return "Real-time priority was refused";
    case StreamErrorKind::ResourcesExhausted: return "Resources exhausted";
    case StreamErrorKind::StreamInvalidated: return "The stream was invalidated";
    case StreamErrorKind::UnsupportedConfiguration: return "Unsupported stream configuration";
    case StreamErrorKind::UnsupportedOperation: return "Unsupported operation";
    case StreamErrorKind::Overrun: return "Buffer overrun or underrun";
    case StreamErrorKind::BackendError: return "Sound server error";
    case StreamErrorKind::Other: return "Audio stream error";
  }
  return "Audio stream error";
}

std::mutex g_host_mutex;
std::shared_ptr<AudioHost> g_host;

}  // namespace

std::string StreamError::display() const { return message ? *message : std::string(kind_description(kind)); }

void set_process_host(std::shared_ptr<AudioHost> host) {
  std::lock_guard lock(g_host_mutex);
  g_host = std::move(host);
}

std::shared_ptr<AudioHost> process_host() {
  std::lock_guard lock(g_host_mutex);
  return g_host;
}

void bind_output_reader(std::shared_ptr<AudioHost> host) {
  set_default_output_reader([host = std::move(host)]() -> std::optional<DefaultOutput> {
    auto device = host->default_output();
    if (!device) return std::nullopt;
    DefaultOutput output;
    output.name = device->name;
    if (auto config = host->default_config(*device, DeviceType::Output)) output.sample_rate = config->sample_rate;
    return output;
  });
}

}  // namespace corvane::audio::capture
