/*
 * Keeps small named secrets in one of three places: process memory, one file per name, or the
 * desktop's Secret Service through libsecret. The stores share one contract: load tells "none"
 * apart from an error, and store_if_absent hands back the secret that is in force, which may
 * differ from the one offered, so callers must go on with the returned value. The Secret Service
 * store consults a fallback store when it finds nothing. The function at the end probes the
 * service once and picks the store, with the file store as fallback or on its own.
 */
#include "database/credential_store.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "util/durable_write.h"
#include "util/log.h"

namespace corvane::database {

namespace {

constexpr std::string_view kLogTarget = "corvane::database::credential_store";

// Names become file names and attribute values; keep them to a plain alphabet so no name can steer a path.
bool valid_name(std::string_view name) {
  // The leading dot is refused apart from the alphabet check because dots are allowed further in:
  // "a.b" passes, while "..", ".a" and "a/b" do not. The length limit is 64 bytes.
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

util::Status check_name(std::string_view name) {
  if (!valid_name(name)) return util::fail("Invalid credential name");
  return util::ok();
}

}  // namespace

// ---- memory -------------------------------------------------------------------------------------------------

util::Result<std::optional<std::string>> MemoryCredentialStore::load(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto it = secrets_.find(name);
  if (it == secrets_.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

util::Result<std::string> MemoryCredentialStore::store_if_absent(std::string_view name, std::string_view secret) {
  std::lock_guard lock(mutex_);
  // try_emplace leaves an existing entry untouched, so the second of two callers gets the first
  // one's secret back.
  auto [it, inserted] = secrets_.try_emplace(std::string(name), std::string(secret));
  return it->second;
}

util::Status MemoryCredentialStore::remove(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (auto it = secrets_.find(name); it != secrets_.end()) secrets_.erase(it);
  return util::ok();
}

// ---- file ---------------------------------------------------------------------------------------------------

FileCredentialStore::FileCredentialStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::filesystem::path FileCredentialStore::file_for(std::string_view name) const {
  return folder_ / (std::string(name) + ".key");
}

namespace {

// Gives three answers: an error, an empty optional when there is no file, or the bytes exactly as
// stored, with no trimming. An empty file is a present, empty secret.
util::Result<std::optional<std::string>> read_secret_file(const std::filesystem::path& path) {
  // O_NOFOLLOW makes a symbolic link at the final name an error rather than a way to another file;
  // it is not reported as absent either.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return util::fail("Failed to read credential file: " + util::os_error_text(errno));
  }
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the reason is saved first.
      int err = errno;
      ::close(fd);
      return util::fail("Failed to read credential file: " + util::os_error_text(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

}  // namespace

util::Result<std::optional<std::string>> FileCredentialStore::load(std::string_view name) {
  if (auto ok = check_name(name); !ok) return std::unexpected(ok.error());
  std::lock_guard lock(mutex_);
  return read_secret_file(file_for(name));
}

util::Result<std::string> FileCredentialStore::store_if_absent(std::string_view name, std::string_view secret) {
  if (auto ok = check_name(name); !ok) return std::unexpected(ok.error());
  std::lock_guard lock(mutex_);
  std::error_code ec;
  // The mode is narrowed just for a folder created here; one that already exists keeps its own
  // permissions.
  if (!std::filesystem::exists(folder_, ec)) {
    std::filesystem::create_directories(folder_, ec);
    if (ec) return util::fail("Failed to create credential folder: " + util::os_error_text(ec.value()));
    ::chmod(folder_.c_str(), 0700);
  }
  const auto target = file_for(name);
  // A read error ends the call here. Treating it as absence would go on to offer a new secret
  // while an old one may still exist.
  if (auto existing = read_secret_file(target); !existing) {
    return std::unexpected(existing.error());
  } else if (*existing) {
    return **existing;
  }
  // Write the whole secret durably under a private name, then link it into place: link refuses to replace, so
  // a key that another process stored meanwhile is kept and adopted instead of being overwritten.
  const auto staged = folder_ / util::unique_temp_name(std::string(name) + ".key.new");
  if (auto written = util::durable_atomic_write(staged, util::unique_temp_name(std::string(name) + ".key"), secret);
      !written) {
    return util::fail("Failed to write credential file: " + written.error());
  }
  int rc = ::link(staged.c_str(), target.c_str());
  // The unlink and sync that follow may change errno, so link's reason is taken at once. The
  // staged name goes in either case; after a successful link the target still names the same file.
  int err = errno;
  ::unlink(staged.c_str());
  util::sync_parent_directory(folder_);
  // EEXIST is no failure: another process was first, and its secret is read back below. The mutex
  // orders just the threads that share this store object, so link has to settle the race between
  // processes.
  if (rc != 0 && err != EEXIST) return util::fail("Failed to write credential file: " + util::os_error_text(err));
  if (rc == 0) return std::string(secret);
  auto existing = read_secret_file(target);
  if (!existing) return std::unexpected(existing.error());
  // The winner's file can be removed between the link and this read; an error is then better than
  // returning a secret that is not stored.
  if (!*existing) return util::fail("Credential file vanished while it was stored");
  return **existing;
}

util::Status FileCredentialStore::remove(std::string_view name) {
  if (auto ok = check_name(name); !ok) return ok;
  std::lock_guard lock(mutex_);
  // A missing file counts as removed, so the call can be repeated.
  if (::unlink(file_for(name).c_str()) != 0 && errno != ENOENT) {
    return util::fail("Failed to remove credential file: " + util::os_error_text(errno));
  }
  util::sync_parent_directory(folder_);
  return util::ok();
}

// ---- Secret Service -----------------------------------------------------------------------------------------

namespace {

const SecretSchema* credential_schema() {
  // With SECRET_SCHEMA_NONE the schema name takes part in the match, so changing it or the
  // attribute name would leave stored secrets unfound. The null entry ends the attribute list.
  static const SecretSchema schema = {
      "com.corvane.zyle.Credential",
      SECRET_SCHEMA_NONE,
      {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Takes ownership of the error: the message is copied before the error is freed, and the caller
// must not use the pointer again. A null error gives the generic text.
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown Secret Service error";
  if (error) g_error_free(error);
  return text;
}

bool session_bus_configured() {
  // A set but empty variable counts as unset. Without an address, a socket named "bus" in the
  // runtime directory is enough.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
  }
  return false;
}

util::Result<std::optional<std::string>> secret_lookup(std::string_view name) {
  GError* error = nullptr;
  // libsecret wants a terminated C string, which a string_view does not promise.
  const std::string attr(name);
  gchar* value = secret_password_lookup_sync(credential_schema(), nullptr, &error, "name", attr.c_str(), nullptr);
  // A null value alone is ambiguous: with an error set the lookup failed, without one there is no
  // such item.
  if (error) return util::fail(take_error(error));
  if (!value) return std::optional<std::string>{};
  std::string out(value);
  // The string belongs to libsecret and goes back through its own free function, which clears the
  // memory first.
  secret_password_free(value);
  return std::optional<std::string>(std::move(out));
}

}  // namespace

SecretServiceCredentialStore::SecretServiceCredentialStore(std::shared_ptr<CredentialStore> fallback)
    : fallback_(std::move(fallback)) {}

util::Status SecretServiceCredentialStore::probe() {
  if (!session_bus_configured()) return util::fail("no session bus");
  // What the lookup finds does not matter; finding nothing still proves that the service answers.
  auto looked = secret_lookup("probe");
  if (!looked) return std::unexpected(looked.error());
  return util::ok();
}

util::Result<std::optional<std::string>> SecretServiceCredentialStore::load(std::string_view name) {
  if (auto ok = check_name(name); !ok) return std::unexpected(ok.error());
  auto found = secret_lookup(name);
  // An error does not lead to the fallback: a failing service may still hold the secret, and
  // reporting "none" would let store_if_absent offer another.
  if (!found) return found;
  if (!*found && fallback_) return fallback_->load(name);
  return found;
}

util::Result<std::string> SecretServiceCredentialStore::store_if_absent(std::string_view name,
                                                                         std::string_view secret) {
  if (auto ok = check_name(name); !ok) return std::unexpected(ok.error());
  // This load includes the fallback, so a secret kept in a file earlier is returned as it is and
  // not copied to the service.
  auto existing = load(name);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return **existing;
  const std::string attr(name);
  // The secret travels as a C string, so it must be text without NUL bytes.
  const std::string value(secret);
  const std::string label = "Corvane Zyle " + attr;
  GError* error = nullptr;
  gboolean stored = secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                               value.c_str(), nullptr, &error, "name", attr.c_str(), nullptr);
  if (!stored || error) return util::fail("Failed to store credential: " + take_error(error));
  return value;
}

util::Status SecretServiceCredentialStore::remove(std::string_view name) {
  if (auto ok = check_name(name); !ok) return ok;
  const std::string attr(name);
  GError* error = nullptr;
  secret_password_clear_sync(credential_schema(), nullptr, &error, "name", attr.c_str(), nullptr);
  // The call's boolean is left unused because it is also false when nothing matched, which counts
  // as success here; the error pointer alone marks a failure.
  if (error) return util::fail("Failed to remove credential: " + take_error(error));
  // The fallback's copy must go as well, or the next load would find it there and the secret would
  // seem to return.
  if (fallback_) return fallback_->remove(name);
  return util::ok();
}

// ---- choice -------------------------------------------------------------------------------------------------

std::shared_ptr<CredentialStore> open_platform_credential_store(const std::filesystem::path& app_data_dir) {
  // Made before the probe because both outcomes need it: a key written while no service answered
  // is still found through the fallback once one does.
  auto file_store = std::make_shared<FileCredentialStore>(app_data_dir);
  if (auto answered = SecretServiceCredentialStore::probe(); answered) {
    CZ_INFO("[CREDENTIALS] Using the Secret Service for the API-key sealing key");
    return std::make_shared<SecretServiceCredentialStore>(file_store);
  } else {
    CZ_WARN(
        "[CREDENTIALS] No Secret Service answered ({}); the API-key sealing key is kept in an owner-only file in "
        "the app-data folder",
        answered.error());
  }
  return file_store;
}

}  // namespace corvane::database
