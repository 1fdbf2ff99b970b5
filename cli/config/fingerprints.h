// The client's own store of pinned certificate fingerprints, `paired-fingerprints.json` in the application folder:
// for each local-network gateway URL the SHA-256 of its certificate (64 lower-case hexadecimal digits), which then
// replaces the chain and name checks of every https request to that URL (see tls_pin). Pairing writes it; every
// https request reads it.
//
// The file is {"servers": {url: fingerprint, …}}, two-space indented, keys sorted, no final line break. A missing
// file is an empty store; text that is not JSON, a top-level value that is not an object, a "servers" that is not
// an object of strings or occurs twice makes it corrupt, and a corrupt store is never overwritten. Writes replace
// the file through a unique temporary (a second client saving at the same time cannot mix the two); the last
// rename wins. Blocking; reads the process environment (see config.h).
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>

namespace corvane::cli::config {

struct FingerprintStore {
  std::map<std::string, std::string> servers;  // URL → fingerprint, byte order
};

std::filesystem::path fingerprint_store_path();

// Errors: "failed to read fingerprint store: {}", "paired-fingerprints store is corrupt; refusing to overwrite it: {}".
std::expected<FingerprintStore, std::string> load_fingerprint_store(const std::filesystem::path& path);

// Inserts or replaces the pin of `url` (unchanged) with `fingerprint` in lower case. Errors: the load's, or
// "failed to create config directory: {}", "failed to write temp fingerprint store: {}", "failed to finalize
// fingerprint store write: {}".
std::expected<void, std::string> save_fingerprint(const std::string& url, const std::string& fingerprint);

// The pin of the first entry (key order) whose key equals `url` or, followed by "/", starts it. A store that cannot
// be read writes "warning: {}" to `err` and gives nothing.
std::optional<std::string> resolve_fingerprint_for_url(const std::string& url, std::ostream& err);

}  // namespace corvane::cli::config
