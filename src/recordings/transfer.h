// The recordings transfer: a complete copy of the recordings root put into a folder the user picks, by a verified
// staging copy and one rename on the destination volume. The source is never renamed or moved.
//
//   move    the copy ("corvane-recordings") becomes the recordings root, then the old tree is removed
//   copy    a copy named "corvane-recordings" is added; nothing else changes
//   backup  a copy named "corvane-recordings-backup-<UTC stamp>" is added; nothing else changes
//
// The road: build_manifest (transfer_manifest.h) → case collisions, nesting and free-space checks → the staging
// folder ".corvane-recordings.staging" beside the target with its intent marker → stage_files (each file through
// an exclusively created ".corvane-transfer.tmp" and a rename; a file already staged with the source's bytes from
// an interrupted run is kept) → prune_staging_orphans → verify_staging (transfer_verify.h) → commit_staging
// (transfer_commit.h). A move then reads the committed tree back, makes the rows still absolute under the old root
// relative, switches the root preference, and removes the old tree through the delete guard; an old tree that
// cannot be removed (or that rows still point into) is kept and returned as the leftover (leftover.h).
//
// A missing source root (nothing recorded yet) is an empty tree. The staging folder is recorded in the store
// (leftover.h) before it is made; a step that fails after that removes it again and clears the record, and when
// the removal itself fails the error's text ends "(the staging folder <path> was left behind: <e>)" and the
// record stays, so the launch clean-up (cleanup.h) removes it; a kill leaves the record the same way.
// Staged folders are created owner-only (0700), staged files and the marker 0600, like the recordings root.
//
// Errors: TransferError, its `message` the text shown to the user. Everything here is blocking and runs on the
// calling thread (the command puts it on the blocking pool); the caller holds the destructive-operation flag.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"
#include "recordings/transfer_commit.h"
#include "recordings/transfer_manifest.h"
#include "recordings/transfer_verify.h"
#include "shell/shell.h"
#include "util/result.h"

namespace corvane::recordings {

enum class TransferMode { Move, Copy, Backup };
std::string_view transfer_mode_name(TransferMode mode);  // "Move", "Copy", "Backup"
// "move", "copy", "backup" exactly; else "unknown transfer mode: {text}".
util::Result<TransferMode> parse_transfer_mode(std::string_view text);

inline constexpr std::uint64_t SPACE_MARGIN_BYTES = 67'108'864;
inline constexpr std::string_view INTENT_WRITER = "recordings_transfer::stage_and_commit";

struct TransferError {
  enum class Kind {
    RecordingActive,
    SourceUnreadable,
    CaseCollision,
    Unresolvable,
    DestinationInsideSource,
    SourceInsideDestination,
    InsufficientSpace,
    DestinationExists,
    Io,
    Verify,
    Commit,
    PreferenceFlip,
  };
  Kind kind;
  std::string message;
  std::filesystem::path target;  // DestinationExists: the folder that would be overwritten
};

struct Committed {
  std::filesystem::path target;
  std::vector<ManifestEntry> entries;
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::filesystem::path> leftover;  // move only: the old tree that was kept
  std::uint64_t verified_files = 0;
  std::uint64_t verified_bytes = 0;
};

// Called with (bytes copied so far, total bytes) after each manifest file, in manifest order.
using ProgressCallback = std::function<void(std::uint64_t copied, std::uint64_t total)>;

// What a transfer asks of the machine, replaceable in tests.
struct TransferProbes {
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> available_space = available_space_at;
  DeviceProbe device = device_of;
  std::function<bool()> recording_blocks = default_recording_blocks;
  static bool default_recording_blocks();
};

struct TransferContext {
  shell::KvStores* stores = nullptr;        // the root change (move)
  const database::Pool* pool = nullptr;     // the rows of a move; none: no rows to follow
  ProgressCallback progress;
  TransferProbes probes;
};

// The target folder name of a mode ("corvane-recordings", or with "-backup-<stamp>").
std::string target_folder_name(TransferMode mode, std::string_view stamp);

std::expected<Committed, TransferError> transfer(TransferMode mode, const std::filesystem::path& source,
                                                 const std::filesystem::path& destination, bool overwrite,
                                                 std::string_view stamp, const TransferContext& context);

std::expected<Committed, TransferError> stage_and_commit(const std::filesystem::path& source,
                                                         const std::filesystem::path& destination,
                                                         std::string_view target_name,
                                                         const TransferContext& context);

// The steps of stage_and_commit; errors are the system's texts.
util::Status write_intent_marker(const std::filesystem::path& staging, const std::filesystem::path& target);
std::expected<void, TransferError> remove_intent_marker(const std::filesystem::path& folder);
util::Status stage_files(const std::filesystem::path& source, const std::filesystem::path& staging,
                         const Manifest& manifest, const ProgressCallback& progress);
util::Status prune_staging_orphans(const std::filesystem::path& staging, const std::vector<ManifestEntry>& entries);

// Removes the old root of a move through the delete guard (whole-folder form: only a root named
// "corvane-recordings"); the root itself when it stays.
std::optional<std::filesystem::path> delete_source_tree(const std::filesystem::path& source);

// Throttles the staging progress events: the first call passes, later ones only 250 ms or more after the last
// that passed.
class ProgressThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ProgressThrottle(Clock clock = [] { return std::chrono::steady_clock::now(); });
  bool pass();

 private:
  Clock clock_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace corvane::recordings
