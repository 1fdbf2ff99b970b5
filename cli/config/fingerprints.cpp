/*
 * Keeps certificate pins per gateway URL in a JSON file and looks them up for requests. Saving is
 * a read, change and replace of the whole file: load_fingerprint_store must succeed first, so
 * other pins survive and a damaged file is left as it was. Lookup loads the file anew on each
 * call, so a pin saved earlier is seen without any cache to refresh.
 */
#include "config/fingerprints.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "support/files.h"

namespace corvane::cli::config {
namespace {

using nlohmann::json;

std::string corrupt(const std::string& why) {
  return "paired-fingerprints store is corrupt; refusing to overwrite it: " + why;
}

// The store's JSON, refusing a second "servers" at the top level (a plain parse would keep the last one and drop
// the pins of the first).
std::expected<json, std::string> parse_store(const std::string& text) {
  int servers_keys = 0;
  json parsed;
  try {
    parsed = json::parse(text, [&](int depth, json::parse_event_t event, json& value) {
      // Depth 1 is the level of the top object's own keys, so a gateway entry that happens to be
      // called "servers" inside the map is not counted. Returning true keeps every parsed value;
      // the callback only counts.
      if (depth == 1 && event == json::parse_event_t::key && value == "servers") ++servers_keys;
      return true;
    });
  } catch (const json::exception& e) {
    return std::unexpected(corrupt(e.what()));
  }
  if (servers_keys > 1) return std::unexpected(corrupt("duplicate field `servers`"));
  return parsed;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

std::filesystem::path fingerprint_store_path() { return app_folder() / "paired-fingerprints.json"; }

std::expected<FingerprintStore, std::string> load_fingerprint_store(const std::filesystem::path& path) {
  auto text = support::read_whole_file(path);
  if (!text) {
    std::error_code ignored;
    // symlink_status does not follow links, so a link whose target is gone still exists here and
    // is reported as a read failure instead of passing for an empty store.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ignored))) return FingerprintStore{};
    return std::unexpected("failed to read fingerprint store: " + text.error());
  }
  auto parsed = parse_store(*text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected(corrupt("expected an object at the top level"));
  FingerprintStore store;
  const auto servers = parsed->find("servers");
  // An object without "servers" is valid and holds no pins, whereas an empty file has already
  // failed as JSON above.
  if (servers == parsed->end()) return store;
  if (!servers->is_object()) return std::unexpected(corrupt("\"servers\" is not an object"));
  for (const auto& [url, fingerprint] : servers->items()) {
    if (!fingerprint.is_string()) return std::unexpected(corrupt("the fingerprint of " + url + " is not a string"));
    store.servers[url] = fingerprint.get<std::string>();
  }
  return store;
}

std::expected<void, std::string> save_fingerprint(const std::string& url, const std::string& fingerprint) {
  const auto path = fingerprint_store_path();
  const auto folder = path.parent_path();
  std::error_code error;
  // The error from this test is not looked at: whatever the reason for a false answer,
  // create_directories tries next and sets the code afresh.
  if (!std::filesystem::is_directory(folder, error)) {
    // The application folder holds credentials: a folder made here is the owner's alone.
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected("failed to create config directory: " + error.message());
    ::chmod(folder.c_str(), 0700);
  }
  auto store = load_fingerprint_store(path);
  if (!store) return std::unexpected(store.error());
  // Only the fingerprint is lowered. The URL is stored as given, and the lookup compares it byte
  // by byte, so a different spelling of the same address makes a separate entry.
  store->servers[url] = lower(fingerprint);

  std::string bytes;
  try {
    json servers = json::object();
    for (const auto& [key, value] : store->servers) servers[key] = value;
    // dump throws when a string is not valid UTF-8, which a URL or fingerprint from the caller may
    // be; the catch turns that into an error before the file is touched.
    bytes = json{{"servers", servers}}.dump(2);
  } catch (const json::exception& e) {
    return std::unexpected(std::string("failed to serialize fingerprint store: ") + e.what());
  }
  auto written = support::replace_file_durably(path, bytes);
  if (!written) {
    // The stage tells whether the replacement failed at the final rename or while the temporary
    // file was being written.
    const bool renaming = written.error().stage == support::ReplaceError::Stage::Rename;
    return std::unexpected(std::string(renaming ? "failed to finalize fingerprint store write: "
                                                : "failed to write temp fingerprint store: ") +
                           written.error().description);
  }
  return {};
}

std::optional<std::string> resolve_fingerprint_for_url(const std::string& url, std::ostream& err) {
  auto store = load_fingerprint_store(fingerprint_store_path());
  if (!store) {
    // The caller gets the same empty answer as for a URL without a pin; only this warning tells
    // the two apart.
    err << "warning: " << store.error() << "\n";
    return std::nullopt;
  }
  for (const auto& [key, fingerprint] : store->servers) {
    if (url == key || url.starts_with(key + "/")) return fingerprint;
  }
  return std::nullopt;
}

}  // namespace corvane::cli::config
