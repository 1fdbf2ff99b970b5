/*
 * Moves a request body into a freshly named file and ties that file's life to a guard object.
 * stream_to_temp checks the name, makes the folder, opens the file and copies pieces until the
 * body ends. The guard inside StoredUpload then travels to the caller, who either takes the path
 * out or lets the file be deleted.
 */
#include "gateway/upload/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "gateway/server/owned_fd.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/uuid.h"

namespace corvane::gateway {
namespace {

constexpr std::string_view kLogTarget = "app_lib::gateway::upload";

UploadError write_failed(std::string text) { return UploadWriteFailed{std::move(text)}; }

// Must run straight after the failed call, before another one can overwrite errno.
std::string errno_text() { return util::os_error_text(errno); }

// The folder and any missing parents; the folder itself, when made here, only for its owner.
std::expected<void, UploadError> make_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // Missing parents get the default permissions. A bare folder name has no parent, and `ec` then
  // stays clear.
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return std::unexpected(write_failed(ec.message()));
  // A folder that already exists is accepted with the permissions it has; 0700 applies only to one
  // made by this call.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(write_failed(errno_text()));
  return {};
}

}  // namespace

std::expected<std::string, UploadError> validated_extension(std::string_view file_name) {
  // Only '/' separates components. "a.b/Talk.WAV" gives "Talk.WAV", whose extension becomes "wav"
  // before it is looked up.
  const auto slash = file_name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    return std::unexpected(UploadUnsupportedExtension{std::string(file_name)});
  }
  std::string extension(last.substr(dot + 1));
  // Lowers ASCII letters only, so the result does not depend on the locale.
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view accepted : SUPPORTED_UPLOAD_EXTENSIONS) {
    if (extension == accepted) return extension;
  }
  // This refusal carries the lower-cased extension, not the whole name as above.
  return std::unexpected(UploadUnsupportedExtension{std::move(extension)});
}

ImportTempGuard::~ImportTempGuard() {
  if (!path_) return;
  // The error_code overload keeps the destructor from throwing; a file that is already gone is no
  // error either.
  std::error_code ignored;
  std::filesystem::remove(*path_, ignored);
}

const std::filesystem::path& ImportTempGuard::path() const {
  if (!path_) throw std::logic_error("ImportTempGuard path used after defuse");
  return *path_;
}

std::filesystem::path ImportTempGuard::into_path() {
  if (!path_) throw std::logic_error("ImportTempGuard defused twice");
  // The exchange leaves path_ empty, which is what makes the destructor do nothing.
  return *std::exchange(path_, std::nullopt);
}

// Body, folder and file name are held by reference or view across suspensions, so the caller must
// keep them alive until the task ends.
shell::Task<std::expected<StoredUpload, UploadError>> stream_to_temp(RequestBody& body,
                                                                     const std::filesystem::path& folder,
                                                                     std::string_view file_name,
                                                                     std::uint64_t limit) {
  auto extension = validated_extension(file_name);
  if (!extension) co_return std::unexpected(std::move(extension.error()));
  if (auto made = make_folder(folder); !made) co_return std::unexpected(std::move(made.error()));
  const auto path = folder / (util::random_uuid_v4() + "." + *extension);
  OwnedFd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  // Returns before a guard exists, so a name that could not be created anew is never deleted.
  if (file.fd < 0) co_return std::unexpected(write_failed(errno_text()));
  // From here on every way out but success deletes the file.
  StoredUpload stored{ImportTempGuard(path), 0};
  for (;;) {
    auto piece = co_await body.read_some();
    if (!piece) {
      CZ_WARN("gateway: import upload ended before its body did: {}", piece.error());
      co_return std::unexpected(write_failed(std::move(piece.error())));
    }
    // An empty piece marks the end of the body.
    if (piece->empty()) break;
    stored.bytes += piece->size();
    // A body of exactly `limit` bytes passes. With a limit of 10 and pieces of 6 and 6, the second
    // makes 12 and is refused unwritten.
    if (stored.bytes > limit) co_return std::unexpected(UploadTooLarge{limit});
    if (auto written = util::write_all(file.fd, *piece); !written) co_return std::unexpected(write_failed(written.error()));
  }
  if (::fdatasync(file.fd) != 0) co_return std::unexpected(write_failed(errno_text()));
  if (stored.bytes == 0) co_return std::unexpected(UploadEmptyBody{});
  co_return std::move(stored);
}

}  // namespace corvane::gateway
