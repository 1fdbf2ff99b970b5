/*
 * Keeps a mutex-guarded list of grants and decides by canonical path whether a requested file is
 * covered. The two meeting functions at the end first vet the folder against the recordings root,
 * then pass on to allow_directory or allow_file, which resolve the path again and store the
 * result. A check resolves its path the same way before matching, so both sides compare without
 * links. Filesystem calls run before the mutex is taken, so a slow disk does not hold up other
 * threads.
 */
#include "shell/asset_scope.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "util/log_redact.h"
#include "util/meeting_folder_guard.h"
#include "util/path_within.h"

namespace corvane::shell {
namespace fs = std::filesystem;
namespace {

// fs::canonical needs the whole path to exist, so a missing file or a dangling link gives none
// instead of an exception.
std::optional<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  auto real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return real;
}

util::Status refuse(const fs::path& path, std::string_view why) {
  return util::fail(util::redact_path(path) + " " + std::string(why));
}

// A real folder (not a link) strictly inside the canonical root, or one carrying a meeting-folder name.
util::Status admit_meeting_folder(const fs::path& folder, const fs::path& root) {
  std::error_code ec;
  // symlink_status does not follow the last component, so a link to a folder is refused here,
  // before canonical_of would hide that it was a link.
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return refuse(folder, "is not a folder");
  auto real = canonical_of(folder);
  if (!real) return refuse(folder, "cannot be resolved");
  const fs::path real_root = util::canonical_form(root);
  // An empty root counts as no root, leaving the name test alone to admit. With root /rec, /rec/a
  // is inside but /rec itself is not, since granting it would open every meeting at once.
  const bool inside = !root.empty() && util::is_within_root(real_root, *real) && *real != real_root;
  if (!inside && !util::is_meeting_folder_name(real->filename().string())) {
    return refuse(folder, "is neither inside the recordings root nor a meeting folder");
  }
  return util::ok();
}

}  // namespace

util::Status AssetScope::allow_directory(const fs::path& folder, bool recursive) {
  auto real = canonical_of(folder);
  std::error_code ec;
  if (!real || !fs::is_directory(*real, ec)) return refuse(folder, "is not a folder");
  add({*real, false, recursive});
  return util::ok();
}

util::Status AssetScope::allow_file(const fs::path& file) {
  auto real = canonical_of(file);
  std::error_code ec;
  if (!real || !fs::is_regular_file(*real, ec)) return refuse(file, "is not a regular file");
  add({*real, true, false});
  return util::ok();
}

bool AssetScope::allows(const fs::path& path) const {
  auto real = canonical_of(path);
  std::error_code ec;
  if (!real || !fs::is_regular_file(*real, ec)) return false;
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(grants_, [&](const AssetGrant& g) {
    if (g.is_file) return g.path == *real;
    if (g.recursive) return util::strictly_inside(*real, g.path);
    // A flat grant of /a covers /a/x.wav but not /a/b/x.wav, whose parent is /a/b.
    return real->parent_path() == g.path;
  });
}

std::vector<AssetGrant> AssetScope::grants() const {
  std::lock_guard lock(mutex_);
  return grants_;
}

void AssetScope::add(AssetGrant grant) {
  std::lock_guard lock(mutex_);
  // Search and insert share one lock, so two threads cannot both add the same grant. Equality
  // includes the flags: one folder granted flat and recursively takes two entries.
  if (std::ranges::find(grants_, grant) == grants_.end()) grants_.push_back(std::move(grant));
}

util::Status grant_meeting_folder(AssetScope& scope, const fs::path& folder, const fs::path& recordings_root) {
  if (auto admitted = admit_meeting_folder(folder, recordings_root); !admitted) return admitted;
  return scope.allow_directory(folder, true);
}

util::Status grant_meeting_file(AssetScope& scope, const fs::path& file, const fs::path& folder,
                                const fs::path& recordings_root) {
  if (auto admitted = admit_meeting_folder(folder, recordings_root); !admitted) return admitted;
  auto real_file = canonical_of(file);
  auto real_folder = canonical_of(folder);
  std::error_code ec;
  // Both sides are canonical, so a link in the folder that points to a file elsewhere fails the
  // inside test.
  if (!real_file || !real_folder || !fs::is_regular_file(*real_file, ec) ||
      !util::strictly_inside(*real_file, *real_folder)) {
    return refuse(file, "is not a regular file inside its meeting folder");
  }
  return scope.allow_file(*real_file);
}

}  // namespace corvane::shell
