// The commit of a verified staging folder: one rename on the destination volume promotes it to the target folder.
// An existing target is parked aside first ("<name>.old-<pid>-<n>"), restored when the promotion fails and
// removed (without following links) once the new target is in place. The commit never copies: staging and target
// parent on different volumes are refused.
//
// Errors: the CommitError below, its `message` the text shown to the user. Blocking renames and metadata reads;
// the park sequence is process-wide and atomic, so parked names never repeat within one process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "util/result.h"

namespace corvane::recordings {

struct CommitError {
  enum class Kind { StagingMissing, CrossDevice, ParkFailed, PromoteFailed, Probe };
  Kind kind;
  std::string message;
};

// The volume identity of a folder (st_dev, following links), or the system's error text.
using DeviceProbe = std::function<util::Result<dev_t>(const std::filesystem::path&)>;
util::Result<dev_t> device_of(const std::filesystem::path& path);

extern std::atomic<std::uint64_t> ASIDE_SEQ;

std::expected<void, CommitError> commit_staging(const std::filesystem::path& staging,
                                                const std::filesystem::path& target,
                                                const DeviceProbe& device = device_of);

}  // namespace corvane::recordings
