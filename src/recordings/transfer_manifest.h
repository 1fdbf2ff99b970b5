// The manifest of a recordings tree: every regular file below a root, with its size, in a stable order; and the
// probes a transfer asks of the file system before it copies (case-folding collisions, free space, whether a
// target folder already holds something).
//
// The walk never follows a link: a link is skipped with a warning, sockets, pipes and devices silently, and the
// transfer's own marker and temporary files (transfer_names.h) are never listed. Entries are sorted by relative
// path component by component. Errors are the system's texts ("<description> (os error <n>)"). Blocking file
// system calls; no state, any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "util/result.h"

namespace corvane::recordings {

struct ManifestEntry {
  std::filesystem::path relative;  // below the root, as stripped of the root's prefix
  std::uint64_t size = 0;          // bytes, at walk time
  bool operator==(const ManifestEntry&) const = default;
};

struct Manifest {
  std::vector<ManifestEntry> entries;
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;  // saturating sum
};


// True for the names a transfer writes itself and never copies: the intent marker and the temporary suffix.
bool is_transfer_artifact_name(std::string_view name);

util::Result<Manifest> build_manifest(const std::filesystem::path& root);

// The first pair of entries (earlier first, manifest order) whose relative paths are equal after full Unicode
// lower-casing; none otherwise.
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> check_case_collisions(const Manifest& manifest);

// The bytes available to the user on the volume holding the canonical form of `path`; none when it cannot be
// canonicalised or asked.
std::optional<std::uint64_t> available_space_at(const std::filesystem::path& path);

// Whether the folder lists an entry; a path that cannot be listed counts as non-empty, except one that does not
// exist.
bool dir_exists_nonempty(const std::filesystem::path& path);

}  // namespace corvane::recordings
