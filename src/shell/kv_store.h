// The key-value store files of the shell: each store is one JSON object (top-level keys sorted, values kept as
// given) in a file directly in the application-data folder, read when first opened and written durably (the
// durable atomic write, file 0600, folder created 0700) on every change and on save(). A change whose save fails
// is undone in memory. Reading checks what it opened: only a regular file of at most 16 MiB is read, opened
// without blocking. Used by every shell implementation.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "shell/shell.h"

namespace corvane::shell {

class FileKvStores : public KvStores {
 public:
  explicit FileKvStores(AppDataResolver app_data_dir);
  Result<std::shared_ptr<KvStore>> open(std::string_view file_name) override;
  Result<std::shared_ptr<KvStore>> open_replacing_malformed(std::string_view file_name) override;

 private:
  Result<std::shared_ptr<KvStore>> open_store(std::string_view file_name, bool replace_malformed);

  AppDataResolver app_data_dir_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<KvStore>, std::less<>> open_;
};

// Opens one store file at an explicit path (the file need not exist yet). Errors: "Failed to read store {path}:
// {os error}" (also "not a regular file" for a FIFO or device, "larger than 16777216 bytes"), "Failed to parse
// store {path}: {reader error}", "Store {path} is not a JSON object". With `replace_malformed`, a file of the last
// two kinds is kept as "<name>.bak" and the store opens empty; "Failed to keep malformed store as {name}.bak: {}"
// when the copy cannot be written.
Result<std::shared_ptr<KvStore>> open_file_store(const std::filesystem::path& path, bool replace_malformed = false);

// True for a bare file name: non-empty, no path separator, not "." or "..", no NUL.
bool is_bare_file_name(std::string_view name);

}  // namespace corvane::shell
