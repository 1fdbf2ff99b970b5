// The uploaded audio file of the import route, from the first byte to the hand-over to its import job:
//
// - `validated_extension`: the lower-cased extension of a client's file name when it is one of
//   SUPPORTED_UPLOAD_EXTENSIONS (error.h); the extension is what follows the last dot of the last path component,
//   so "notes" and ".wav" have none (refused with the whole name), "take." an empty one.
// - `stream_to_temp`: makes the imports folder (the folder itself 0700), creates "<uuid v4>.<ext>" in it new
//   (O_EXCL, O_NOFOLLOW, 0600; the client's name never reaches the file system) and writes the body into it
//   piece by piece, testing the byte limit before each piece is written. The file is held by an
//   `ImportTempGuard` from its creation, so every failure (an oversized or empty body, a write or flush
//   failure, a client that hangs up mid-body) leaves no file behind. The stored file is flushed to the disk.
// - `ImportTempGuard`: deletes the file it holds when dropped; `into_path` hands the file over for good.
//
// Errors: `UploadError` values (error.h). Concurrency: the writes are blocking calls made on the request's own
// task, one piece at a time; nothing is shared.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gateway/error.h"
#include "gateway/server/http_message.h"
#include "shell/runtime.h"

namespace corvane::gateway {

std::expected<std::string, UploadError> validated_extension(std::string_view file_name);

class ImportTempGuard {
 public:
  explicit ImportTempGuard(std::filesystem::path path) : path_(std::move(path)) {}
  ImportTempGuard(ImportTempGuard&& other) noexcept : path_(std::exchange(other.path_, std::nullopt)) {}
  ImportTempGuard& operator=(ImportTempGuard&&) = delete;
  ImportTempGuard(const ImportTempGuard&) = delete;
  ~ImportTempGuard();

  // The held path; a guard already defused stops the program ("ImportTempGuard path used after defuse").
  const std::filesystem::path& path() const;
  // Takes the path out; the file stays. A second call stops the program ("ImportTempGuard defused twice").
  std::filesystem::path into_path();

 private:
  std::optional<std::filesystem::path> path_;
};

struct StoredUpload {
  ImportTempGuard file;
  std::uint64_t bytes = 0;
};

shell::Task<std::expected<StoredUpload, UploadError>> stream_to_temp(RequestBody& body,
                                                                     const std::filesystem::path& folder,
                                                                     std::string_view file_name,
                                                                     std::uint64_t limit);

}  // namespace corvane::gateway
