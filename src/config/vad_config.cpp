/*
 * Reads, saves and creates the VAD settings file and turns the record into answers and log text.
 * Reading a file fills gaps with defaults, while command arguments pass through a strict reader
 * that refuses them. A save merges the record into the object already stored, under a lock held
 * from the read to the write. Start-up uses the same save to create a missing file, and the
 * command functions only wrap the results as JSON answers.
 */
#include "config/vad_config.h"

#include <array>
#include <mutex>

#include "config/app_paths.h"
#include "config/config_files.h"
#include "util/durable_write.h"
#include "util/log.h"

namespace corvane::config::vad_config {
namespace {

constexpr std::string_view kLogTarget = "corvane::config::vad";

// Saves are read-merge-write sequences; serialising them keeps one save from dropping the keys another kept.
std::mutex VAD_SAVE_LOCK;

constexpr ConfigFile kFile{FILE_NAME, "VAD config"};

}  // namespace

void from_json(const util::OrderedJson& value, VadConfigData& config) {
  // The JSON library's get<T>() calls this function and has no return value for errors, so a
  // failed strict reading has to leave as an exception.
  assign_or_throw(from_json_strict(value), config);
}

util::Result<VadConfigData> from_json_strict(const util::OrderedJson& value) {
  VadConfigData c;
  // The order of this list decides which missing field is named first: given only enabled, the
  // error names prefill_frames.
  const std::array<StrictField, 7> fields{{
      strict_field("enabled", true, c.enabled, strict_bool),
      strict_field("prefill_frames", true, c.prefill_frames, strict_u64),
      strict_field("onset_frames", true, c.onset_frames, strict_u64),
      strict_field("hangover_frames", true, c.hangover_frames, strict_u64),
      strict_field("speech_threshold", true, c.speech_threshold, strict_f32),
      strict_field("silence_threshold", true, c.silence_threshold, strict_f32),
      strict_field("redemption_time_ms", true, c.redemption_time_ms, strict_u32),
  }};
  if (auto read = read_strict_object(value, "VadConfigData", fields); !read) return util::fail(read.error());
  return c;
}

// The fallbacks repeat the record's default values and must change together with them, or a file
// without a key would read differently from a missing file.
VadConfigData from_file_value(const util::OrderedJson& value) {
  VadConfigData c;
  c.enabled = key_bool(value, "enabled").value_or(true);
  c.prefill_frames = key_u64(value, "prefill_frames").value_or(14);
  c.onset_frames = key_u64(value, "onset_frames").value_or(1);
  c.hangover_frames = key_u64(value, "hangover_frames").value_or(14);
  c.speech_threshold = key_f32(value, "speech_threshold").value_or(0.3f);
  c.silence_threshold = key_f32(value, "silence_threshold").value_or(0.2f);
  // The cast keeps the low 32 bits of a larger number: 4294967796 becomes 500.
  c.redemption_time_ms = static_cast<std::uint32_t>(key_u64(value, "redemption_time_ms").value_or(500));
  return c;
}

std::string debug_form(const VadConfigData& c) {
  return fmt::format(
      "VadConfigData {{ enabled: {}, prefill_frames: {}, onset_frames: {}, hangover_frames: {}, speech_threshold: {}, "
      "silence_threshold: {}, redemption_time_ms: {} }}",
      c.enabled, c.prefill_frames, c.onset_frames, c.hangover_frames, f32_debug(c.speech_threshold),
      f32_debug(c.silence_threshold), c.redemption_time_ms);
}

// Uses the ordered JSON type, so the answer keeps the record's field order, whereas the saved file
// is sorted by key.
util::OrderedJson to_answer(const VadConfigData& c) {
  OrderedJson doc = OrderedJson::object();
  doc["enabled"] = c.enabled;
  doc["prefill_frames"] = c.prefill_frames;
  doc["onset_frames"] = c.onset_frames;
  doc["hangover_frames"] = c.hangover_frames;
  doc["speech_threshold"] = f32_answer_value(c.speech_threshold);
  doc["silence_threshold"] = f32_answer_value(c.silence_threshold);
  doc["redemption_time_ms"] = c.redemption_time_ms;
  return doc;
}

util::Result<VadConfigData> get_vad_config() {
  return load_config_record(kFile, ConfigParse::PerKey, VadConfigData{}, from_file_value);
}

util::Status save_vad_config(const VadConfigData& c) {
  CZ_INFO("Saving VAD config: {}", debug_form(c));
  auto path = get_config_file_path(FILE_NAME);
  if (!path) return util::fail(path.error());
  if (auto dir = create_config_dir(*path); !dir) return dir;

  // Taken before the read, because a save that read earlier could write back an object lacking the
  // keys another save had just stored.
  std::lock_guard lock(VAD_SAVE_LOCK);
  auto text = read_config_text(*path);
  // An unreadable file stops the save, since writing anyway would lose the keys it holds.
  if (!text) return util::fail("Failed to read existing config: " + text.error());
  Json base = Json::object();
  // With no text there is nothing to merge or back up, and the empty object is filled below.
  if (*text) {
    try {
      base = Json::parse(**text);
    } catch (const nlohmann::json::exception&) {
      base = nullptr;  // not JSON: replaced by a fresh object below
    }
    // Catches both text that failed to parse and valid JSON of another kind, such as [1] or null.
    // The copy must succeed before the file is replaced, or its old bytes would be lost.
    if (!base.is_object()) {
      if (auto kept = keep_malformed_copy(*path, **text); !kept) return kept;
      base = Json::object();
    }
  }
  // Only the record's own keys are assigned, so any others in the stored object stay.
  base["enabled"] = c.enabled;
  base["prefill_frames"] = c.prefill_frames;
  base["onset_frames"] = c.onset_frames;
  base["hangover_frames"] = c.hangover_frames;
  base["speech_threshold"] = f32_file_value(c.speech_threshold);
  base["silence_threshold"] = f32_file_value(c.silence_threshold);
  base["redemption_time_ms"] = c.redemption_time_ms;
  if (auto written = write_config_file(*path, util::unique_temp_name(FILE_NAME), util::to_pretty(base),
                                       "Failed to write VAD config: ");
      !written) {
    return written;
  }
  CZ_INFO("VAD config saved successfully");
  return util::ok();
}

util::Status initialize_vad_config() {
  auto path = get_config_file_path(FILE_NAME);
  if (!path) return util::fail(path.error());
  std::error_code ec;
  // Existence alone counts: a malformed file is left for the reader to report. If the check itself
  // fails, exists() answers false and the save below is tried.
  if (std::filesystem::exists(*path, ec)) {
    CZ_DEBUG("VAD config already exists, skipping initialization");
    return util::ok();
  }
  CZ_INFO("VAD config not found, creating with defaults...");
  if (auto saved = save_vad_config(VadConfigData{}); !saved) return saved;
  CZ_DEBUG("VAD config initialized successfully");
  return util::ok();
}

namespace command {

// The qualifier is needed, because the bare name would find this function itself.
util::Result<util::OrderedJson> get_vad_config() { return record_answer(vad_config::get_vad_config()); }

util::Result<util::OrderedJson> save_vad_config(const VadConfigData& config) {
  return null_answer(vad_config::save_vad_config(config));
}

}  // namespace command
}  // namespace corvane::config::vad_config
