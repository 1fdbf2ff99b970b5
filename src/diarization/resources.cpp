/*
 * Keeps the installed diarization models in step with the set shipped with the application.
 * Start-up enters through ensure_bundled_diarization_models, which takes the process-wide lock,
 * finds and parses the shipped manifest and passes it on with its folder. The install step then
 * compares the target with that manifest and, on a difference, verifies and copies each listed
 * file before it writes the manifest. That order matters, since the installed manifest is what the
 * next start compares first.
 */
#include "diarization/resources.h"

#include <fmt/format.h>

#include <mutex>
#include <system_error>

#include "config/resource_paths.h"
#include "shell/shell.h"
#include "util/bounded_read.h"
#include "util/durable_write.h"
#include "util/hash.h"
#include "util/json_fields.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/poisonable_mutex.h"

namespace corvane::diarization {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "corvane::diarization::resources";

// Model files run to tens of megabytes; nothing shipped comes near this.
constexpr std::size_t MAX_MODEL_FILE_BYTES = std::size_t{2} << 30;

// The static is made on first use, which the language guarantees happens once even with several
// threads. The int inside carries no data; only the lock matters.
util::PoisonableMutex<int>& install_lock() {
  static util::PoisonableMutex<int> lock;
  return lock;
}

// Only a bare name may be joined to the model folder.
bool plain_file_name(const std::string& name) {
  // The whole name is compared with the dot names, so "a..b" passes while ".." and "a/b" do not. A
  // NUL is refused because system calls end a path there and would open a different name from the
  // one checked.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Fields are read in a fixed order, so an entry with several faults reports the first. The name's
// form is checked only after all three fields have been read.
util::Result<BundledDiarizationFile> file_from_json(const util::OrderedJson& value) {
  if (auto ok = util::require_object(value, "struct BundledDiarizationFile"); !ok) return std::unexpected(ok.error());
  auto name = util::field_string(value, "name");
  if (!name) return std::unexpected(name.error());
  auto size = util::field_u64(value, "size_bytes");
  if (!size) return std::unexpected(size.error());
  auto sha = util::field_string(value, "sha256");
  if (!sha) return std::unexpected(sha.error());
  if (!plain_file_name(*name)) return util::fail(fmt::format("file name '{}' is not a plain file name", *name));
  return BundledDiarizationFile{std::move(*name), *size, std::move(*sha)};
}

// The installed manifest, or none when there is none or it is unusable (that is warned about: it is repaired by
// installing again).
std::optional<BundledDiarizationManifest> installed_manifest(const fs::path& path) {
  auto text = util::read_bounded_regular_file(path);
  if (!text) {
    CZ_WARN("Failed to read installed diarization manifest {}: {}; reinstalling the bundled models",
            util::redact_path(path), text.error());
    return std::nullopt;
  }
  // A missing manifest is the normal state before the first install, so it gives none without a
  // warning.
  if (!*text) return std::nullopt;
  auto manifest = parse_manifest(**text);
  if (!manifest) {
    CZ_WARN("Installed diarization manifest is invalid JSON ({}); reinstalling the bundled models",
            manifest.error());
    return std::nullopt;
  }
  return std::move(*manifest);
}

// Goes from cheap to costly: the manifests first, then presence and size of each file. False asks
// for an install, while an error means the state could not be determined and ends the call.
util::Result<bool> install_is_current(const fs::path& target, const BundledDiarizationManifest& shipped) {
  auto installed = installed_manifest(target / DIARIZATION_MANIFEST_FILE);
  // The comparison covers version, file order and every entry, so a new version number alone
  // causes a reinstall even when the files are the same.
  if (!installed || *installed != shipped) return false;
  for (const auto& file : shipped.files) {
    const fs::path path = target / file.name;
    std::error_code ec;
    if (!fs::exists(path, ec)) {
      // For a file that is simply missing, exists clears the code and returns false. A code still
      // set here means the lookup itself failed.
      if (ec) return util::fail(fmt::format("Failed to read installed diarization file metadata {}: {}", path.string(),
                                            ec.message()));
      return false;
    }
    const auto size = fs::file_size(path, ec);
    if (ec) {
      return util::fail(
          fmt::format("Failed to read installed diarization file metadata {}: {}", path.string(), ec.message()));
    }
    if (size != file.size_bytes) return false;
  }
  return true;
}

// Expects the caller to hold the install lock. The folder in which the shipped manifest was found
// is also the source of the model files.
util::Status install_locked(const fs::path& app_data_dir, const std::optional<fs::path>& resource_folder) {
  auto manifest_path = resolve_bundled_resource_path(resource_folder);
  if (!manifest_path) return std::unexpected(manifest_path.error());
  auto text = util::read_bounded_regular_file(*manifest_path);
  // Both a failed read and an absent file end here; the message tells them apart by its cause.
  if (!text || !*text) {
    return util::fail(fmt::format("Failed to read bundled diarization manifest {}: {}", manifest_path->string(),
                                  text ? std::string("not found") : text.error()));
  }
  auto manifest = parse_manifest(**text);
  if (!manifest) return util::fail("Bundled diarization manifest is invalid JSON: " + manifest.error());
  const fs::path source = manifest_path->parent_path();
  if (source.empty()) return util::fail("Failed to resolve bundled diarization resource directory");
  return install_models_from_source(source, app_data_dir / INSTALLED_MODELS_FOLDER, *manifest);
}

}  // namespace

// This is the text stored as the installed manifest. parse_manifest must read it back to an equal
// value; a field left out here would make the install look outdated at each start.
util::OrderedJson to_json(const BundledDiarizationManifest& manifest) {
  util::OrderedJson files = util::OrderedJson::array();
  for (const auto& f : manifest.files) {
    util::OrderedJson file = util::OrderedJson::object();
    file["name"] = f.name;
    file["size_bytes"] = f.size_bytes;
    file["sha256"] = f.sha256;
    files.push_back(std::move(file));
  }
  util::OrderedJson out = util::OrderedJson::object();
  out["version"] = manifest.version;
  out["files"] = std::move(files);
  return out;
}

// The first bad entry refuses the whole manifest, so callers never get a partial file list. An
// empty "files" array is accepted and gives a manifest without files.
util::Result<BundledDiarizationManifest> parse_manifest(std::string_view text) {
  auto json = util::parse_strict(text);
  if (!json) return std::unexpected(json.error());
  if (auto ok = util::require_object(*json, "struct BundledDiarizationManifest"); !ok) {
    return std::unexpected(ok.error());
  }
  auto version = util::field_u32(*json, "version");
  if (!version) return std::unexpected(version.error());
  auto files = util::require_field(*json, "files");
  if (!files) return std::unexpected(files.error());
  if (!(*files)->is_array()) return util::fail(util::invalid_type(**files, "a sequence"));
  BundledDiarizationManifest manifest;
  manifest.version = *version;
  for (const auto& entry : **files) {
    auto file = file_from_json(entry);
    if (!file) return std::unexpected(file.error());
    manifest.files.push_back(std::move(*file));
  }
  return manifest;
}

util::Result<fs::path> resolve_bundled_resource_path(const std::optional<fs::path>& resource_folder) {
  // An empty path counts as no folder; joined as it is, it would give a relative path that depends
  // on the working directory.
  if (!resource_folder || resource_folder->empty()) {
    return util::fail(fmt::format("Failed to resolve bundled diarization resource '{}'", DIARIZATION_MANIFEST_FILE));
  }
  const fs::path folder = *resource_folder / BUNDLED_MODELS_FOLDER;
  const fs::path manifest = folder / DIARIZATION_MANIFEST_FILE;
  std::error_code ec;
  if (!fs::is_regular_file(manifest, ec)) {
    return util::fail(fmt::format(
        "Bundled diarization resource '{}' was not found in {} (expected manifest.json and the six model files). "
        "Packaging may be missing resources.",
        DIARIZATION_MANIFEST_FILE, folder.string()));
  }
  return manifest;
}

// Takes no lock itself; the start-up path holds it around this call. File names are joined to both
// folders as given, so the manifest should come from parse_manifest, which refuses names with a
// folder part.
util::Status install_models_from_source(const fs::path& source, const fs::path& target,
                                        const BundledDiarizationManifest& manifest) {
  if (auto made = util::create_private_dirs(target); !made) {
    return util::fail(fmt::format("Failed to create diarization install directory {}: {}", target.string(),
                                  made.error()));
  }
  auto current = install_is_current(target, manifest);
  if (!current) return std::unexpected(current.error());
  if (*current) return util::ok();

  CZ_INFO("Refreshing bundled diarization resources in {}", util::redact_path(target));
  for (const auto& file : manifest.files) {
    const fs::path from = source / file.name;
    // Each file is held in memory whole, one at a time, and released before the next is read.
    auto bytes = util::read_bounded_regular_file(from, MAX_MODEL_FILE_BYTES);
    if (!bytes || !*bytes) {
      return util::fail(fmt::format("Failed to read bundled diarization resource {}: {}", from.string(),
                                    bytes ? std::string("not found") : bytes.error()));
    }
    const std::string& data = **bytes;
    // The size is compared before hashing because it is cheaper and names the fault better: a file
    // cut from 1000 to 900 bytes is reported with both numbers, not as a hash mismatch.
    if (data.size() != file.size_bytes) {
      return util::fail(fmt::format("Bundled diarization resource '{}' has size {}, expected {}", file.name,
                                    data.size(), file.size_bytes));
    }
    if (util::sha256_hex(data) != file.sha256) {
      return util::fail(fmt::format("Bundled diarization resource '{}' failed SHA-256 validation", file.name));
    }
    const fs::path to = target / file.name;
    // Writes the very bytes that were just checked, without reading the source again. For "a.bin"
    // the temporary name is ".a.bin.tmp".
    if (auto written = util::durable_atomic_write(to, "." + file.name + ".tmp", data); !written) {
      return util::fail(fmt::format("Failed to write diarization file {}: {}", to.string(), written.error()));
    }
  }
  // Reached only after every file has been written. When a missing or wrong-sized file caused the
  // refresh, the old manifest may already equal the shipped one; an unfinished repair is then
  // noticed by the per-file checks in install_is_current.
  const fs::path manifest_to = target / DIARIZATION_MANIFEST_FILE;
  if (auto written = util::durable_atomic_write(manifest_to, DIARIZATION_MANIFEST_TEMP, util::to_pretty(to_json(manifest)));
      !written) {
    return util::fail(fmt::format("Failed to write diarization file {}: {}", manifest_to.string(), written.error()));
  }
  return util::ok();
}

util::Status ensure_bundled_diarization_models(const fs::path& app_data_dir,
                                               const std::optional<fs::path>& resource_folder) {
  // The guard lives until the function returns, so the check and the copy both run under the lock.
  auto guard = install_lock().lock();
  if (guard.poisoned()) return util::fail("Diarization install lock was poisoned");
  return install_locked(app_data_dir, resource_folder);
}

util::Status ensure_bundled_diarization_models(shell::Shell& shell) {
  auto app_data = shell.app_data_dir();
  if (!app_data) return util::fail("Failed to resolve app data directory");
  std::optional<fs::path> resource_folder;
  // Unregistered resource paths are not an error here: the folder stays unset and
  // resolve_bundled_resource_path reports it.
  if (auto paths = config::resource_paths()) resource_folder = paths->resource_folder;
  return ensure_bundled_diarization_models(*app_data, resource_folder);
}

}  // namespace corvane::diarization
