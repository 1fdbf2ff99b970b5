/*
 * Deletes a folder tree depth first, working through directory descriptors. remove_tree_nofollow
 * splits the path into parent and name, opens the target beneath the parent, lets the recursive
 * empty_folder clear it and finally unlinks the empty folder by name. Fd closes the folder it
 * holds on every way out.
 */
#include "util/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "util/durable_write.h"

namespace corvane::util {

namespace fs = std::filesystem;

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Empties the folder open at `dir` (the descriptor stays owned by the caller). 0 or the errno of the first failure.
int empty_folder(int dir) {
  // closedir closes the descriptor its stream was made from, so the stream gets a duplicate and
  // dir stays usable for the calls below.
  const int listing = ::dup(dir);
  if (listing < 0) return errno;
  DIR* stream = ::fdopendir(listing);
  if (!stream) {
    const int err = errno;
    ::close(listing);
    return err;
  }
  int failure = 0;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    dirent* entry = ::readdir(stream);
    if (!entry) {
      failure = errno;
      break;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat st{};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished since it was listed counts as removed.
      if (errno == ENOENT) continue;
      failure = errno;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      Fd child{::openat(dir, name, kDirFlags)};
      if (child.fd < 0) {
        failure = errno;
        break;
      }
      if ((failure = empty_folder(child.fd)) != 0) break;
      if (::unlinkat(dir, name, AT_REMOVEDIR) != 0) {
        failure = errno;
        break;
      }
    } else if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) {
      failure = errno;
      break;
    }
  }
  ::closedir(stream);
  return failure;
}

}  // namespace

Status remove_tree_nofollow(const fs::path& folder) {
  fs::path normal = folder.lexically_normal();
  // A trailing slash leaves an empty filename: "a/b/" is turned into "a/b", while "/" has no
  // relative part, stays as it is and is refused below.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  const fs::path parent = normal.has_parent_path() ? normal.parent_path() : fs::path(".");
  const std::string name = normal.filename().native();
  if (name.empty() || name == "/" || name == "." || name == "..") return fail(os_error_text(EINVAL));

  Fd parent_fd{::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // A missing parent means the folder does not exist either, which is success.
  if (parent_fd.fd < 0) return errno == ENOENT ? ok() : fail(os_error_text(errno));
  Fd target{::openat(parent_fd.fd, name.c_str(), kDirFlags)};
  if (target.fd < 0) {
    if (errno == ENOENT) return ok();
    // O_NOFOLLOW answers ELOOP for a link and O_DIRECTORY ENOTDIR for a file: neither is followed or removed.
    return fail(os_error_text(errno));
  }
  if (int err = empty_folder(target.fd); err != 0) return fail(os_error_text(err));
  if (::unlinkat(parent_fd.fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return fail(os_error_text(errno));
  }
  return ok();
}

}  // namespace corvane::util
