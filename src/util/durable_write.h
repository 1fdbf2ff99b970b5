// Replaces a small file so that after a crash or power loss at any moment it holds either its complete old or its
// complete new contents, and both the contents and the folder entry are on stable storage before success is
// reported. The temporary file is always created beside the target under the caller's chosen bare name; callers
// that may write one target concurrently must use a unique temporary name per write (see unique_temp_name).
// The routine creates no folders, takes no lock and makes exactly one attempt. New files are owner-only (0600);
// a symbolic link standing at the temporary path is removed, not followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace corvane::util {

// Error texts: "Missing parent directory for {target}" when the path has no parent, else the operating-system
// error of the failed step as "<description> (os error <code>)".
Status durable_atomic_write(const std::filesystem::path& target, std::string_view temp_name, std::string_view data);

// A step run on the complete, flushed temporary file just before it is renamed over the target (setting its
// permission bits, for example); its failure ends the write like any other step (the temporary file removed).
using BeforeRename = std::function<Status(const std::filesystem::path& temp)>;

// durable_atomic_write with `before_rename` run between the flush and the rename (nothing when empty).
Status durable_atomic_write(const std::filesystem::path& target, std::string_view temp_name, std::string_view data,
                            const BeforeRename& before_rename);

// The same routine under its second name (one attempt, no retry loop).
Status durable_atomic_write_retrying(const std::filesystem::path& target, std::string_view temp_name,
                                     std::string_view data);

// Flushes a folder's entries to stable storage. Never fails its caller; logs one Debug line on failure.
void sync_parent_directory(const std::filesystem::path& folder);

// "<file name>.<pid>.<n>.tmp" with a process-wide counter, for writers whose target may be written concurrently.
std::string unique_temp_name(std::string_view file_name);

// Creates `folder` with every missing parent, each owner-only (0700), from the outermost missing one inwards; folders
// that exist are left as they are. Fails with the operating-system error text (EEXIST's when something other than a
// folder stands in the way).
Status create_private_dirs(const std::filesystem::path& folder);

// Copies the bytes of `from` to `to`, which ends up owner-only (0600) whether it was created or replaced, and
// makes the copy and its folder entry durable before answering the number of bytes copied. A link standing at
// `to` is not followed (the copy fails); with `overwrite` false an existing `to` fails the copy (EEXIST). On
// failure a file this call created is removed again. Errors: the operating-system error text.
Result<std::uintmax_t> copy_file_private(const std::filesystem::path& from, const std::filesystem::path& to,
                                         bool overwrite);

// Removes the temporary files that writers of `folder` left behind when they were killed mid-write: names of the
// unique_temp_name form ("<name>.<pid>.<n>" and `suffix`, ".tmp" for durable writes, ".part" for downloads) whose
// process no longer runs (never this process's own, never a live process's). Only regular files are removed;
// links and folders are left alone. Answers how many were removed; never fails.
std::size_t remove_stale_temp_files(const std::filesystem::path& folder, std::string_view suffix = ".tmp");

// Writes every byte of `data` to `fd`, repeating short and interrupted writes; `os_error_text` of the failure.
Status write_all(int fd, std::string_view data);

// Formats errno the way every file error of the system is shown: "<strerror> (os error <code>)".
std::string os_error_text(int err);

}  // namespace corvane::util
