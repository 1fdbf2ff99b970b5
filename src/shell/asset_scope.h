// The web view's asset scope: the local files the page may load through the asset protocol
// ("asset://localhost/<percent-encoded absolute path>"). Grants only grow: a folder (every file below it when
// recursive, else the files directly in it) or one file. Paths are kept in their canonical form (links resolved),
// and a request is answered only for a regular file whose canonical form a grant covers, so a link inside a
// granted folder that leads out of it is not served.
//
// The meeting grants decide what a stored meeting row may widen the scope to: a real folder (no link) strictly
// inside the canonical recordings root, or one whose own name is a meeting-folder name (a meeting of an earlier
// root); and an audio file only as a regular file inside such a folder. A row naming any other folder (the home
// folder, say) widens nothing.
//
// Errors are texts naming the refused path. Thread-safe: grants and checks may come from any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <vector>

#include "util/result.h"

namespace corvane::shell {

struct AssetGrant {
  std::filesystem::path path;  // canonical
  bool is_file = false;
  bool recursive = false;  // folders only

  bool operator==(const AssetGrant&) const = default;
};

class AssetScope {
 public:
  // Grants an existing folder. Error: the folder does not resolve to a folder.
  util::Status allow_directory(const std::filesystem::path& folder, bool recursive);
  // Grants one existing regular file. Error: the path does not resolve to a regular file.
  util::Status allow_file(const std::filesystem::path& file);

  // True when `path` resolves to a regular file that a grant covers.
  bool allows(const std::filesystem::path& path) const;
  // The grants in the order they were made (a repeated grant is kept once).
  std::vector<AssetGrant> grants() const;

 private:
  void add(AssetGrant grant);

  mutable std::mutex mutex_;
  std::vector<AssetGrant> grants_;
};

// Grants a meeting folder recursively when the rules above admit it (`recordings_root` as configured).
util::Status grant_meeting_folder(AssetScope& scope, const std::filesystem::path& folder,
                                  const std::filesystem::path& recordings_root);
// Grants one file of a meeting folder when the folder is admitted and the file resolves to a regular file
// inside it.
util::Status grant_meeting_file(AssetScope& scope, const std::filesystem::path& file,
                                const std::filesystem::path& folder, const std::filesystem::path& recordings_root);

}  // namespace corvane::shell
