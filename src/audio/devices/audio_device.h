// One audio device as the interface lists it: a name and whether it records (Input) or plays (Output).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace corvane::audio::devices {

enum class DeviceType { Input, Output };

struct AudioDevice {
  std::string name;  // what the user sees and what a start names the device by
  DeviceType device_type = DeviceType::Input;
  std::string host_id;  // the sound server's own name of the device; not part of the answer

  bool operator==(const AudioDevice&) const = default;
};

// "Input" or "Output".
std::string_view device_type_name(DeviceType type);

// {"name": ..., "device_type": "Input"|"Output"} in that key order.
util::OrderedJson to_json(const AudioDevice& device);
util::OrderedJson to_json(const std::vector<AudioDevice>& devices);

}  // namespace corvane::audio::devices
