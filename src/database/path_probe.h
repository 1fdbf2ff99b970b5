// What a path names, as the import and database-location commands ask it before they copy or open anything:
// whether anything is there at all (a dangling link counts: the name is taken), and whether it is a folder or a
// regular file once links are followed. A path that cannot be examined answers false. Thread-safe.
#pragma once

#include <filesystem>

namespace corvane::database {

// True when the name exists, a link of any target (or none) included; links are not followed.
bool entry_exists_at(const std::filesystem::path& path);

// True when the path, links followed, is a folder.
bool folder_at(const std::filesystem::path& path);

// True when the path, links followed, is a regular file.
bool regular_file_at(const std::filesystem::path& path);

}  // namespace corvane::database
