// The diarization models that ship with the application, and their install into the application-data folder
// where the engine reads them. The shipped set is the folder `resources/models/diarization` inside the
// application's resource folder (config::ResourcePaths::resource_folder): its `manifest.json` lists every model
// file with its size and SHA-256. The installed set is `models/diarization` under the application-data folder.
//
// ensure_bundled_diarization_models makes the installed set equal the shipped one, at every start-up:
//   - current (the installed manifest equals the shipped one field by field, and every listed file is there with
//     its listed size): nothing is written; file contents are not hashed on this path;
//   - otherwise every shipped file is read, checked against its size and SHA-256, and written with the durable
//     atomic write (temporary ".<name>.tmp"); the manifest is written last (".diarization-manifest.tmp"), so an
//     installed manifest marks a complete install. A process killed mid-copy leaves the old manifest (or none)
//     and the next call copies again. An installed manifest that cannot be read or is not a manifest counts as not
//     current: one warning, then the set is installed again.
// Errors, each ending the call with the installed manifest as it was (files already copied stay):
//   "Failed to resolve bundled diarization resource 'manifest.json'" (no resource folder registered),
//   "Bundled diarization resource 'manifest.json' was not found in <folder> (expected manifest.json and the six
//    model files). Packaging may be missing resources.",
//   "Failed to read bundled diarization manifest <path>: <cause>", "Bundled diarization manifest is invalid JSON:
//   <cause>", "Failed to create diarization install directory <folder>: <cause>", "Failed to read installed
//   diarization file metadata <path>: <cause>", "Failed to read bundled diarization resource <path>: <cause>",
//   "Bundled diarization resource '<name>' has size <actual>, expected <expected>", "Bundled diarization resource
//   '<name>' failed SHA-256 validation", "Failed to write diarization file <path>: <cause>",
//   "Diarization install lock was poisoned".
// A manifest that names anything but a plain file name (a folder part, "..") is invalid: it could steer the
// copy outside the model folder.
//
// Concurrency: one process-wide lock is held for the whole check and copy, so two callers never install at once.
// Blocking: a current install costs one manifest read and one size check per file; a stale one reads and hashes
// each file whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace corvane::shell {
class Shell;
}

namespace corvane::diarization {

inline constexpr std::string_view DIARIZATION_MANIFEST_FILE = "manifest.json";
inline constexpr std::string_view DIARIZATION_MANIFEST_TEMP = ".diarization-manifest.tmp";
// Below the application's resource folder.
inline constexpr std::string_view BUNDLED_MODELS_FOLDER = "resources/models/diarization";
// Below the application-data folder.
inline constexpr std::string_view INSTALLED_MODELS_FOLDER = "models/diarization";

struct BundledDiarizationFile {
  std::string name;  // a bare file name inside the model folder
  std::uint64_t size_bytes = 0;
  std::string sha256;  // lower-case hex

  bool operator==(const BundledDiarizationFile&) const = default;
};

struct BundledDiarizationManifest {
  std::uint32_t version = 0;
  std::vector<BundledDiarizationFile> files;  // in install order

  bool operator==(const BundledDiarizationManifest&) const = default;
};

// Keys in the order version, files; each file name, size_bytes, sha256.
util::OrderedJson to_json(const BundledDiarizationManifest& manifest);
// Strict JSON, every key required; errors name the first fault.
util::Result<BundledDiarizationManifest> parse_manifest(std::string_view text);

// The shipped manifest: <resource folder>/resources/models/diarization/manifest.json, which must exist.
util::Result<std::filesystem::path> resolve_bundled_resource_path(
    const std::optional<std::filesystem::path>& resource_folder);

// The whole start-up step, from the application-data folder and the resource folder.
util::Status ensure_bundled_diarization_models(const std::filesystem::path& app_data_dir,
                                               const std::optional<std::filesystem::path>& resource_folder);
// The same for the running application: the shell's application-data folder, the registered resource folder.
util::Status ensure_bundled_diarization_models(shell::Shell& shell);

// Installs `manifest`'s files from `source` into `target` unless `target` already holds them (see above).
util::Status install_models_from_source(const std::filesystem::path& source, const std::filesystem::path& target,
                                        const BundledDiarizationManifest& manifest);

}  // namespace corvane::diarization
