// The retention and transfer entries of the interface's command table (area 21), each a task answering compact
// JSON or the body's error text:
//   get_retention_config                    the retention config record of the stored preferences
//   set_retention_config ("days": number or null/absent, "mode": "audio_only" | "whole_meeting", required)
//   compute_retention_preview_command       the preview record of the stored settings (needs the database state)
//   confirm_retention_sweep ("confirm", "settingKey")   the sweep counts record (needs the database state)
//   transfer_recordings ("mode", "destination", "overwrite" optional)   see transfer_commands.h
//   get_recordings_location_info            the root, its size and the free space of its volume
// A missing or mistyped argument, a day count outside 0..4294967295 or another mode is refused before the body
// runs. The preview and the sweep run on the blocking pool, at the current time.
#pragma once

#include <vector>

#include "shell/dispatcher.h"

namespace corvane::recordings {

std::vector<shell::CommandEntry> commands();

}  // namespace corvane::recordings
