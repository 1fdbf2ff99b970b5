/*
 * Describes the default output device from what an installed reader answers.
 * `get_active_audio_output` copies the reader out of the mutex-guarded global, calls it and passes
 * the answer to `describe_output`, which derives the Bluetooth flag and the device type from words
 * in the name.
 */
#include "audio/capture/output_device.h"

#include <mutex>

#include "util/debug_format.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::audio::capture {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::capture::output_device";

std::mutex g_reader_mutex;
DefaultOutputReader g_reader;

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

util::OrderedJson to_json(const AudioOutputInfo& info) {
  util::OrderedJson j = util::OrderedJson::object();
  j["device_name"] = info.device_name;
  j["is_bluetooth"] = info.is_bluetooth;
  j["sample_rate"] = info.sample_rate ? util::OrderedJson(*info.sample_rate) : util::OrderedJson(nullptr);
  j["device_type"] = info.device_type;
  return j;
}

void set_default_output_reader(DefaultOutputReader reader) {
  std::lock_guard lock(g_reader_mutex);
  g_reader = std::move(reader);
}

AudioOutputInfo describe_output(const DefaultOutput& output) {
  AudioOutputInfo info;
  info.device_name = output.name.value_or("Unknown");
  info.sample_rate = output.sample_rate;
  const std::string lower = util::ascii_lower(info.device_name);
  // The flag and the type below are decided separately: "Wireless Headphones" matches "wireless"
  // and "headphone", while "Bluetooth Audio" is flagged but gets the type "Unknown". The words
  // must be lower case, because the lowered name is searched.
  info.is_bluetooth =
      contains_any(lower, {"airpods", "bluetooth", "wireless", "wh-", "beats", "bose", "jabra", "jbl", "anker"});
  // Speaker words are tested first, so a name with both "speaker" and "headphone" is a Speaker.
  if (contains_any(lower, {"speaker", "display"})) {
    info.device_type = "Speaker";
  } else if (contains_any(lower, {"headphone", "airpod", "earbud"})) {
    info.device_type = "Headphones";
  } else {
    info.device_type = "Unknown";
  }
  CZ_DEBUG("Active output device: {} (Bluetooth: {}, Type: {}, Rate: {} Hz)", util::redact_device(info.device_name),
           info.is_bluetooth, info.device_type,
           util::debug_form(info.sample_rate));
  return info;
}

util::Result<AudioOutputInfo> get_active_audio_output() {
  DefaultOutputReader reader;
  {
    // The lock covers the copy alone: the reader blocks for a server round trip, and calling it
    // under the lock would hold up `set_default_output_reader`.
    std::lock_guard lock(g_reader_mutex);
    reader = g_reader;
  }
  std::optional<DefaultOutput> output = reader ? reader() : std::nullopt;
  if (!output) return util::fail("No default output device found");
  return describe_output(*output);
}

}  // namespace corvane::audio::capture
