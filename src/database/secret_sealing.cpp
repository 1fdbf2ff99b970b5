/*
 * Encrypts secrets into marked text and opens them again, with one key that is loaded from a
 * credential store and cached. Both `seal` and `unseal` get the key through `cached_key`, but only
 * `seal` lets it create one. The second half holds the process-wide sealer, which is built on
 * first use and falls back to a store that refuses every request when there is no app-data folder.
 * One mutex guards a sealer's cached key and another guards the process-wide pointer.
 */
#include "database/secret_sealing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "config/app_paths.h"
#include "util/base64.h"
#include "util/log.h"

namespace corvane::database {

using util::base64_decode;
using util::base64_encode;

namespace {

constexpr std::string_view kLogTarget = "corvane::database::secret_sealing";
constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t NONCE_BYTES = 12;
constexpr std::size_t TAG_BYTES = 16;

// Frees the context on every return path, including the early failures; OpenSSL accepts a null
// pointer here.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

SecretSealer::SecretSealer(std::shared_ptr<CredentialStore> store) : store_(std::move(store)) {}

bool SecretSealer::is_sealed(std::string_view stored) { return stored.starts_with(SEALED_MARKER); }

void SecretSealer::forget_cached_key() {
  std::lock_guard lock(mutex_);
  // The bytes are wiped first because `reset` alone releases the string without clearing it.
  if (key_) OPENSSL_cleanse(key_->data(), key_->size());
  key_.reset();
}

// Answers an empty optional when the store has no key and `create` is false, which callers must
// tell apart from a failed read. The lock is held through load and store, so two threads using one
// sealer cannot both create a key. The key is returned as a copy, so a later `forget_cached_key`
// does not disturb a caller still using it.
util::Result<std::optional<std::string>> SecretSealer::cached_key(bool create) {
  std::lock_guard lock(mutex_);
  if (key_) return key_;
  auto loaded = store_->load(SEALING_KEY_NAME);
  if (!loaded) return util::fail("Failed to read the sealing key: " + loaded.error());
  std::optional<std::string> encoded = std::move(*loaded);
  if (!encoded) {
    if (!create) return std::optional<std::string>{};
    std::string fresh(KEY_BYTES, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), static_cast<int>(fresh.size())) != 1) {
      return util::fail("Failed to create a sealing key");
    }
    // From here on the key is whatever the store answers, not `fresh`, so an entry that got there
    // first is the one used.
    auto stored = store_->store_if_absent(SEALING_KEY_NAME, base64_encode(fresh));
    OPENSSL_cleanse(fresh.data(), fresh.size());
    if (!stored) return util::fail("Failed to store the sealing key: " + stored.error());
    encoded = std::move(*stored);
    CZ_INFO("[CREDENTIALS] Created the API-key sealing key in the {} store", store_->kind());
  }
  auto raw = base64_decode(*encoded);
  // A damaged entry is an error even when `create` is true: replacing it would leave values sealed
  // under the old key unreadable.
  if (!raw || raw->size() != KEY_BYTES) return util::fail("The stored sealing key is damaged");
  key_ = std::move(*raw);
  return key_;
}

util::Result<std::string> SecretSealer::seal(std::string_view clear) {
  auto key = cached_key(true);
  if (!key) return std::unexpected(key.error());
  const std::string& k = **key;

  // Layout is nonce, ciphertext, tag, and GCM adds no padding. A 20-byte secret gives 12 + 20 + 16
  // = 48 bytes, which is 64 base64 characters, or 74 with the marker.
  std::string blob(NONCE_BYTES + clear.size() + TAG_BYTES, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  // A fresh nonce is needed for each call, because repeating one under the same key breaks GCM. It
  // also makes the same secret seal to different text each time.
  if (RAND_bytes(out, static_cast<int>(NONCE_BYTES)) != 1) return util::fail("Failed to seal a secret");
  CipherCtx c;
  int len = 0;
  // The order matters: the nonce length is set before the nonce is passed, and the tag can be read
  // only after the final step. The update with no output buffer feeds the marker in as
  // authenticated data, so the tag covers it although it is not encrypted.
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_BYTES), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, bytes(k), out) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, bytes(SEALED_MARKER), static_cast<int>(SEALED_MARKER.size())) != 1 ||
      EVP_EncryptUpdate(c.ctx, out + NONCE_BYTES, &len, bytes(clear), static_cast<int>(clear.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, out + NONCE_BYTES + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_BYTES),
                          out + NONCE_BYTES + clear.size()) != 1) {
    return util::fail("Failed to seal a secret");
  }
  std::string sealed(SEALED_MARKER);
  sealed += base64_encode(blob);
  return sealed;
}

util::Result<std::string> SecretSealer::unseal(std::string_view stored) {
  if (!is_sealed(stored)) return std::string(stored);
  auto blob = base64_decode(stored.substr(SEALED_MARKER.size()));
  // The minimum is 28 bytes, which is a sealed empty string. Anything shorter would make the
  // subtraction for `body` wrap around.
  if (!blob || blob->size() < NONCE_BYTES + TAG_BYTES) return util::fail("The sealed value is damaged");
  // No key is created here, since a new one could not open a value that is already sealed.
  auto key = cached_key(false);
  if (!key) return std::unexpected(key.error());
  if (!*key) return util::fail("The sealing key is missing from the credential store");
  const std::string& k = **key;

  const auto* in = bytes(*blob);
  const std::size_t body = blob->size() - NONCE_BYTES - TAG_BYTES;
  std::string clear(body, '\0');
  auto* out = reinterpret_cast<unsigned char*>(clear.data());
  CipherCtx c;
  int len = 0;
  // Copied because the OpenSSL control call takes a non-const pointer, while `in` is const.
  std::vector<unsigned char> tag(in + NONCE_BYTES + body, in + blob->size());
  bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_BYTES), nullptr) == 1 &&
            EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, bytes(k), in) == 1 &&
            EVP_DecryptUpdate(c.ctx, nullptr, &len, bytes(SEALED_MARKER), static_cast<int>(SEALED_MARKER.size())) ==
                1 &&
            EVP_DecryptUpdate(c.ctx, out, &len, in + NONCE_BYTES, static_cast<int>(body)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_BYTES), tag.data()) == 1;
  int final_len = 0;
  // The tag is checked only in this final call, after the decrypted bytes have been written to
  // `clear`. On failure they are unauthenticated, so they are wiped and not returned.
  if (!ok || EVP_DecryptFinal_ex(c.ctx, out + len, &final_len) != 1) {
    OPENSSL_cleanse(clear.data(), clear.size());
    return util::fail("The sealed value does not open under the stored key");
  }
  return clear;
}

// ---- process default ----------------------------------------------------------------------------------------

namespace {

// Fails each load with the stored reason, so sealing and opening sealed values report why there is
// no store. Values without the marker can still be read, as `unseal` returns them before it asks
// for a key.
class UnavailableCredentialStore final : public CredentialStore {
 public:
  explicit UnavailableCredentialStore(std::string reason) : reason_(std::move(reason)) {}
  util::Result<std::optional<std::string>> load(std::string_view) override { return util::fail(reason_); }
  util::Result<std::string> store_if_absent(std::string_view, std::string_view) override {
    return util::fail(reason_);
  }
  util::Status remove(std::string_view) override { return util::fail(reason_); }
  std::string_view kind() const override { return "unavailable"; }

 private:
  std::string reason_;
};

std::mutex g_default_mutex;
std::shared_ptr<SecretSealer> g_default;

}  // namespace

SecretSealer& default_sealer() {
  // Held while the store is opened, so concurrent first callers end up with the same sealer.
  std::lock_guard lock(g_default_mutex);
  if (!g_default) {
    auto dir = config::app_data_dir();
    std::shared_ptr<CredentialStore> store;
    if (dir) {
      store = open_platform_credential_store(*dir);
    } else {
      // Without an app-data folder there is no durable home for the key; a key kept only in memory would leave
      // every key saved now unreadable after a restart, so refuse to seal instead.
      CZ_WARN("[CREDENTIALS] No app-data folder for the API-key sealing key: {}", dir.error());
      store = std::make_shared<UnavailableCredentialStore>(dir.error());
    }
    // The fallback is kept as well: a missing folder is not looked up again until
    // `install_default_sealer` replaces the sealer.
    g_default = std::make_shared<SecretSealer>(std::move(store));
  }
  return *g_default;
}

void install_default_sealer(std::shared_ptr<SecretSealer> sealer) {
  std::lock_guard lock(g_default_mutex);
  g_default = std::move(sealer);
}

}  // namespace corvane::database
