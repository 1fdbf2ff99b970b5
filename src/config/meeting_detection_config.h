// The meeting-detection settings, kept in "meeting_detection_config.json" in the application-data folder: whether
// detection runs, which applications it never reports, how often it polls, whether meeting offers are shown and
// whether they start or stop a recording by themselves after a countdown.
//
// Reading falls back to the defaults: a missing file gives them silently (one info line, nothing written), and
// a file that does not read as the record gives them with a warning, leaving the bad file untouched. Only a file
// that exists but cannot be read (no permission, not UTF-8) is an error. Every key is optional; unknown keys are
// skipped; a key given twice, a number that is not an unsigned 64-bit integer or a value of the wrong kind makes
// the whole file unreadable. The two countdowns are always kept within their bounds (start 3..300, end 10..300),
// with a warning for each value moved; the poll interval is kept as given (the detector bounds it).
//
// Writing replaces the file durably (owner-only, under "<name>.<pid>.<n>.tmp" beside it), so after a crash or power
// loss the file holds the old or the new record whole; a failed write leaves the old file and no temporary file.
//
// Concurrency: every operation takes no lock and may run on any thread; two saves that race leave the file of
// whichever finished last.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace corvane::config::meeting_detection {

inline constexpr std::string_view FILE_NAME = "meeting_detection_config.json";

inline constexpr std::uint64_t START_DELAY_MIN = 3;
inline constexpr std::uint64_t START_DELAY_MAX = 300;
inline constexpr std::uint64_t END_DELAY_MIN = 10;
inline constexpr std::uint64_t END_DELAY_MAX = 300;

// The screen recorders, streaming and camera tools and the one meeting client whose microphone use is never taken
// for a meeting, in their fixed order; a fresh list on every call.
std::vector<std::string> default_ignored_apps();

struct MeetingDetectionConfig {
  bool enabled = true;
  std::vector<std::string> ignored_apps = default_ignored_apps();
  std::uint64_t check_interval_seconds = 5;
  bool show_notifications = true;
  bool auto_record_start_enabled = false;
  bool auto_record_end_enabled = false;
  std::uint64_t auto_record_start_delay_seconds = 15;
  std::uint64_t auto_record_end_delay_seconds = 60;

  // Moves both countdowns into their bounds, logging a warning for each value that changed.
  void clamp_auto_record_delays();

  bool operator==(const MeetingDetectionConfig&) const = default;
};

// The record read from a JSON value under the rules above (every key optional; a missing `ignored_apps` gives the
// default list, an empty array stays empty). Errors: the first fault, as "duplicate field `k`" (from the strict
// text parser), "invalid type: ..., expected ...", "invalid value: integer `-1`, expected u64".
util::Result<MeetingDetectionConfig> from_json_strict(const util::OrderedJson& value);
// The command dispatcher's decoder of the argument: throws std::invalid_argument carrying from_json_strict's text.
void from_json(const util::OrderedJson& value, MeetingDetectionConfig& config);

// The eight keys in their fixed order (the command answer and the gateway's section use this value).
util::OrderedJson to_answer(const MeetingDetectionConfig& config);
// The file's text: the eight keys, two-space indented, no trailing newline.
std::string to_file_text(const MeetingDetectionConfig& config);

// The record of a file's text, never failing: a text that does not read as the record logs "Failed to parse
// meeting detection config at {path} ({why}); falling back to defaults" and gives the defaults. The delays are
// clamped either way.
MeetingDetectionConfig parse_config_or_default(std::string_view text, const std::filesystem::path& path);

// The record in `file`: the defaults when the file (or its metadata) cannot be found. Error: "Failed to read
// meeting detection config: {why}".
util::Result<MeetingDetectionConfig> read_config_at(const std::filesystem::path& file);
// The record in the application-data folder; the path error ("Failed to get app data directory: {}") as it is.
util::Result<MeetingDetectionConfig> get_meeting_detection_config();

// Replaces `target` with `bytes` durably. Errors: "Failed to write meeting detection config: {}" (the temporary
// file could not be written), "Failed to move meeting detection config into place: {}" (the rename failed).
util::Status write_config_atomic(const std::filesystem::path& target, std::string_view bytes);

// What every writer of the file does: creates the folder ("Failed to create config directory: {}"), clamps the
// delays, and writes the pretty form through write_config_atomic. Answers the record as written.
util::Result<MeetingDetectionConfig> write_config_at(const std::filesystem::path& file, MeetingDetectionConfig config);
// write_config_at on the file of the application-data folder (the path error as it is).
util::Result<MeetingDetectionConfig> save_meeting_detection_config(MeetingDetectionConfig config);

}  // namespace corvane::config::meeting_detection
