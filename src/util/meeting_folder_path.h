// How a meeting row stores its folder, and how the stored text becomes a folder again.
//
// A folder under the recordings root is stored relative to it, so the whole recordings folder can move and the
// rows stay valid; any other folder is stored absolute. Comparison is by path components ("/" separators,
// repeated ones count as one, "." ignored, a trailing separator does not count), byte for byte: no case folding,
// no link resolution, no canonicalisation. Callers that act on a resolved folder (delete, grant, write) run their
// own containment checks (path_within.h, meeting_folder_guard.h); these rules only translate.
//
// Pure functions (relativize_meeting_folder logs a warning); no state, any thread; nothing here fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::util {

// An absolute meeting folder after resolution.
struct ResolvedMeetingDir {
  std::filesystem::path path;

  // The path as text; bytes that are not valid UTF-8 become U+FFFD (the form handed to the interface).
  std::string to_string_lossy_string() const;
  // "ResolvedMeetingDir(\"<path>\")".
  std::string debug_form() const;

  bool operator==(const ResolvedMeetingDir&) const = default;
};

// The text of `meetings.folder_path` exactly as stored: relative (under the current root) or absolute.
struct RawFolderPath {
  std::string text;

  // An absolute text unchanged; a relative one joined to `root`, neither normalised nor checked (".." passes).
  ResolvedMeetingDir resolve(const std::filesystem::path& root) const;
};

// The remainder of the absolute `path` below `root` (leading and trailing separators dropped, the inner text
// byte for byte), as UTF-8. None for a relative path, a root that is not a leading run of the path's components
// (a relative root never is), a remainder holding "..", and the root itself. An empty root leads every path: the
// path's own text comes back.
std::optional<std::string> relativize_under_root(std::string_view path, const std::filesystem::path& root);

// The text to store as `folder_path`: the relative form when the folder lies under `root`, else the path's own
// text (invalid UTF-8 replaced) with the warning "meeting folder {:?} is not under recordings_root {:?}; storing
// absolute folder_path (resolver handles absolute rows)" (both paths redacted).
std::string relativize_meeting_folder(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace corvane::util
