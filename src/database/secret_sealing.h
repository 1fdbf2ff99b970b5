// Sealing of secrets kept at rest (the provider API keys in the settings tables): AES-256-GCM with a random
// 96-bit nonce per value and the 128-bit tag checked on every open. A sealed value is text:
//   "czseal:v1:" + base64(nonce || ciphertext || tag)
// and the marker tells it apart from clear text written before sealing existed, which `unseal` hands back as is.
// The 256-bit key is created on first use and kept in a `CredentialStore` (never in the database, a
// configuration file or a log); the sealer caches it in memory once loaded.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "database/credential_store.h"
#include "util/result.h"

namespace corvane::database {

inline constexpr std::string_view SEALED_MARKER = "czseal:v1:";
// Name of the credential-store entry that holds the sealing key (base64 of 32 bytes).
inline constexpr std::string_view SEALING_KEY_NAME = "api-key-sealing-key";

class SecretSealer {
 public:
  explicit SecretSealer(std::shared_ptr<CredentialStore> store);

  static bool is_sealed(std::string_view stored);

  // The sealed form of `clear`; creates the key in the store when it holds none yet.
  util::Result<std::string> seal(std::string_view clear);
  // The clear text of a stored value: a value without the marker comes back unchanged; a sealed one is opened.
  // Fails (never creating a key) when the key is missing, the store cannot be read, or the value does not open
  // under the key (damaged, or sealed under another key).
  util::Result<std::string> unseal(std::string_view stored);

  CredentialStore& store() { return *store_; }
  // Drops the cached key so the next use reads the store again.
  void forget_cached_key();

 private:
  util::Result<std::optional<std::string>> cached_key(bool create);

  std::shared_ptr<CredentialStore> store_;
  std::mutex mutex_;
  std::optional<std::string> key_;  // 32 raw bytes
};

// The process-wide sealer used by the settings repository: on first use it opens the platform credential store
// for the app-data folder (`open_platform_credential_store`). `install_default_sealer` replaces it (tests install
// one over a `MemoryCredentialStore`; passing null restores the lazy platform default).
SecretSealer& default_sealer();
void install_default_sealer(std::shared_ptr<SecretSealer> sealer);

}  // namespace corvane::database
