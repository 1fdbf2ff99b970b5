// The interface commands that ask about the running recording and rename it, plus the command shells of pause
// and resume, and `get_held_audio`: [{"meeting_id", "notice"}], the stopped meetings whose audio waits for room on
// the disk with the "recording-notice" payload that says so (held_finish.h), for a page loaded after it was raised. They read the session owner's phase word (without a lock), its cells and its recording-manager
// slot (under the slot's lock, only for the read or the rename); none starts or stops a recording.
//
// Errors: "No active recording manager" (renaming with an empty slot) and the texts of the pause and resume
// operations (stop_road.h). A failed rename of the meetings row, an invalid start time and a folder that cannot
// be found are logged and answered normally.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/session/session_owner.h"
#include "shell/dispatcher.h"
#include "util/json.h"
#include "util/time_format.h"

namespace corvane::audio::session {

inline constexpr std::string_view NO_ACTIVE_MANAGER = "No active recording manager";

// The meeting folder under `root` whose name ends with the UTC stamp ("%Y-%m-%d_%H-%M") of a minute within
// `window` minutes of `start_ms`: the folder found when only one is; among several, the one whose name starts
// with `name` (non-empty) when exactly one does; else none. Links, entries that cannot be read and names that
// are not UTF-8 are skipped, so the order of the listing never decides. Never fails: an unreadable root or a
// time out of range gives none.
std::optional<std::filesystem::path> find_folder_by_time_window(const std::filesystem::path& root,
                                                                std::int64_t start_ms, std::string_view name,
                                                                std::int64_t window);
inline constexpr std::int64_t FOLDER_TIME_WINDOW_MINUTES = 2;

// The folder of a recorded meeting under `root`: the exact stamp of `start_ms` first, then the time window.
// An invalid `start_ms` is logged and replaced by `now`.
std::optional<std::filesystem::path> meeting_folder_from_metadata(const std::filesystem::path& root,
                                                                  std::string_view meeting_name,
                                                                  std::int64_t start_ms, util::TimePoint now);

// {is_recording, is_stopping, is_paused, is_active, recording_duration, active_duration, total_pause_duration,
//  current_pause_duration}.
util::OrderedJson recording_state_json(SessionOwner& owner, Instant now);

// The tray-menu refresh that pause and resume run after a change; read at each call.
using TrayRefresh = std::function<std::function<void(shell::Shell&)>()>;

// The commands on `owner`; the process-wide ones also refresh the tray through the stop road's services.
std::vector<shell::CommandEntry> recording_commands(SessionOwner& owner, TrayRefresh tray = {});
std::vector<shell::CommandEntry> recording_commands();

}  // namespace corvane::audio::session
