// `metadata.json`, the description of a meeting folder, as the recording writes it: the record
// `MeetingMetadata`, its JSON form (the record's field order; the second group of keys left out when absent) and
// its whole-record write.
//
// The whole-record write keeps what other writers put into the file: every key of the existing file that the
// record does not hold (speaker labels, a tombstone, the review key, transcript gaps, …) is carried over, so a
// rewrite by the recording never drops them. It runs under the folder's metadata lock (the one every writer of
// the file takes) and replaces the file with the durable write (temporary ".metadata.json.tmp").
//
// Blocking file I/O, except `write_metadata_off_runtime`, which awaits the same write on the runtime's blocking
// pool. Errors are texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/feature_flags.h"
#include "shell/runtime.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::audio::recording {

inline constexpr std::string_view METADATA_VERSION = "1.1";
inline constexpr std::string_view STATUS_RECORDING = "recording";
inline constexpr std::string_view STATUS_COMPLETED = "completed";

struct DeviceInfo {
  std::optional<std::string> microphone;
  std::optional<std::string> system_audio;
  bool operator==(const DeviceInfo&) const = default;
};

struct CustomWordsAtStart {
  bool enabled = false;
  std::vector<std::string> words;
};
struct DecodeAtStart {
  bool word_timings = false;
  CustomWordsAtStart custom_words;
};
struct TranscriptionAtStart {
  std::string provider;
  std::optional<std::string> model;
  std::optional<std::string> language;
  DecodeAtStart decode;
};
struct FlagAtStart {
  std::string name;    // "truth_writer", …
  std::string source;  // "ManagedPolicy", "EnterpriseConfig", "LocalFile", "EnvOverride" or "Default"
};
struct CaptureAtStart {
  std::optional<bool> channel_mode;
  bool live_transcription = false;
  std::vector<FlagAtStart> flags;  // only flags whose value differs from their default
};

// What the session fixed at start; its three keys are written together or not at all.
struct StartRecord {
  std::string session_key;  // lower-case hyphenated UUID
  TranscriptionAtStart transcription;
  CaptureAtStart capture;
};

// The non-default flags of an effective set, in its order, as the file names them.
std::vector<FlagAtStart> flags_at_start(const config::feature_flags::EffectiveFlags& flags);

struct MeetingMetadata {
  std::string version{METADATA_VERSION};
  std::optional<std::string> meeting_id;
  std::optional<std::string> meeting_name;
  std::string created_at;
  std::optional<std::string> completed_at;
  std::optional<double> duration_seconds;
  DeviceInfo devices;
  std::string audio_file;
  std::string transcript_file{"transcripts.json"};
  std::uint32_t sample_rate = 16000;
  std::string status{STATUS_RECORDING};
  // Left out of the file when absent:
  std::optional<std::string> audio_mic_file;
  std::optional<std::string> audio_system_file;
  std::optional<std::string> audio_mic_post_aec_file;
  std::optional<std::string> host_label;
  std::optional<std::string> guest_label;
  std::optional<std::string> session_key;
  std::optional<TranscriptionAtStart> transcription;
  std::optional<CaptureAtStart> capture;

  void set_start_record(const StartRecord& start);
};

util::OrderedJson to_json(const MeetingMetadata& metadata);

// The record's JSON followed by the keys of `existing` it does not hold (in their order); `existing` that is not
// an object adds nothing.
util::OrderedJson merged_with_existing(const MeetingMetadata& metadata, const util::OrderedJson& existing);

// Writes the record as `metadata.json` of `folder`, keeping other writers' keys (see above).
util::Status write_metadata(const std::filesystem::path& folder, const MeetingMetadata& metadata);

// The same write on the blocking pool. A worker that fails: "the metadata write task failed: <what>".
shell::Task<util::Status> write_metadata_off_runtime(shell::Runtime& runtime, std::filesystem::path folder,
                                                     MeetingMetadata metadata);

// Records the device names (an absent name replaces a present one) and, with a folder, rewrites the file; a
// failed write logs "Failed to update metadata with device info: {}" and the record keeps the names.
void set_device_info(MeetingMetadata& metadata, const std::optional<std::filesystem::path>& folder,
                     std::optional<std::string> microphone, std::optional<std::string> system_audio);

}  // namespace corvane::audio::recording
