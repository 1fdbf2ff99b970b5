#include "audio/recordings_location/delete.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include "audio/recording/metadata_writer.h"
#include "database/meetings_repository.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/meeting_folder_guard.h"
#include "util/meeting_folder_path.h"
#include "util/time_format.h"
#include "util/tree_removal.h"

namespace corvane::audio::recordings_location {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "corvane::audio::recordings_location::delete";

std::mutex g_hook_mutex;
std::function<void(const fs::path&)> g_after_guard_hook;

std::mutex g_canceller_mutex;
SummaryCanceller g_canceller;

void after_guard(const fs::path& target) {
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_after_guard_hook;
  }
  if (hook) hook(target);
}

bool present_following_links(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The removal of a target the guard has passed; missing counts as done.
util::Status remove_guarded(const fs::path& target, std::string_view absent_line) {
  after_guard(target);
  if (!present_following_links(target)) {
    CZ_INFO("{}{}", absent_line, util::redact_path(target));
    return util::ok();
  }
  if (auto removed = util::remove_tree_nofollow(target); !removed) {
    return util::fail(fmt::format("remove_dir_all({}) failed: {}", target.string(), removed.error()));
  }
  return util::ok();
}

std::string deletion_time() { return util::rfc3339(util::now_utc()); }

}  // namespace

bool is_within_root(const fs::path& path, const fs::path& root) {
  if (!path.is_absolute() || root.empty()) return false;
  for (const auto& part : path) {
    if (part == "..") return false;
  }
  return util::strictly_inside(path.lexically_normal(), root.lexically_normal());
}

util::Status remove_tree_checked(const fs::path& target, const fs::path& root, bool whole_folder) {
  if (auto verified = util::verify_delete_target(target, root, whole_folder); !verified) return verified;
  return remove_guarded(target, "delete target already absent (no-op): ");
}

util::Status remove_meeting_tree_for_explicit_delete(const fs::path& folder, const fs::path& root) {
  if (is_within_root(folder, root)) return remove_tree_checked(folder, root, false);
  const fs::path normal = folder.lexically_normal();
  const fs::path named = normal.has_filename() ? normal : normal.parent_path();
  if (!named.has_parent_path() || named.parent_path() == named) {
    return util::fail(fmt::format("delete target has no parent: {}", folder.string()));
  }
  if (auto verified = util::verify_delete_target(folder, named.parent_path(), false); !verified) return verified;
  return remove_guarded(folder, "explicit per-meeting delete target already absent (no-op): ");
}

util::Result<std::vector<MeetingDir>> meetings_under_root_with_dirs(const database::Pool& pool, const fs::path& root) {
  auto meetings = database::MeetingsRepository::get_meetings(pool);
  if (!meetings) return util::fail(fmt::format("failed to list meetings: {}", meetings.error()));
  std::vector<MeetingDir> out;
  for (const auto& m : *meetings) {
    if (!m.folder_path) continue;
    fs::path folder = util::RawFolderPath{*m.folder_path}.resolve(root).path;
    if (is_within_root(folder, root)) out.emplace_back(m.id, std::move(folder));
  }
  return out;
}

util::Result<std::vector<std::string>> meeting_ids_under_root(const database::Pool& pool, const fs::path& root) {
  auto dirs = meetings_under_root_with_dirs(pool, root);
  if (!dirs) return util::fail(dirs.error());
  std::vector<std::string> ids;
  ids.reserve(dirs->size());
  for (auto& [id, folder] : *dirs) ids.push_back(std::move(id));
  return ids;
}

bool tombstone_if_still_present(const fs::path& folder) {
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  auto written = recording::metadata_writer::write_tombstone(folder, deletion_time());
  if (!written) {
    CZ_WARN("[TOMBSTONE] could not tombstone the folder left at {}: {}", util::redact_path(folder),
            util::redact_paths_in_text(written.error()));
    return false;
  }
  return *written;
}

util::Result<bool> delete_meeting_marked(const database::Pool& pool, const std::string& meeting_id,
                                         const std::optional<fs::path>& kept_folder, session::Cells& cells) {
  namespace writer = recording::metadata_writer;
  cells.mark_deleted(meeting_id);
  bool own_tombstone = false;
  if (kept_folder) {
    auto written = writer::write_own_tombstone(*kept_folder, deletion_time());
    if (!written) {
      cells.unmark_deleted(meeting_id);
      return util::fail(fmt::format("could not mark the kept recording folder deleted: {}", written.error()));
    }
    own_tombstone = *written == writer::TombstoneWrite::Written;
  }
  auto deleted = database::MeetingsRepository::delete_meeting(pool, meeting_id);
  if (!deleted) cells.unmark_deleted(meeting_id);
  // Only a tombstone this call wrote, over rows that are still there, is taken back. No row means a concurrent
  // delete of the same meeting won (the folder came from its row): its tombstone must stay, or the launch rebuild
  // would bring the meeting back.
  if (own_tombstone && !deleted) {
    if (auto cleared = writer::clear_tombstone(*kept_folder); !cleared) {
      CZ_WARN("[TOMBSTONE] could not clear the tombstone of {}: {}", util::redact_path(*kept_folder),
              util::redact_paths_in_text(cleared.error()));
    }
  }
  if (!deleted) return util::fail(deleted.error());
  return *deleted;
}

util::Result<PurgeRowsOutcome> purge_meeting_rows_under_root(const database::Pool& pool, const fs::path& root,
                                                             const std::vector<std::string>& absent,
                                                             session::Cells& cells) {
  auto under = meeting_ids_under_root(pool, root);
  if (!under) return util::fail(under.error());
  const std::set<std::string, std::less<>> under_root(under->begin(), under->end());
  const std::set<std::string, std::less<>> absent_set(absent.begin(), absent.end());
  auto meetings = database::MeetingsRepository::get_meetings(pool);
  if (!meetings) return util::fail(fmt::format("failed to list meetings: {}", meetings.error()));

  PurgeRowsOutcome outcome;
  for (const auto& m : *meetings) {
    if (absent_set.contains(m.id)) continue;
    if (!under_root.contains(m.id)) {
      ++outcome.skipped_outside_root;
      continue;
    }
    cells.mark_deleted(m.id);
    auto deleted = database::MeetingsRepository::delete_meeting(pool, m.id);
    if (!deleted) {
      CZ_WARN("failed to delete meeting row {}: {}", m.id, deleted.error());
      outcome.failed.push_back(m.id);
    } else if (*deleted) {
      outcome.deleted.push_back(m.id);
    }
  }
  return outcome;
}

util::Result<WholeFolderPurge> purge_and_remove_whole_folder(
    const database::Pool& pool, const fs::path& root, session::Cells& cells,
    const std::function<void(const std::vector<std::string>&)>& before_delete) {
  if (auto verified = util::verify_delete_target(root, root, true); !verified) {
    return util::fail("Refusing whole-folder delete: " + verified.error());
  }
  struct stat st{};
  if (::lstat(root.c_str(), &st) != 0) {
    const int err = errno;
    auto under = meeting_ids_under_root(pool, root);
    if (!under) return util::fail(under.error());
    if (!under->empty()) {
      if (err == ENOENT) return util::fail("The recordings folder is not available (offline or moved). Nothing was deleted.");
      return util::fail(
          fmt::format("Cannot access the recordings folder ({}). Nothing was deleted.", util::os_error_text(err)));
    }
  }

  auto dirs = meetings_under_root_with_dirs(pool, root);
  if (!dirs) return util::fail(dirs.error());
  std::vector<std::string> under_ids;
  std::vector<std::string> absent;
  for (const auto& [id, folder] : *dirs) {
    under_ids.push_back(id);
    if (::lstat(folder.c_str(), &st) != 0) absent.push_back(id);
  }
  if (before_delete) before_delete(under_ids);

  auto rows = purge_meeting_rows_under_root(pool, root, absent, cells);
  if (!rows) return util::fail(rows.error());
  auto folder_of = [&](const std::string& id) -> std::optional<fs::path> {
    auto it = std::find_if(dirs->begin(), dirs->end(), [&](const MeetingDir& d) { return d.first == id; });
    if (it == dirs->end()) return std::nullopt;
    return it->second;
  };

  if (rows->failed.empty() && absent.empty()) {
    if (auto removed = remove_tree_checked(root, root, true); !removed) {
      for (const auto& id : rows->deleted) {
        if (auto folder = folder_of(id)) tombstone_if_still_present(*folder);
      }
      return util::fail(removed.error());
    }
  } else {
    for (const auto& id : rows->deleted) {
      auto folder = folder_of(id);
      if (!folder) continue;
      if (auto removed = remove_tree_checked(*folder, root, false); !removed) {
        CZ_WARN("delete-all: failed to remove subtree for deleted meeting {}: {}", id,
                util::redact_paths_in_text(removed.error()));
        tombstone_if_still_present(*folder);
      }
    }
  }
  CZ_INFO("Whole-folder delete complete: removed {} meetings under {}, {} skipped (outside root), {} row-delete "
          "failure(s)",
          rows->deleted.size(), util::redact_path(root), rows->skipped_outside_root, rows->failed.size());
  WholeFolderPurge purge;
  purge.skipped_absent = absent.size();
  purge.rows = std::move(*rows);
  return purge;
}

void install_summary_canceller(SummaryCanceller canceller) {
  std::lock_guard lock(g_canceller_mutex);
  g_canceller = std::move(canceller);
}

bool cancel_summary(const std::string& meeting_id) {
  SummaryCanceller canceller;
  {
    std::lock_guard lock(g_canceller_mutex);
    canceller = g_canceller;
  }
  return canceller && canceller(meeting_id);
}

void set_after_guard_hook_for_test(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_after_guard_hook = std::move(hook);
}

}  // namespace corvane::audio::recordings_location
