// Where a meeting's `metadata.json` is, and the one lock every writer of it takes.
//
// A meeting row stores its folder as an absolute path or as a path relative to the recordings root.
// `resolve_meeting_folder` turns the stored text into the folder: a relative path is joined to the root and
// refused when it names ".." or, following links, lands outside the root; an absolute path is read where it
// points but written only when it lies under the root.
//
// `metadata.json` is rewritten whole by several parts of the program (the recording, the stop sequence, the
// per-meeting labels, diarization). Each of them reads, changes and replaces it while holding the file's lock,
// a process-wide mutex per canonical path, so no writer drops the keys another has just written. Readers take no
// lock: every write replaces the file atomically.
//
//   auto lock = lock_meeting_metadata(folder);   // held until the end of the read-modify-write
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "util/result.h"

namespace corvane::audio::common {

inline constexpr std::string_view METADATA_FILE_NAME = "metadata.json";
// The temporary name of the durable write; writers hold the file's lock, so one fixed name is safe.
inline constexpr std::string_view METADATA_TEMP_NAME = ".metadata.json.tmp";

enum class FolderAccess { Read, Write };

// The folder a stored `folder_path` names. Errors: "recordings root is not an absolute path" (a relative path
// cannot be placed), "folder_path lies outside the recordings root".
util::Result<std::filesystem::path> resolve_meeting_folder(const std::filesystem::path& recordings_root,
                                                           std::string_view stored_folder_path, FolderAccess access);

// True when `path` (following links as far as they exist) lies at or under `root`.
bool is_within_root(const std::filesystem::path& root, const std::filesystem::path& path);

// The held lock of one folder's `metadata.json`; released on destruction.
class MetadataLock {
 public:
  MetadataLock(MetadataLock&&) noexcept = default;
  MetadataLock& operator=(MetadataLock&&) noexcept = default;

 private:
  friend MetadataLock lock_meeting_metadata(const std::filesystem::path& folder);
  explicit MetadataLock(std::shared_ptr<std::mutex> mutex) : mutex_(std::move(mutex)), lock_(*mutex_) {}
  std::shared_ptr<std::mutex> mutex_;  // declared first: outlives the lock
  std::unique_lock<std::mutex> lock_;
};

// Blocks until the folder's `metadata.json` lock is free. Two spellings of one folder (a link, "a/./b") share
// one lock.
MetadataLock lock_meeting_metadata(const std::filesystem::path& folder);

// Runs `update` while holding the folder's lock and answers its result.
template <class F>
auto with_meeting_metadata_lock(const std::filesystem::path& folder, F&& update) {
  auto lock = lock_meeting_metadata(folder);
  return update();
}

}  // namespace corvane::audio::common
