// The host's side of the eight configuration sections: each is read and written by the settings unit that owns
// its file (src/config), the same readers and saves the desktop interface's own commands use, so the rules of
// each file (lenient or strict reading, defaults for a missing file, the speaker-identification corrections,
// durable replacement, the shortcut lock, the meeting-detection clamps) hold for the gateway too.
//
// - A read answers the section's record in its answer form with keys sorted; a missing file gives the defaults
//   and creates nothing. Any failure is the internal error carrying the unit's text.
// - A write reads the value as the record (the unit's strict reader; its message as 422 invalid_request), saves
//   it (a failure, a folder that cannot be made included, as 422 invalid_request with the unit's text) and
//   answers the record as received. A meeting-detection write also hands the record as stored (delays clamped)
//   to the running detector through `RunningDetectorUpdate`.
// - An unknown section is 422 "unknown config section '{name}'".
//
// Concurrency: the file work is blocking (run it on the blocking pool); nothing here holds state.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "config/meeting_detection_config.h"
#include "gateway/error.h"
#include "shell/runtime.h"
#include "shell/shell.h"
#include "util/json.h"

namespace corvane::gateway {

// Registered in the shell's state by the application next to the detection state: applies a stored
// meeting-detection record to the running detector (ignore list, poll interval, countdowns, offers). With none
// registered a write only logs that the settings apply at the next start of detection.
struct RunningDetectorUpdate {
  std::function<shell::Task<void>(config::meeting_detection::MeetingDetectionConfig)> apply;
};

GwResult<util::Json> read_section_file(std::string_view section);

struct SectionWritten {
  util::Json answer;  // the record as received
  std::optional<config::meeting_detection::MeetingDetectionConfig> stored_detection;  // meeting-detection only
};
GwResult<SectionWritten> write_section_file(std::string_view section, const util::Json& value);

// `Host::read_config_section` and `Host::write_config_section` of the application: the file work on the blocking
// pool, then (a meeting-detection write) the running detector's update registered in `app`'s state.
shell::Task<GwResult<util::Json>> config_section_read(shell::Shell& app, std::string section);
shell::Task<GwResult<util::Json>> config_section_write(shell::Shell& app, std::string section, util::Json value);

}  // namespace corvane::gateway
