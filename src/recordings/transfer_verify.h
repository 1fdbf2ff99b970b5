// The checks a staged or committed recordings copy must pass before a transfer trusts it.
//
// `verify_staging` checks presence, type, size, local allocation and count of every manifest file in the staging
// folder (no content is compared) and flushes each file and the folder to stable storage; `read_back` reads every
// file of a committed tree to its end, so a move switches the root only to a copy whose bytes can be read back.
// A file with a size above zero and no allocated blocks is a placeholder whose bytes are not held locally.
//
// Errors: the VerifyError below, its `message` the text shown to the user. Blocking file reads; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "recordings/transfer_manifest.h"

namespace corvane::recordings {

struct VerifyError {
  enum class Kind { Missing, NotAFile, SizeMismatch, CountMismatch, Placeholder, ShortRead, ReadBackFailed, CountWalk };
  Kind kind;
  std::string message;
};

// (file count, byte total) of the verified staging folder.
std::expected<std::pair<std::uint64_t, std::uint64_t>, VerifyError> verify_staging(const std::filesystem::path& staging,
                                                                                  const Manifest& manifest);

std::expected<void, VerifyError> read_back(const std::filesystem::path& folder,
                                           const std::vector<ManifestEntry>& entries);

// Flushes a folder's entries to stable storage; every error is ignored.
void fsync_dir_best_effort(const std::filesystem::path& folder);

}  // namespace corvane::recordings
