/*
 * Queries the file system anew on each call: `lstat` sees a link itself, while `stat` needs its
 * target, so a dangling link fails both type checks.
 */
#include "database/path_probe.h"

#include <sys/stat.h>

namespace corvane::database {

bool entry_exists_at(const std::filesystem::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

bool folder_at(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool regular_file_at(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace corvane::database
