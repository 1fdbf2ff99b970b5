// What the user listens through: the default output device's name, whether it looks like a Bluetooth set, its
// default sample rate and whether it is a speaker or headphones, guessed from the name. The default output is read
// through a small reader that the audio host installs (set_default_output_reader); until one is installed, and
// whenever the host has no default output, get_active_audio_output fails with "No default output device found".
// Any thread may call it; the reader blocks for the sound server's round trip, so call it off the runtime.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace corvane::audio::capture {

struct AudioOutputInfo {
  std::string device_name;  // "Unknown" when the name cannot be read
  bool is_bluetooth = false;
  std::optional<std::uint32_t> sample_rate;  // of the default output configuration; none when unreadable
  std::string device_type;                   // "Speaker", "Headphones" or "Unknown"

  bool operator==(const AudioOutputInfo&) const = default;
};

// {"device_name", "is_bluetooth", "sample_rate", "device_type"} in that order; an absent rate is null.
util::OrderedJson to_json(const AudioOutputInfo& info);

// The default output device as the audio host reads it.
struct DefaultOutput {
  std::optional<std::string> name;  // none when the name cannot be read
  std::optional<std::uint32_t> sample_rate;
};

// Answers the default output, or none when the host has none.
using DefaultOutputReader = std::function<std::optional<DefaultOutput>()>;
void set_default_output_reader(DefaultOutputReader reader);

// The description of a default output (the name rules above); logs it at Debug with the name redacted.
AudioOutputInfo describe_output(const DefaultOutput& output);

util::Result<AudioOutputInfo> get_active_audio_output();

}  // namespace corvane::audio::capture
