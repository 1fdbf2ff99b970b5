/*
 * Decides whether a recordings path may be destroyed or written to, first from the text of the
 * paths and then from the file system. verify_delete_target stops at the first failed check and
 * returns its reason; the lexical checks come first, so a malformed path is refused without
 * touching the disk. guard_meeting_folder builds on it, demands an existing folder and hands back
 * the resolved path.
 */
#include "util/meeting_folder_guard.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <system_error>

#include "util/debug_format.h"
#include "util/utf8.h"

namespace corvane::util {

namespace fs = std::filesystem;

namespace {

bool has_parent_component(const fs::path& path) {
  for (const auto& part : path) {
    if (part == "..") return true;
  }
  return false;
}

// The lexical normal form without a trailing separator ("." and repeated separators dropped; ".." is refused
// before this is used).
fs::path trimmed(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  // "/rec/a/" normalizes with an empty last component, so its parent "/rec/a" is taken. The second
  // test leaves "/" as it is.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// The last component as UTF-8 text, or none (no name, or bytes that are not UTF-8).
std::optional<std::string> final_name(const fs::path& path) {
  const std::string name = trimmed(path).filename().native();
  if (name.empty() || name == "/" || !is_valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace

bool is_meeting_folder_name(std::string_view name) {
  // Each "d" stands for one digit and other characters for themselves. Digits are not checked as
  // dates, so month 99 passes.
  constexpr std::string_view shape = "_dddd-dd-dd_dd-dd";
  if (name.size() < shape.size() || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return false;
  }
  // The length test above keeps this subtraction from wrapping.
  const std::string_view stamp = name.substr(name.size() - shape.size());
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char want = shape[i];
    const char got = stamp[i];
    if (want == 'd' ? (got < '0' || got > '9') : got != want) return false;
  }
  return true;
}

bool strictly_inside(const fs::path& path, const fs::path& root) {
  auto pi = path.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri) {
    if (ri->empty()) continue;  // a trailing separator
    // Whole components are compared, so "/rec2/a" is not inside "/rec".
    if (pi == path.end() || *pi != *ri) return false;
    ++pi;
  }
  // Something real must remain below the root: "/rec/" against "/rec" leaves only an empty
  // component and is refused.
  for (; pi != path.end(); ++pi) {
    if (!pi->empty()) return true;
  }
  return false;
}

Status verify_delete_target(const fs::path& target, const fs::path& root, bool whole_folder) {
  const std::string shown = target.string();
  const std::string shown_root = root.string();
  if (target.empty()) return fail("resolved delete target is blank/empty");
  if (root.empty()) return fail("recordings_root is blank/empty");
  if (!target.is_absolute()) return fail(fmt::format("delete target is not absolute: {}", shown));
  if (!root.is_absolute()) return fail(fmt::format("recordings_root is not absolute: {}", shown_root));
  // Must come before trimmed, which would fold "/rec/a/../b" into "/rec/b" and hide the "..".
  if (has_parent_component(target)) return fail(fmt::format("delete target contains a `..` escape: {}", shown));

  const fs::path normal_target = trimmed(target);
  const fs::path normal_root = trimmed(root);
  if (whole_folder) {
    if (normal_target != normal_root) {
      return fail(fmt::format("whole-folder delete target {} is not exactly recordings_root {}", shown, shown_root));
    }
    const auto name = final_name(root);
    if (!name || *name != RECORDINGS_FOLDER_NAME) {
      return fail(fmt::format("recordings_root basename {} is not {}; refusing whole-folder delete", debug_form(name),
                              debug_str(RECORDINGS_FOLDER_NAME)));
    }
  } else {
    if (!strictly_inside(normal_target, normal_root)) {
      return fail(fmt::format("meeting delete target {} is not a strict descendant of recordings_root {}", shown,
                              shown_root));
    }
    const auto name = final_name(target);
    if (!name) return fail(fmt::format("delete target has no basename: {}", shown));
    if (!is_meeting_folder_name(*name)) {
      return fail(fmt::format("delete target basename {} does not match the meeting-folder pattern", debug_str(*name)));
    }
  }

  std::error_code ec;
  // symlink_status looks at the link itself. The trimmed form matters, because a trailing slash
  // would make the system follow the link.
  if (fs::is_symlink(fs::symlink_status(normal_target, ec))) {
    return fail(fmt::format("delete target is a symlink: {}", shown));
  }
  const fs::path real = fs::canonical(target, ec);
  if (ec) return ok();
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return ok();
  // Catches links higher up: if "/rec/link" leads to "/tmp", the target
  // "/rec/link/a_2024-01-02_10-30" resolves below "/tmp" and is refused.
  const bool contained = whole_folder ? real == real_root : strictly_inside(real, real_root);
  if (!contained) {
    return fail(fmt::format("canonical delete target {} escapes recordings_root {}", real.string(), real_root.string()));
  }
  return ok();
}

Result<fs::path> guard_meeting_folder(const fs::path& folder, const fs::path& recordings_root) {
  // The detailed reason from the delete guard is dropped in favour of this one message.
  auto refuse = [&] { return fail(folder.string() + " is not a meeting folder"); };
  if (!verify_delete_target(folder, recordings_root, false)) return refuse();
  std::error_code ec;
  const fs::path real = fs::canonical(folder, ec);
  // A missing folder is refused here, although the delete guard lets it pass.
  if (ec || !fs::is_directory(real, ec)) return refuse();
  // The canonical form may end in another name than the one checked (a linked parent inside the root).
  if (!is_meeting_folder_name(real.filename().string())) return refuse();
  return real;
}

}  // namespace corvane::util
