/*
 * Installs the running executable under a fixed name in a folder, as a symbolic link or a copied
 * file. run finds the source through /proc/self/exe, picks the folder, and looks at what already
 * occupies the target before it writes. With nothing there it writes straight to the target;
 * otherwise it writes to a staging name in the same folder and renames that over the old entry.
 * The order matters: all refusals come before the first write to the folder's entries, and the
 * folder is synced only once the final name is in place.
 */
#include "commands/install.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "support/text.h"

namespace corvane::cli::commands::install {
namespace {

namespace fs = std::filesystem;

// A path split for comparison. The parts are views into the text given to components(), which must
// outlive them.
struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;
  bool operator==(const Components&) const = default;
};

// Splits at '/' and drops empty parts, so "/usr//bin/" and "/usr/bin" both give absolute with
// {usr, bin}, while "usr/bin" differs by the flag alone. "./bin" keeps its dot and gives {".",
// "bin"}; "/./bin" gives {bin}.
Components components(std::string_view path) {
  Components out;
  out.absolute = !path.empty() && path.front() == '/';
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto part = path.substr(start, end - start);
    // A "." counts only as the first component of a relative path.
    const bool leading = out.parts.empty() && !out.absolute;
    if (!part.empty() && (part != "." || leading)) out.parts.push_back(part);
    start = end + 1;
  }
  return out;
}

int fail(const output::OutputFlags& flags, const std::string& message) {
  std::cerr << output::format_error(flags, message) << "\n";
  return 1;
}

// An unset or empty HOME falls back to the password database entry of the real user id; an empty
// folder there counts as none.
std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir) {
    return fs::path(entry->pw_dir);
  }
  return std::nullopt;
}

std::string error_text(int error) { return std::strerror(error); }

// Copies `source` to a new file at `target` and makes it reach the disk before the command reports success.
std::optional<std::string> copy_durably(const fs::path& source, const fs::path& target) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return error_text(errno);
  // O_EXCL makes the open fail if the name exists, so nothing is overwritten and no link is
  // followed. The mode stays private until run sets 0755 on the finished copy.
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    // Saved first, because close may change errno.
    const int error = errno;
    ::close(in);
    return error_text(error);
  }
  std::optional<std::string> failure;
  char buffer[1 << 16];
  while (!failure) {
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failure = error_text(errno);
    if (got <= 0) break;
    // write may take fewer bytes than asked, so the loop goes on from `done` until the whole chunk
    // is out; an interrupted call is repeated with `done` unchanged.
    for (ssize_t done = 0; done < got && !failure;) {
      const ssize_t wrote = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) failure = error_text(errno);
      else done += wrote;
    }
  }
  if (!failure && ::fsync(out) != 0) failure = error_text(errno);
  // Closing can report a late write error, which counts as a failure unless an earlier one is
  // already recorded.
  if (::close(out) != 0 && !failure) failure = error_text(errno);
  ::close(in);
  // A partial copy is removed, so callers need no cleanup when this function fails.
  if (failure) ::unlink(target.c_str());
  return failure;
}

// Asks for the new directory entry to reach the disk; syncing a file does not by itself cover its
// name. Best effort: failures do not change the command's result.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

bool folder_on_path(const fs::path& folder, std::string_view path_variable) {
  const auto wanted = components(folder.native());
  std::size_t start = 0;
  while (start <= path_variable.size()) {
    std::size_t end = path_variable.find(':', start);
    if (end == std::string_view::npos) end = path_variable.size();
    const auto piece = path_variable.substr(start, end - start);
    if (!piece.empty() && components(piece) == wanted) return true;
    start = end + 1;
  }
  return false;
}

int run(const std::optional<fs::path>& dir, bool force, bool copy, const output::OutputFlags& flags) {
  std::error_code error;
  const fs::path source = fs::read_symlink("/proc/self/exe", error);
  if (error) return fail(flags, "cannot locate the running binary: " + error.message());

  fs::path folder;
  if (dir) {
    folder = *dir;
  } else {
    const auto home = home_folder();
    if (!home) return fail(flags, "cannot determine home directory; pass --dir");
    folder = *home / ".local" / "bin";
  }
  fs::create_directories(folder, error);
  if (error) return fail(flags, "failed to create " + folder.string() + ": " + error.message());

  const fs::path target = folder / "corvane-zyle";
  // A replacement is made beside the old file and renamed over it, so that a failure on the way (a full disk)
  // leaves the old client working.
  fs::path staging = target;
  struct stat existing {};
  // lstat looks at the entry itself, so a dangling link also counts as existing, and a link to
  // this program has its own inode and does not match the running file below.
  if (::lstat(target.c_str(), &existing) == 0) {
    // Run from an installed copy, the target is this very program: removing it would leave nothing to link or
    // copy from.
    struct stat running {};
    if (::stat("/proc/self/exe", &running) == 0 && running.st_dev == existing.st_dev &&
        running.st_ino == existing.st_ino) {
      return fail(flags, target.string() + " is the running corvane-zyle itself; run install-cli from the " +
                             "application's copy");
    }
    if (!force) return fail(flags, target.string() + " already exists; pass --force to overwrite");
    // Checked even with --force, since rename cannot put a file or link over a directory.
    if (S_ISDIR(existing.st_mode)) {
      return fail(flags, "failed to remove existing " + target.string() + ": " + error_text(EISDIR));
    }
    // The same folder keeps the rename within one file system, and the process id keeps concurrent
    // installs apart.
    staging = folder / (".corvane-zyle." + std::to_string(::getpid()) + ".new");
    ::unlink(staging.c_str());  // a leftover of this process id's earlier run
  }

  std::string how = "symlinked";
  // With `copy` set the link is never tried; otherwise any symlink error leads to the copy.
  if (copy || ::symlink(source.c_str(), staging.c_str()) != 0) {
    how = "copied";
    if (auto failure = copy_durably(source, staging)) {
      return fail(flags, "failed to copy to " + target.string() + ": " + *failure);
    }
    if (::chmod(staging.c_str(), 0755) != 0) {
      const int error = errno;
      // Only a separate staging file is removed here; without one the staging path is the target.
      if (staging != target) ::unlink(staging.c_str());
      return fail(flags, "failed to set exec bit on " + target.string() + ": " + error_text(error));
    }
  }
  // rename swaps the entry in one step, so the name refers to either the old program or the new
  // one.
  if (staging != target && ::rename(staging.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(staging.c_str());
    return fail(flags, "failed to remove existing " + target.string() + ": " + error_text(error));
  }
  sync_folder(folder);

  if (flags.quiet) return 0;
  std::cout << "installed corvane-zyle (" << how << ") at " << target.string() << "\n";
  const char* path_variable = std::getenv("PATH");
  // An unset PATH or one that is not UTF-8 is treated as empty, which makes the note below appear.
  const std::string_view path_text =
      path_variable && support::is_valid_utf8(path_variable) ? std::string_view(path_variable) : std::string_view();
  if (!folder_on_path(folder, path_text)) {
    std::cout << "note: " << folder.string() << " is not on your PATH. Add it, e.g. in your shell profile:\n"
              << "  export PATH=\"" << folder.string() << ":$PATH\"\n";
  }
  std::cout << std::flush;
  return 0;
}

}  // namespace corvane::cli::commands::install
