/*
 * Keeps a download's bytes in a part file until commit closes it and renames it onto the final
 * name. Two members carry the state: `fd_` is -1 once the file is closed, and `done_` says that
 * the part file is no longer this object's to remove. Any path that leaves `done_` false, a failed
 * commit included, ends with the destructor deleting the part file.
 */
#include "net/part_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdio.h>

#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::net {
namespace {
constexpr std::string_view kLogTarget = "corvane::net::part_file";
}

util::Result<PartFile> PartFile::create(const std::filesystem::path& final_path) {
  std::string name = util::unique_temp_name(final_path.filename().string());
  // Swaps the ending, so a unique name "x.tmp" becomes "x.part".
  if (name.ends_with(".tmp")) name.resize(name.size() - 4);
  name += ".part";
  // The same folder as the final file, because a rename cannot cross file systems.
  std::filesystem::path part = final_path.parent_path() / name;
  // O_EXCL makes an existing name an error instead of opening another holder's file.
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return util::fail(util::os_error_text(errno));
  return PartFile(std::move(part), final_path, fd);
}

PartFile::PartFile(PartFile&& other) noexcept
    : part_(std::move(other.part_)),
      final_(std::move(other.final_)),
      fd_(other.fd_),
      written_(other.written_),
      done_(other.done_) {
  // Without these two resets the moved-from object's destructor would close the descriptor and
  // delete the file now held here.
  other.fd_ = -1;
  other.done_ = true;
}

PartFile::~PartFile() { discard(); }

util::Status PartFile::write(std::string_view data) {
  if (auto written = util::write_all(fd_, data); !written) return written;
  // Counts only after the whole piece was written, so a failed write leaves the count unchanged.
  written_ += data.size();
  return util::ok();
}

util::Status PartFile::flush_and_close() {
  if (fd_ < 0) return util::ok();
  const bool synced = ::fsync(fd_) == 0;
  // Saved at once, since close may overwrite errno.
  const int sync_error = errno;
  const bool closed = ::close(fd_) == 0;
  const int close_error = errno;
  // Cleared even when close failed: Linux has released the number by then, and a second close
  // could hit another thread's file.
  fd_ = -1;
  if (!synced) return util::fail(util::os_error_text(sync_error));
  if (!closed) return util::fail(util::os_error_text(close_error));
  return util::ok();
}

util::Status move_into_place(const std::filesystem::path& part, const std::filesystem::path& final_path,
                             bool replace) {
  const int moved = replace ? ::rename(part.c_str(), final_path.c_str())
                            : ::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE);
  if (moved != 0) return util::fail(util::os_error_text(errno));
  util::sync_parent_directory(final_path.parent_path());
  return util::ok();
}

util::Status PartFile::commit(bool replace) {
  // The flush comes before the rename, so the final name never points at contents that have not
  // reached storage.
  if (auto flushed = flush_and_close(); !flushed) return flushed;
  if (auto moved = move_into_place(part_, final_, replace); !moved) return moved;
  done_ = true;
  return util::ok();
}

void PartFile::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (done_) return;
  // Set before the removal, so a failed unlink is logged once and not tried again by the
  // destructor. A file that is already gone counts as removed.
  done_ = true;
  if (::unlink(part_.c_str()) != 0 && errno != ENOENT) {
    CZ_WARN("Failed to clean up partial download file: {}", util::os_error_text(errno));
  } else {
    CZ_DEBUG("Removed partial download file {}", util::redact_path(part_));
  }
}

}  // namespace corvane::net
