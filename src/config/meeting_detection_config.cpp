#include "config/meeting_detection_config.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <system_error>

#include "config/app_paths.h"
#include "config/config_files.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::config::meeting_detection {
namespace {

constexpr std::string_view kLogTarget = "corvane::config::meeting_detection";

std::uint64_t clamp_logged(std::string_view key, std::uint64_t value, std::uint64_t low, std::uint64_t high) {
  std::uint64_t bounded = std::clamp(value, low, high);
  if (bounded != value) CZ_WARN("{} {} out of range, clamped to {}", key, value, bounded);
  return bounded;
}

}  // namespace

std::vector<std::string> default_ignored_apps() {
  return {"com.obsproject.obs-studio", "so.cap.desktop",       "com.apple.QuickTimePlayerX",
          "com.telestream.screenflow9", "com.techsmith.camtasia2021", "com.reincubate.camostudio",
          "com.ecamm.EcammLive",       "com.loom.desktop",     "us.zoom.ringcentral"};
}

void MeetingDetectionConfig::clamp_auto_record_delays() {
  auto_record_start_delay_seconds = clamp_logged("auto_record_start_delay_seconds", auto_record_start_delay_seconds,
                                                 START_DELAY_MIN, START_DELAY_MAX);
  auto_record_end_delay_seconds =
      clamp_logged("auto_record_end_delay_seconds", auto_record_end_delay_seconds, END_DELAY_MIN, END_DELAY_MAX);
}

util::Result<MeetingDetectionConfig> from_json_strict(const OrderedJson& value) {
  MeetingDetectionConfig c;
  const std::array<StrictField, 8> fields{{
      strict_field("enabled", false, c.enabled, strict_bool),
      strict_field("ignored_apps", false, c.ignored_apps, sequence_of(strict_string)),
      strict_field("check_interval_seconds", false, c.check_interval_seconds, strict_u64),
      strict_field("show_notifications", false, c.show_notifications, strict_bool),
      strict_field("auto_record_start_enabled", false, c.auto_record_start_enabled, strict_bool),
      strict_field("auto_record_end_enabled", false, c.auto_record_end_enabled, strict_bool),
      strict_field("auto_record_start_delay_seconds", false, c.auto_record_start_delay_seconds, strict_u64),
      strict_field("auto_record_end_delay_seconds", false, c.auto_record_end_delay_seconds, strict_u64),
  }};
  if (auto read = read_strict_object(value, "MeetingDetectionConfig", fields); !read) return util::fail(read.error());
  return c;
}

void from_json(const OrderedJson& value, MeetingDetectionConfig& config) {
  assign_or_throw(from_json_strict(value), config);
}

OrderedJson to_answer(const MeetingDetectionConfig& c) {
  OrderedJson doc = OrderedJson::object();
  doc["enabled"] = c.enabled;
  doc["ignored_apps"] = c.ignored_apps;
  doc["check_interval_seconds"] = c.check_interval_seconds;
  doc["show_notifications"] = c.show_notifications;
  doc["auto_record_start_enabled"] = c.auto_record_start_enabled;
  doc["auto_record_end_enabled"] = c.auto_record_end_enabled;
  doc["auto_record_start_delay_seconds"] = c.auto_record_start_delay_seconds;
  doc["auto_record_end_delay_seconds"] = c.auto_record_end_delay_seconds;
  return doc;
}

std::string to_file_text(const MeetingDetectionConfig& config) { return util::to_pretty(to_answer(config)); }

MeetingDetectionConfig parse_config_or_default(std::string_view text, const std::filesystem::path& path) {
  MeetingDetectionConfig config;
  auto parsed = parse_config_strict(text);
  util::Result<MeetingDetectionConfig> record =
      parsed ? from_json_strict(*parsed) : util::Result<MeetingDetectionConfig>(util::fail(parsed.error()));
  if (record) {
    config = std::move(*record);
  } else {
    CZ_WARN("Failed to parse meeting detection config at {} ({}); falling back to defaults",
            util::redact_paths_in_text(path.string()), record.error());
  }
  config.clamp_auto_record_delays();
  return config;
}

util::Result<MeetingDetectionConfig> read_config_at(const std::filesystem::path& file) {
  std::error_code ec;
  const bool found = std::filesystem::exists(std::filesystem::status(file, ec)) && !ec;
  auto text = found ? read_config_text(file) : util::Result<std::optional<std::string>>(std::nullopt);
  if (text && !*text) {
    CZ_INFO("Meeting detection config not found, returning defaults");
    return MeetingDetectionConfig{};
  }
  if (!text) return util::fail("Failed to read meeting detection config: " + text.error());
  if (!util::is_valid_utf8(**text)) {
    return util::fail("Failed to read meeting detection config: stream did not contain valid UTF-8");
  }
  return parse_config_or_default(**text, file);
}

util::Result<MeetingDetectionConfig> get_meeting_detection_config() {
  auto path = get_config_file_path(FILE_NAME);
  if (!path) return util::fail(path.error());
  return read_config_at(*path);
}

util::Status write_config_atomic(const std::filesystem::path& target, std::string_view bytes) {
  // The durable write flushes the temporary file before it renames it; the hook marks that point, so a failure
  // after it is the rename's.
  bool renaming = false;
  auto written = util::durable_atomic_write(target, util::unique_temp_name(target.filename().string()), bytes,
                                            [&renaming](const std::filesystem::path&) {
                                              renaming = true;
                                              return util::ok();
                                            });
  if (written) return util::ok();
  if (renaming) return util::fail("Failed to move meeting detection config into place: " + written.error());
  return util::fail("Failed to write meeting detection config: " + written.error());
}

util::Result<MeetingDetectionConfig> write_config_at(const std::filesystem::path& file, MeetingDetectionConfig config) {
  if (auto made = create_config_dir(file); !made) return util::fail(made.error());
  config.clamp_auto_record_delays();
  if (auto written = write_config_atomic(file, to_file_text(config)); !written) return util::fail(written.error());
  return config;
}

util::Result<MeetingDetectionConfig> save_meeting_detection_config(MeetingDetectionConfig config) {
  auto path = get_config_file_path(FILE_NAME);
  if (!path) return util::fail(path.error());
  return write_config_at(*path, std::move(config));
}

}  // namespace corvane::config::meeting_detection
