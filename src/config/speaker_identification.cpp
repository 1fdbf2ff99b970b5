/*
 * Reads the settings leniently and repairs the file on the way, while a command argument goes
 * through a strict reader. A get holds IDENTIFICATION_LOCK from the read to the write-back, and a
 * save takes the same lock in write_config_to_disk. Two process-wide flags keep a failed
 * write-back from being tried again at the next read. The caller gets the corrected record whether
 * or not it reached the disk.
 */
#include "config/speaker_identification.h"

#include <array>
#include <atomic>
#include <mutex>
#include <optional>

#include "config/app_paths.h"
#include "config/config_files.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::config::speaker_identification {
namespace {

constexpr std::string_view kLogTarget = "corvane::config::speaker_identification";
constexpr std::string_view kWhat = "speaker identification config";

// Serialises every write, and every read with its write-back, so that a read correcting the file can never put
// back values that a save replaced in the meantime.
std::mutex IDENTIFICATION_LOCK;

// Set when a write-back fails and cleared by the test reset alone: later reads still answer
// corrected values but leave the disk as it is. With one flag per correction, a failed upgrade
// does not hold back a label reset.
std::atomic<bool> UPGRADE_WRITE_FAILED{false};
std::atomic<bool> LABELS_RESET_WRITE_FAILED{false};

// The caller must hold IDENTIFICATION_LOCK. The getter calls this with the lock held, and
// std::mutex cannot be locked twice by one thread.
util::Status write_unlocked(const std::filesystem::path& file, const SpeakerIdentificationConfig& config) {
  return write_config_file(file, util::unique_temp_name(FILE_NAME), to_file_text(config),
                           "Failed to write " + std::string(kWhat) + ": ");
}

// Log text for a label, written so that a missing key (None) differs from an empty label.
std::string optional_label(const OrderedJson& doc, std::string_view key) {
  auto label = key_string(doc, key);
  return label ? "Some(" + quoted_debug(*label) + ")" : "None";
}

}  // namespace

void from_json(const util::OrderedJson& value, SpeakerIdentificationConfig& config) {
  assign_or_throw(from_json_strict(value), config);
}

util::Result<SpeakerIdentificationConfig> from_json_strict(const util::OrderedJson& value) {
  SpeakerIdentificationConfig c;
  // Every row is marked required, so an argument gets no defaults, unlike the file, whose missing
  // keys are filled in by the getter.
  const std::array<StrictField, 5> fields{{
      strict_field("enabled", true, c.enabled, strict_bool),
      strict_field("detection_method", true, c.detection_method, strict_string),
      strict_field("host_label", true, c.host_label, strict_string),
      strict_field("guest_label", true, c.guest_label, strict_string),
      strict_field("rms_hysteresis", true, c.rms_hysteresis, strict_f32),
  }};
  if (auto read = read_strict_object(value, "SpeakerIdentificationConfig", fields); !read) {
    return util::fail(read.error());
  }
  return c;
}

std::string to_file_text(const SpeakerIdentificationConfig& c) {
  Json doc = Json::object();
  doc["_comment"] = "Speaker Identification Configuration";
  doc["_description"] = Json{
      {"detection_method", "Detection algorithm: 'channel' (dual-channel VAD with AEC)"},
      {"enabled", "Enable/disable automatic speaker tagging"},
      {"guest_label", "Label for system audio (default: Guest)"},
      {"host_label", "Label for microphone audio (default: Host)"},
      {"rms_hysteresis", "Legacy: unused when detection_method is 'channel'"},
  };
  // The answer in to_answer has its own key order, starting with enabled; here the keys follow the
  // sorted order of the file.
  doc["detection_method"] = c.detection_method;
  doc["enabled"] = c.enabled;
  doc["guest_label"] = c.guest_label;
  doc["host_label"] = c.host_label;
  doc["rms_hysteresis"] = f32_file_value(c.rms_hysteresis);
  return util::to_pretty(doc);
}

util::OrderedJson to_answer(const SpeakerIdentificationConfig& c) {
  OrderedJson doc = OrderedJson::object();
  doc["enabled"] = c.enabled;
  doc["detection_method"] = c.detection_method;
  doc["host_label"] = c.host_label;
  doc["guest_label"] = c.guest_label;
  doc["rms_hysteresis"] = f32_answer_value(c.rms_hysteresis);
  return doc;
}

// Takes the lock itself, so code already holding it must call write_unlocked instead.
util::Status write_config_to_disk(const std::filesystem::path& file, const SpeakerIdentificationConfig& config) {
  std::lock_guard lock(IDENTIFICATION_LOCK);
  return write_unlocked(file, config);
}

util::Result<SpeakerIdentificationConfig> get_speaker_identification_config() {
  auto path = get_config_file_path(FILE_NAME);
  if (!path) return util::fail(path.error());
  std::lock_guard lock(IDENTIFICATION_LOCK);
  auto read = read_config_document(*path, kWhat, ConfigParse::PerKey);
  if (!read) return util::fail(read.error());
  if (!*read) return SpeakerIdentificationConfig{};
  // The result holds an optional document, hence the two dereferences; both layers have been
  // checked above.
  const OrderedJson* doc = &**read;

  SpeakerIdentificationConfig c;
  c.detection_method = key_string(*doc, "detection_method").value_or("channel");
  bool upgraded = false;
  // The legacy method switches tagging on whatever the file says: "rms" with enabled false is
  // answered as "channel" with enabled true. Any other method name is kept as it stands.
  if (c.detection_method == "rms") {
    CZ_INFO("Auto-upgrading speaker identification config: detection_method 'rms' \u2192 'channel', enabled \u2192 true");
    c.detection_method = "channel";
    c.enabled = true;
    upgraded = true;
  } else {
    c.enabled = key_bool(*doc, "enabled").value_or(true);
  }
  // The file's labels are compared but never copied into c, which keeps its defaults "Host" and
  // "Guest". A missing key gives an empty optional, which equals neither label, so it calls for a
  // reset just as a label such as "Me" does.
  const bool labels_canonical = key_string(*doc, "host_label") == std::optional<std::string>(CANONICAL_HOST_LABEL) &&
                                key_string(*doc, "guest_label") == std::optional<std::string>(CANONICAL_GUEST_LABEL);
  c.rms_hysteresis = key_f32(*doc, "rms_hysteresis").value_or(1.1f);

  // The upgrade writes the whole of c, canonical labels included, so it covers a label reset as
  // well and one read makes at most one write. After a successful write the next read finds
  // nothing to correct.
  if (upgraded) {
    if (!UPGRADE_WRITE_FAILED.load()) {
      if (auto written = write_unlocked(*path, c); !written) {
        UPGRADE_WRITE_FAILED.store(true);
        CZ_WARN("Failed to persist auto-upgraded speaker identification config: {} (will retry on next launch)",
                util::redact_paths_in_text(written.error()));
      }
    }
  } else if (!labels_canonical && !LABELS_RESET_WRITE_FAILED.load()) {
    CZ_INFO("Resetting speaker identification labels to canonical defaults (was host={}, guest={})",
            optional_label(*doc, "host_label"), optional_label(*doc, "guest_label"));
    if (auto written = write_unlocked(*path, c); !written) {
      LABELS_RESET_WRITE_FAILED.store(true);
      CZ_WARN("Failed to persist speaker label reset: {} (will retry on next launch)",
              util::redact_paths_in_text(written.error()));
    }
  }
  return c;
}

util::Status save_speaker_identification_config(const SpeakerIdentificationConfig& config) {
  CZ_INFO("Saving speaker identification config: enabled={}, method={}", config.enabled, config.detection_method);
  auto path = get_config_file_path(FILE_NAME);
  if (!path) return util::fail(path.error());
  // Nothing is corrected here. A legacy method or other labels stored by this call are put right
  // by the next get.
  if (auto written = write_config_to_disk(*path, config); !written) return written;
  CZ_INFO("Speaker identification config saved successfully");
  return util::ok();
}

void reset_write_back_flags_for_tests() {
  UPGRADE_WRITE_FAILED.store(false);
  LABELS_RESET_WRITE_FAILED.store(false);
}

namespace command {

util::Result<util::OrderedJson> get_speaker_identification_config() {
  return record_answer(speaker_identification::get_speaker_identification_config());
}

util::Result<util::OrderedJson> save_speaker_identification_config(const SpeakerIdentificationConfig& config) {
  return null_answer(speaker_identification::save_speaker_identification_config(config));
}

}  // namespace command
}  // namespace corvane::config::speaker_identification
