// Where the application keeps the one secret it cannot keep in its own files: the key that seals the provider
// API keys stored in the database. Three stores share one small interface:
//   - SecretServiceCredentialStore: the desktop's Secret Service (libsecret), the normal home of the key;
//   - FileCredentialStore: an owner-only (0600) file in the app-data folder, used when no Secret Service answers;
//   - MemoryCredentialStore: a map in memory, for tests.
// `open_platform_credential_store` picks the first that works and says so in the log. Secrets are texts (the
// caller encodes binary keys); no store ever logs a secret.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace corvane::database {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The secret stored under `name`, none when nothing is, or an error when the store cannot be read.
  virtual util::Result<std::optional<std::string>> load(std::string_view name) = 0;
  // Stores `secret` under `name` unless a secret is stored there already, and answers the secret that the name
  // holds afterwards (a secret stored first by another writer wins, so two writers agree on one key).
  virtual util::Result<std::string> store_if_absent(std::string_view name, std::string_view secret) = 0;
  // Forgets the secret under `name`; nothing stored is not an error.
  virtual util::Status remove(std::string_view name) = 0;
  // "secret-service", "file" or "memory", for log lines.
  virtual std::string_view kind() const = 0;
};

class MemoryCredentialStore final : public CredentialStore {
 public:
  util::Result<std::optional<std::string>> load(std::string_view name) override;
  util::Result<std::string> store_if_absent(std::string_view name, std::string_view secret) override;
  util::Status remove(std::string_view name) override;
  std::string_view kind() const override { return "memory"; }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> secrets_;
};

// One file per name inside `folder`: "<name>.key", created 0600 (the folder is created 0700 when missing).
class FileCredentialStore final : public CredentialStore {
 public:
  explicit FileCredentialStore(std::filesystem::path folder);
  util::Result<std::optional<std::string>> load(std::string_view name) override;
  util::Result<std::string> store_if_absent(std::string_view name, std::string_view secret) override;
  util::Status remove(std::string_view name) override;
  std::string_view kind() const override { return "file"; }

  std::filesystem::path file_for(std::string_view name) const;

 private:
  std::filesystem::path folder_;
  std::mutex mutex_;
};

// Items of the schema "com.corvane.zyle.Credential" with the attribute "name". Reads that find nothing there
// fall back to `fallback` when one is given (a key kept in a file while no Secret Service answered stays
// readable once one does).
class SecretServiceCredentialStore final : public CredentialStore {
 public:
  explicit SecretServiceCredentialStore(std::shared_ptr<CredentialStore> fallback = nullptr);
  util::Result<std::optional<std::string>> load(std::string_view name) override;
  util::Result<std::string> store_if_absent(std::string_view name, std::string_view secret) override;
  util::Status remove(std::string_view name) override;
  std::string_view kind() const override { return "secret-service"; }

  // Whether a Secret Service answers on the session bus now (a lookup that completes without error). Without a
  // session bus address this answers false at once, without starting anything.
  static util::Status probe();

 private:
  std::shared_ptr<CredentialStore> fallback_;
};

// The Secret Service when it answers, else the file store in `app_data_dir` with a warning in the log.
std::shared_ptr<CredentialStore> open_platform_credential_store(const std::filesystem::path& app_data_dir);

}  // namespace corvane::database
