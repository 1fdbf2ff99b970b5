/*
 * Swaps a staging folder into the target's place by renames alone, after the checks that can
 * refuse the commit without touching the disk. A free target takes one rename. An occupied one
 * takes two, with a rename back if the second fails, and the old tree is deleted last. The device
 * probe is a parameter, so the volume check can be driven without two real volumes.
 */
#include "recordings/transfer_commit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "recordings/transfer_names.h"
#include "recordings/transfer_verify.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/meeting_folder_guard.h"
#include "util/tree_removal.h"
#include "util/utf8.h"

namespace corvane::recordings {

// fetch_add hands out the value before the increment, so the first parked name of a process ends
// in "-0".
std::atomic<std::uint64_t> ASIDE_SEQ{0};

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "corvane::recordings::commit";

util::Status rename_path(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return util::fail(util::os_error_text(errno));
  return util::ok();
}

}  // namespace

util::Result<dev_t> device_of(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return util::fail(util::os_error_text(errno));
  return st.st_dev;
}

std::expected<void, CommitError> commit_staging(const fs::path& staging, const fs::path& target,
                                                const DeviceProbe& device) {
  using K = CommitError::Kind;
  std::error_code ec;
  if (!fs::is_directory(staging, ec)) {
    return std::unexpected(
        CommitError{K::StagingMissing, "staging directory does not exist: " + util::utf8_lossy_path(staging)});
  }
  const fs::path parent = target.has_parent_path() ? target.parent_path() : target;
  auto staging_dev = device(staging);
  if (!staging_dev) return std::unexpected(CommitError{K::Probe, "volume/metadata probe failed: " + staging_dev.error()});
  // The parent is probed because the target itself may not exist yet.
  auto parent_dev = device(parent);
  if (!parent_dev) return std::unexpected(CommitError{K::Probe, "volume/metadata probe failed: " + parent_dev.error()});
  // Rename cannot cross volumes, and refusing here leaves an existing target unparked.
  if (*staging_dev != *parent_dev) {
    return std::unexpected(CommitError{K::CrossDevice, "refusing cross-device commit (never copy at commit): staging " +
                                                           util::utf8_lossy_path(staging) + " and final " +
                                                           util::utf8_lossy_path(target) +
                                                           " are on different volumes"});
  }

  // lstat does not follow links, so a dangling link at the target counts as occupied and is parked
  // like a folder.
  struct stat st{};
  if (::lstat(target.c_str(), &st) != 0) {
    // Nothing was parked on this path, hence the fixed "false" in the text.
    if (auto promoted = rename_path(staging, target); !promoted) {
      return std::unexpected(CommitError{
          K::PromoteFailed, "failed to promote staging into final: " + promoted.error() + " (old tree restored: false)"});
    }
    fsync_dir_best_effort(parent);
    return {};
  }

  std::string name = target.filename().native();
  if (name.empty() || !util::is_valid_utf8(name)) name = std::string(util::RECORDINGS_FOLDER_NAME);
  // The parked name is a sibling of the target, which keeps the rename on one volume. Target
  // "Audio" in process 4242 becomes "Audio.old-4242-0".
  const fs::path parked = parent / (name + std::string(PARKED_INFIX) + std::to_string(::getpid()) + "-" +
                                    std::to_string(ASIDE_SEQ.fetch_add(1)));
  if (auto aside = rename_path(target, parked); !aside) {
    return std::unexpected(CommitError{K::ParkFailed, "failed to park existing final aside: " + aside.error()});
  }
  if (auto promoted = rename_path(staging, target); !promoted) {
    // The result of the rename back is reported in the message: "false" means the old tree still
    // lies under its parked name.
    const bool restored = static_cast<bool>(rename_path(parked, target));
    return std::unexpected(CommitError{K::PromoteFailed, "failed to promote staging into final: " + promoted.error() +
                                                             " (old tree restored: " + (restored ? "true" : "false") +
                                                             ")"});
  }
  // The renames are flushed before the old tree is deleted.
  fsync_dir_best_effort(parent);
  // The new target is already in place, so a failed deletion is logged and the commit still
  // succeeds.
  if (auto removed = util::remove_tree_nofollow(parked); !removed) {
    CZ_DEBUG("commit_staging: best-effort aside cleanup failed for {}: {}", util::redact_path(parked),
             util::redact_paths_in_text(removed.error()));
  }
  return {};
}

}  // namespace corvane::recordings
