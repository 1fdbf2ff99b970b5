/*
 * Writes files so that a crash leaves either the old content or the new, never a mix. The data
 * goes to a temporary file beside the target, is flushed and closed, and is then renamed over the
 * target, after which the folder is flushed so the new name lasts too. Private folder creation and
 * file copying share the same flush and error texts. Temporary names carry the writer's process
 * id, which lets a later run find and remove those whose process has ended.
 */
#include "util/durable_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::util {
namespace {

constexpr std::string_view kLogTarget = "corvane::util::durable_write";

// The strongest flush Linux offers for one descriptor: fsync flushes data, metadata and the device cache.
int full_flush(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

// A write may take only part of the data, so the loop advances by what was accepted and repeats
// the call when a signal interrupts it.
Status write_all(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) return fail(std::string("failed to write whole buffer"));
    p += n;
    left -= static_cast<size_t>(n);
  }
  return ok();
}

std::string os_error_text(int err) {
  char buf[256];
  // This is the GNU strerror_r: it returns the text, which need not be stored in buf, so the
  // returned pointer is what must be read.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  std::string description = text ? text : "Unknown error";
  return description + " (os error " + std::to_string(err) + ")";
}

// Flushes the directory entry itself, without which a finished rename could be lost in a power
// cut. Failures are only logged, because the file is already in place by then.
void sync_parent_directory(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    CZ_DEBUG("Best-effort directory open failed for {}: {}", redact_path(folder), os_error_text(err));
    return;
  }
  if (full_flush(fd) != 0) {
    int err = errno;
    CZ_DEBUG("Best-effort directory sync failed for {}: {}", redact_path(folder), os_error_text(err));
  }
  ::close(fd);
}

Status durable_atomic_write(const std::filesystem::path& target, std::string_view temp_name, std::string_view data) {
  return durable_atomic_write(target, temp_name, data, BeforeRename{});
}

Status durable_atomic_write(const std::filesystem::path& target, std::string_view temp_name, std::string_view data,
                            const BeforeRename& before_rename) {
  // Only the empty path and a bare root have no parent; a bare file name has the empty path as its parent and
  // is written in the working folder.
  if (target.empty() || target == target.root_path()) {
    return fail("Missing parent directory for " + target.string());
  }
  const std::filesystem::path parent = target.parent_path();
  // The temporary file shares the target's folder, because rename is atomic only within one
  // filesystem.
  const std::filesystem::path temp = parent / std::filesystem::path(std::string(temp_name));

  struct stat st{};
  if (::lstat(temp.c_str(), &st) == 0) {
    // Something stands at the temporary path (a stale file, or a link, which is removed, never followed): remove
    // it as a file; a folder there makes the write fail.
    if (::unlink(temp.c_str()) != 0) return fail(os_error_text(errno));
  }

  // Owner-only: these files hold meetings, settings and secrets of one user. O_NOFOLLOW: a link planted between
  // the removal and the open must not redirect the data elsewhere.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // Kept aside because the unlink below may overwrite errno.
    int err = errno;
    ::unlink(temp.c_str());
    return fail(os_error_text(err));
  }
  // Before the rename, failures after the open leave through here, so the temporary file is
  // removed and the target stays as it was.
  auto cleanup_fail = [&](std::string message) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return fail(std::move(message));
  };
  if (auto written = write_all(fd, data); !written) return cleanup_fail(written.error());
  if (full_flush(fd) != 0) return cleanup_fail(os_error_text(errno));
  if (::close(fd) != 0) {
    int err = errno;
    // The descriptor is given up even when close fails; -1 keeps cleanup_fail from closing a
    // number that another thread may have been given since.
    fd = -1;
    return cleanup_fail(os_error_text(err));
  }
  fd = -1;
  // The hook sees the complete, flushed file under its temporary path and can still call off the
  // replacement by returning an error.
  if (before_rename) {
    if (auto prepared = before_rename(temp); !prepared) return cleanup_fail(prepared.error());
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) return cleanup_fail(os_error_text(errno));
  sync_parent_directory(parent);
  return ok();
}

Status durable_atomic_write_retrying(const std::filesystem::path& target, std::string_view temp_name,
                                     std::string_view data) {
  return durable_atomic_write(target, temp_name, data);
}

// Climbs from the folder to its nearest existing ancestor, collecting what is missing, then
// creates those from the top down. For "/a/b/c" with only "/a" present, missing holds c, b and the
// loop makes b, then c. Folders that already exist keep their mode.
Status create_private_dirs(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  for (auto p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(os_error_text(EEXIST));
      break;
    }
    missing.push_back(p);
    // The parent of "/" is "/" again, so without this stop the climb would not end.
    if (p == p.root_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return fail(os_error_text(errno));
    // Made meanwhile by someone else is fine; a dangling link or a file standing there is not a folder.
    struct stat st{};
    if (::stat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(os_error_text(EEXIST));
  }
  return ok();
}

Result<std::uintmax_t> copy_file_private(const std::filesystem::path& from, const std::filesystem::path& to,
                                         bool overwrite) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(os_error_text(errno));
  // Without overwrite, O_EXCL makes the open itself fail if the destination exists, leaving no gap
  // between a check and the creation.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (overwrite ? O_TRUNC : O_EXCL);
  // Has to be found out before the open below creates the file; a failed copy removes only a
  // destination that was not there before.
  const bool existed = [&] {
    struct stat st{};
    return ::lstat(to.c_str(), &st) == 0;
  }();
  int out = ::open(to.c_str(), flags, 0600);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return fail(os_error_text(err));
  }
  auto failed = [&](std::string message) -> Result<std::uintmax_t> {
    ::close(in);
    ::close(out);
    if (!existed) ::unlink(to.c_str());
    return fail(std::move(message));
  };
  // A replaced file keeps its old mode through O_TRUNC: narrow it before any byte is written.
  if (::fchmod(out, 0600) != 0) return failed(os_error_text(errno));
  std::uintmax_t total = 0;
  std::vector<char> buffer(1 << 20);
  while (true) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(os_error_text(errno));
    }
    if (n == 0) break;
    if (auto written = write_all(out, std::string_view(buffer.data(), static_cast<size_t>(n))); !written) {
      return failed(written.error());
    }
    total += static_cast<std::uintmax_t>(n);
  }
  if (full_flush(out) != 0) return failed(os_error_text(errno));
  ::close(in);
  // A close can still report a write error, so it is checked before the copy counts as done. The
  // failed helper is not used here, as it would close both descriptors a second time.
  if (::close(out) != 0) {
    int err = errno;
    if (!existed) ::unlink(to.c_str());
    return fail(os_error_text(err));
  }
  // A bare file name has an empty parent path, which cannot be opened; "." names the working
  // folder instead.
  sync_parent_directory(to.has_parent_path() ? to.parent_path() : std::filesystem::path("."));
  return total;
}

namespace {

// The process id inside "<file name>.<pid>.<n>.tmp", when the name has that form.
std::optional<pid_t> temp_name_owner(std::string_view name, std::string_view suffix) {
  if (!name.ends_with(suffix)) return std::nullopt;
  name.remove_suffix(suffix.size());
  auto digits_before = [](std::string_view text, std::size_t end) {
    std::size_t start = end;
    while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
    return start;
  };
  const std::size_t counter_start = digits_before(name, name.size());
  if (counter_start == name.size() || counter_start == 0 || name[counter_start - 1] != '.') return std::nullopt;
  const std::size_t pid_end = counter_start - 1;
  const std::size_t pid_start = digits_before(name, pid_end);
  // At least one character must stand before the dot ahead of the id, and nine digits at most keep
  // the number within a 32-bit pid_t.
  if (pid_start == pid_end || pid_start < 2 || name[pid_start - 1] != '.' || pid_end - pid_start > 9) {
    return std::nullopt;
  }
  long pid = 0;
  for (std::size_t i = pid_start; i < pid_end; ++i) pid = pid * 10 + (name[i] - '0');
  if (pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Signal 0 delivers nothing and only checks that the process exists. EPERM means it runs under
// another user, so only ESRCH counts as gone.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

std::size_t remove_stale_temp_files(const std::filesystem::path& folder, std::string_view suffix) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  const pid_t self = ::getpid();
  std::size_t removed = 0;
  while (dirent* entry = ::readdir(dir)) {
    auto owner = temp_name_owner(entry->d_name, suffix);
    // Files of this process and of any still running are passed over, as a write may be in
    // progress. An id reused by a new process merely postpones the removal.
    if (!owner || *owner == self || !process_gone(*owner)) continue;
    const std::filesystem::path path = folder / entry->d_name;
    struct stat st{};
    // Uses lstat, so a link with a matching name is skipped rather than judged by what it points
    // to.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) {
      ++removed;
    } else {
      int err = errno;
      CZ_DEBUG("Could not remove a stale temporary file {}: {}", redact_path(path), os_error_text(err));
    }
  }
  if (removed > 0) {
    // One flush after the loop covers all the removals.
    sync_parent_directory(folder);
    CZ_INFO("Removed {} temporary file(s) left by interrupted writes in {}", removed, redact_path(folder));
  }
  return removed;
}

// The process id separates processes and the counter separates calls and threads within one.
// Relaxed order is enough, since only the uniqueness of the number matters. The format must stay
// in step with temp_name_owner, or leftovers are no longer recognised.
std::string unique_temp_name(std::string_view file_name) {
  static std::atomic<unsigned long long> counter{0};
  unsigned long long n = counter.fetch_add(1, std::memory_order_relaxed);
  return std::string(file_name) + "." + std::to_string(::getpid()) + "." + std::to_string(n) + ".tmp";
}

}  // namespace corvane::util
