/*
 * Renders devices as JSON for the interface: the list form runs the single form on each device in
 * the order given, so an empty list gives an empty array, not null.
 */
#include "audio/devices/audio_device.h"

namespace corvane::audio::devices {

std::string_view device_type_name(DeviceType type) { return type == DeviceType::Input ? "Input" : "Output"; }

util::OrderedJson to_json(const AudioDevice& device) {
  util::OrderedJson out = util::OrderedJson::object();
  out["name"] = device.name;
  out["device_type"] = device_type_name(device.device_type);
  return out;
}

util::OrderedJson to_json(const std::vector<AudioDevice>& devices) {
  util::OrderedJson out = util::OrderedJson::array();
  for (const auto& device : devices) out.push_back(to_json(device));
  return out;
}

}  // namespace corvane::audio::devices
