// The file a model download writes while it runs: a new owner-only (0600) file with a unique ".part" name beside
// the final file, so that a running, failed or killed download never leaves a half-written model under the name
// that discovery and loading read, and two downloads never write one file. `commit` flushes it to stable storage
// and renames it onto the final name (replacing an older file only then) and flushes the folder entry; a part
// file that was not committed is removed when its holder is destroyed (failures there are logged, not returned).
//
// Blocking file calls; one holder, one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace corvane::net {

// Renames a flushed `part` onto `final_path` and flushes the folder entry; the operating system's text on failure.
// With `replace` false an existing final file is kept and the move fails (EEXIST's text).
util::Status move_into_place(const std::filesystem::path& part, const std::filesystem::path& final_path,
                             bool replace);

class PartFile {
 public:
  // Errors: the operating-system text of the failed creation.
  static util::Result<PartFile> create(const std::filesystem::path& final_path);

  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&&) = delete;
  PartFile(const PartFile&) = delete;
  ~PartFile();

  const std::filesystem::path& path() const { return part_; }
  const std::filesystem::path& final_path() const { return final_; }
  std::uint64_t written() const { return written_; }

  // Writes every byte (repeating partial writes); the operating-system text on failure.
  util::Status write(std::string_view data);
  // Flushes the contents (fsync) and closes the file; the operating-system text on failure.
  util::Status flush_and_close();
  // Flushes the file and moves it into place (`move_into_place`).
  util::Status commit(bool replace = true);
  // Removes the file now (also done by the destructor when not committed).
  void discard();

 private:
  PartFile(std::filesystem::path part, std::filesystem::path final_path, int fd)
      : part_(std::move(part)), final_(std::move(final_path)), fd_(fd) {}
  std::filesystem::path part_;
  std::filesystem::path final_;
  int fd_ = -1;
  std::uint64_t written_ = 0;
  bool done_ = false;  // committed or discarded
};

}  // namespace corvane::net
