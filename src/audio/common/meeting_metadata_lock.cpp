#include "audio/common/meeting_metadata_lock.h"

#include <algorithm>
#include <map>
#include <string>

#include "util/path_within.h"

namespace corvane::audio::common {
namespace fs = std::filesystem;
using util::canonical_form;
using util::names_parent;

bool is_within_root(const fs::path& root, const fs::path& path) { return util::is_within_root(root, path); }

util::Result<fs::path> resolve_meeting_folder(const fs::path& recordings_root, std::string_view stored_folder_path,
                                              FolderAccess access) {
  const fs::path stored{std::string(stored_folder_path)};
  if (stored.is_absolute()) {
    if (access == FolderAccess::Write && !is_within_root(recordings_root, stored)) {
      return util::fail("folder_path lies outside the recordings root");
    }
    return stored;
  }
  if (recordings_root.empty() || !recordings_root.is_absolute()) {
    return util::fail("recordings root is not an absolute path");
  }
  if (names_parent(stored)) return util::fail("folder_path lies outside the recordings root");
  fs::path folder = recordings_root / stored;
  if (!is_within_root(recordings_root, folder)) return util::fail("folder_path lies outside the recordings root");
  return folder;
}

MetadataLock lock_meeting_metadata(const fs::path& folder) {
  // Never destroyed: a rebuild let go of at the exit may still write a folder's metadata while static
  // destruction runs.
  static auto* registry_mutex = new std::mutex;
  static auto* registry = new std::map<std::string, std::weak_ptr<std::mutex>>;

  const std::string key = canonical_form(folder / METADATA_FILE_NAME).string();
  std::shared_ptr<std::mutex> mutex;
  {
    std::lock_guard lock(*registry_mutex);
    // Forget the locks nobody holds any more, so the map stays as small as the set of folders in use.
    std::erase_if(*registry, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = (*registry)[key];
    mutex = slot.lock();
    if (!mutex) {
      mutex = std::make_shared<std::mutex>();
      slot = mutex;
    }
  }
  return MetadataLock(std::move(mutex));
}

}  // namespace corvane::audio::common
