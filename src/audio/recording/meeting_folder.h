// The meeting folder of a recording (or an import): its name and its creation under the recordings root.
//
// The name is the sanitised meeting name, then "_" and the current UTC time as "%Y-%m-%d_%H-%M" (UTC, so the
// lookup of a folder by its time stamp works across time zones). Creation is exclusive: a name already taken in
// the same minute gets " (2)", " (3)", … before the stamp, so two recordings never share (or overwrite) one
// folder. A long name is cut on a UTF-8 boundary so that the whole folder name, suffix and stamp included, fits
// the 255 bytes of a file name. Folders are created owner-only (0700), the recordings root too when missing.
//
// Blocking file-system calls; no state. Errors are the operating system's texts.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/time_format.h"

namespace corvane::audio::recording {

inline constexpr std::size_t MAX_FOLDER_NAME_BYTES = 255;
inline constexpr std::uint32_t MAX_NAME_SUFFIX = 1000;  // " (1000)" is the last name tried

// The checkpoint folders made at preparation when audio saving is on, in creation order.
inline constexpr std::array<std::string_view, 4> CHECKPOINT_FOLDERS = {".checkpoints", ".checkpoints_mic",
                                                                       ".checkpoints_system",
                                                                       ".checkpoints_mic_post_aec"};

// Every '/', '\\', ':', '*', '?', '"', '<', '>', '|' and control character (U+0000–U+001F, U+007F–U+009F)
// becomes '_'; then leading and trailing Unicode white space is trimmed, and the dots the result starts with
// become '_' (no meeting folder is hidden). Nothing else changes.
std::string sanitize_filename(std::string_view name);

// "%Y-%m-%d_%H-%M" of `now` in UTC.
std::string folder_stamp(util::TimePoint now);

// The folder name for the `attempt`-th try (1: no suffix, n: " (n)"), the sanitised name cut to fit 255 bytes.
// Empty when even the suffix and stamp alone do not fit.
std::string meeting_folder_name(std::string_view sanitized, std::uint32_t attempt, std::string_view stamp);

// Creates the folder under `root` (and the four checkpoint folders inside with `with_checkpoints`) and answers its
// path. Errors: the file system's text; "no free meeting folder name for this minute" after MAX_NAME_SUFFIX tries.
util::Result<std::filesystem::path> create_meeting_folder(const std::filesystem::path& root, std::string_view name,
                                                          bool with_checkpoints, util::TimePoint now);
util::Result<std::filesystem::path> create_meeting_folder(const std::filesystem::path& root, std::string_view name,
                                                          bool with_checkpoints);

// Takes back the folder of a start that failed before it recorded anything: the folder is removed when it passes
// the meeting-folder guard under `root` and holds nothing but `metadata.json` and empty checkpoint folders. True
// when removed; false (nothing touched) when it holds anything else. Errors: the guard's refusal or the file
// system's text (what was removed before the error stays removed).
util::Result<bool> remove_unused_meeting_folder(const std::filesystem::path& folder,
                                                const std::filesystem::path& root);

}  // namespace corvane::audio::recording
