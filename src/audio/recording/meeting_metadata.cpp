/*
 * Builds the JSON of a meeting record by hand, key by key, and replaces the file with it. A write
 * runs from the record through to_json into merged_with_existing, which adds what only the file
 * holds, and ends in the durable write, all inside one lock. A null value and a left-out key mean
 * different things on that path: null overrides what the file says, a left-out key lets the file's
 * value survive. The remaining functions fill the record before it is written.
 */
#include "audio/recording/meeting_metadata.h"

#include <exception>

#include "audio/common/meeting_metadata_lock.h"
#include "config/config_files.h"
#include "util/bounded_read.h"
#include "util/durable_write.h"
#include "util/log.h"

namespace corvane::audio::recording {
namespace {

namespace fs = std::filesystem;
using util::OrderedJson;
constexpr std::string_view kLogTarget = "corvane::audio::metadata";

// An absent text becomes an explicit null, so the key still appears in the file and counts as held
// by the record when merging.
OrderedJson optional_text(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

OrderedJson to_json(const TranscriptionAtStart& t) {
  OrderedJson words = OrderedJson::object();
  words["enabled"] = t.decode.custom_words.enabled;
  words["words"] = t.decode.custom_words.words;
  OrderedJson decode = OrderedJson::object();
  decode["word_timings"] = t.decode.word_timings;
  decode["custom_words"] = std::move(words);
  OrderedJson out = OrderedJson::object();
  out["provider"] = t.provider;
  out["model"] = optional_text(t.model);
  out["language"] = optional_text(t.language);
  out["decode"] = std::move(decode);
  return out;
}

OrderedJson to_json(const CaptureAtStart& c) {
  OrderedJson flags = OrderedJson::array();
  for (const auto& f : c.flags) {
    OrderedJson flag = OrderedJson::object();
    flag["name"] = f.name;
    flag["source"] = f.source;
    flags.push_back(std::move(flag));
  }
  OrderedJson out = OrderedJson::object();
  out["channel_mode"] = c.channel_mode ? OrderedJson(*c.channel_mode) : OrderedJson(nullptr);
  out["live_transcription"] = c.live_transcription;
  out["flags"] = std::move(flags);
  return out;
}

// The current file as a JSON value; null when it is missing or does not parse (nothing to keep then).
OrderedJson existing_metadata(const fs::path& file) {
  // The result has two layers: the outer one is empty when the read failed, the inner one when
  // there is no file to read.
  auto text = util::read_meeting_file(file);
  if (!text || !*text) return nullptr;
  auto parsed = config::parse_config_value(**text);
  return parsed ? std::move(*parsed) : OrderedJson(nullptr);
}

}  // namespace

std::vector<FlagAtStart> flags_at_start(const config::feature_flags::EffectiveFlags& flags) {
  std::vector<FlagAtStart> out;
  // The names are copied into owned strings, so the returned list does not depend on the flag set
  // staying alive. With every flag at its default the list is empty.
  for (const auto& [name, source] : flags.non_default()) {
    out.push_back({std::string(config::feature_flags::flag_name(name)),
                   std::string(config::feature_flags::source_serialized_name(source))});
  }
  return out;
}

void MeetingMetadata::set_start_record(const StartRecord& start) {
  session_key = start.session_key;
  transcription = start.transcription;
  capture = start.capture;
}

OrderedJson to_json(const MeetingMetadata& m) {
  OrderedJson out = OrderedJson::object();
  // The order of these assignments is the key order in the file, so moving one changes the layout
  // that readers of the file see.
  out["version"] = m.version;
  out["meeting_id"] = optional_text(m.meeting_id);
  out["meeting_name"] = optional_text(m.meeting_name);
  out["created_at"] = m.created_at;
  out["completed_at"] = optional_text(m.completed_at);
  out["duration_seconds"] = m.duration_seconds ? OrderedJson(*m.duration_seconds) : OrderedJson(nullptr);
  OrderedJson devices = OrderedJson::object();
  devices["microphone"] = optional_text(m.devices.microphone);
  devices["system_audio"] = optional_text(m.devices.system_audio);
  out["devices"] = std::move(devices);
  out["audio_file"] = m.audio_file;
  out["transcript_file"] = m.transcript_file;
  out["sample_rate"] = m.sample_rate;
  out["status"] = m.status;
  // Absent values get no key at all, so the merge can bring back the file's own. Without a
  // host_label in the record, a host_label in the file is kept; without a meeting_id, the null
  // written above replaces the file's meeting_id.
  auto put = [&out](const char* key, const std::optional<std::string>& value) {
    if (value) out[key] = *value;
  };
  put("audio_mic_file", m.audio_mic_file);
  put("audio_system_file", m.audio_system_file);
  put("audio_mic_post_aec_file", m.audio_mic_post_aec_file);
  put("host_label", m.host_label);
  put("guest_label", m.guest_label);
  put("session_key", m.session_key);
  if (m.transcription) out["transcription"] = to_json(*m.transcription);
  if (m.capture) out["capture"] = to_json(*m.capture);
  return out;
}

OrderedJson merged_with_existing(const MeetingMetadata& metadata, const OrderedJson& existing) {
  OrderedJson out = to_json(metadata);
  if (!existing.is_object()) return out;
  for (auto it = existing.begin(); it != existing.end(); ++it) {
    // Only top-level keys are compared. An object such as devices is taken whole from the record,
    // and a key the file has inside its own devices object is not carried over.
    if (!out.contains(it.key())) out[it.key()] = it.value();
  }
  return out;
}

util::Status write_metadata(const fs::path& folder, const MeetingMetadata& metadata) {
  const fs::path file = folder / common::METADATA_FILE_NAME;
  // Taken before the old file is read and held until the new one is written; otherwise a key
  // another writer added in between would be missing from the merge and lost.
  auto lock = common::lock_meeting_metadata(folder);
  std::string bytes;
  // Reading, merging and serialising are finished before the write starts, so an exception here
  // leaves the file as it was.
  try {
    bytes = util::to_pretty(merged_with_existing(metadata, existing_metadata(file)));
  } catch (const std::exception& e) {
    return util::fail(std::string("serialize metadata: ") + e.what());
  }
  return util::durable_atomic_write(file, common::METADATA_TEMP_NAME, bytes);
}

shell::Task<util::Status> write_metadata_off_runtime(shell::Runtime& runtime, fs::path folder,
                                                     MeetingMetadata metadata) {
  // The closure owns its folder and record, so the worker thread does not read from the caller's
  // objects.
  auto work = [folder = std::move(folder), metadata = std::move(metadata)] { return write_metadata(folder, metadata); };
  // Covers both the spawning and the awaiting. An ordinary write error does not come this way; it
  // is returned as the status.
  try {
    auto pending = runtime.spawn_blocking(std::move(work));
    co_return co_await std::move(pending);
  } catch (const std::exception& e) {
    co_return util::fail(std::string("the metadata write task failed: ") + e.what());
  }
}

void set_device_info(MeetingMetadata& metadata, const std::optional<fs::path>& folder,
                     std::optional<std::string> microphone, std::optional<std::string> system_audio) {
  // The record is changed before the folder check and the write, so the names reach the file with
  // the next whole-record write even when none happens here.
  metadata.devices.microphone = std::move(microphone);
  metadata.devices.system_audio = std::move(system_audio);
  if (!folder) return;
  if (auto written = write_metadata(*folder, metadata); !written) {
    CZ_WARN("Failed to update metadata with device info: {}", written.error());
  }
}

}  // namespace corvane::audio::recording
