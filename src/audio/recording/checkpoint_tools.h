// Small blocking tools for the checkpointed audio of a meeting folder, shared by the saver's finalize, the
// recovery and sweep of interrupted recordings and the render from raw tracks:
//
// - an MP4 duration reader that walks the file's boxes itself ("moov", then its "mvhd"; the fragments' sample
//   tables of a fragmented file), reading box headers and small headers only, so it works with the movie header
//   in front or at the end, and that gives no length for a file cut short (its boxes do not fill it); and the
//   same reader for a found file, which plays up to its last whole box;
// - recognition, counting and total duration of the checkpoint files (audio_chunk_<n>.mp4) of a folder;
// - publishing a merged file over its final name only once it is readable and on stable storage, moving an
//   unreadable previous file aside (never deleting it);
// - the removal of a checkpoint folder that deletes only regular files whose real location lies inside the meeting
//   folder, never follows a link and never removes a nested folder.
//
// The tools hold no state and take no locks; every one does blocking file I/O, so callers on the task runtime run
// the slow ones on blocking workers. Error texts show paths as plain text: callers redact them when they log.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "util/result.h"
#include "util/time_format.h"

namespace corvane::audio::recording {

struct Mp4Box {
  std::uint64_t payload_start = 0;
  std::uint64_t box_end = 0;
};

// Searches the sibling boxes in the byte range [start, end) of the open file `fd` for one of type `box_type`
// (four bytes). None for a missing box, a malformed or out-of-range size, or any read failure.
std::optional<Mp4Box> find_mp4_box(int fd, std::uint64_t start, std::uint64_t end, std::string_view box_type);

// Seconds of the movie header's duration ÷ timescale, or for a fragmented file (movie fragments after the movie
// header) as far as its longest track's fragments reach; none for anything unreadable, and for a file whose
// top-level boxes do not lie end to end over all of it: the mark of a write the disk cut short, whose header may
// still name the whole length. The length of what the program writes.
std::optional<double> mp4_duration_secs(const std::filesystem::path& file);

// The length a found file plays to: as `mp4_duration_secs`, but bytes after its last whole box (zero padding, a
// stray tail) do not count against it, and a fragmented file counts its whole fragments. A plain file whose media
// data runs past its end is still cut (none). For a whole-meeting file the program did not just write itself.
std::optional<double> mp4_playable_secs(const std::filesystem::path& file);

// "audio_chunk_" + a decimal fitting u32 (optional leading "+") + ".mp4", case-sensitive.
bool is_checkpoint_chunk(std::string_view name);
// Entries of `folder` named as checkpoints (files and folders alike); 0 for an unreadable folder.
std::uint32_t checkpoint_chunk_count(const std::filesystem::path& folder);
// Total seconds of the folder's checkpoint files: none when the folder is unreadable or any checkpoint has no
// readable duration; 0.0 for a folder without checkpoints.
std::optional<double> checkpoint_dir_secs(const std::filesystem::path& folder);

// "<file name>.unreadable-<UTC %Y%m%dT%H%M%S.mmmZ>", the name an unreadable final file is moved aside to.
std::string moved_aside_name(std::string_view file_name, util::TimePoint now);

// Moves a freshly merged `partial` to `target`: checks it has a readable MP4 header, syncs it, moves an unreadable
// or fragmented existing target aside (one as the program writes it is replaced), renames, and syncs the folder. Errors:
// "the merged file <partial> has no readable MP4 header", "syncing <partial> failed: <e>",
// "moving the unreadable <target> aside failed: <e>", "publishing <target> failed: <e>",
// "syncing the folder of <target> failed: <e>". `partial` stays in place on every failure before the rename.
util::Status publish_merged_audio(const std::filesystem::path& partial, const std::filesystem::path& target);

struct CleanupCounts {
  std::uint64_t removed = 0;  // files deleted
  std::uint64_t failed = 0;   // entries left in place, plus 1 when the folder itself could not be removed
  bool operator==(const CleanupCounts&) const = default;
};

// Deletes the regular files of `folder` whose canonical path lies inside `root` (whole components), then the
// folder if empty. Links, folders, special files and files outside `root` are left and counted as failed. The
// error of listing `folder` is returned; then nothing is deleted.
std::expected<CleanupCounts, std::error_code> remove_checkpoint_dir(const std::filesystem::path& root,
                                                                    const std::filesystem::path& folder);

// Unlinks `path` when it is a regular file (not a link) whose real location lies strictly inside `root`; whether
// it did. For the leftovers of killed writers, which are never meeting folders themselves.
bool unlink_regular_inside(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace corvane::audio::recording
