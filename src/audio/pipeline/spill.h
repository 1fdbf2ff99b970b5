// Spill files of batch jobs. An import or retranscription job that parks on a pause moves its decoded buffer to
// a file in the app-data folder's "jobs-spill" and reads it back when it resumes, so a long pause does not hold
// an hour of audio in memory. A DecodedSpill is in memory, spilled (on disk), or empty (only after a failed
// restore; every later use fails). Dropping a spilled one deletes its file; files an earlier run left behind are
// deleted by the start-up sweep.
//
// File format: the samples as little-endian IEEE 32-bit floats, nothing else (4 × sample_count bytes), named
// "decoded-<uuid v4>.bin", written through the durable write under "decoded-<uuid>.bin.tmp". The folder is 0700
// and the files 0600: they hold the audio of meetings.
//
// A DecodedSpill belongs to one job and is used by one task at a time; the DecodedAudio it hands out is shared
// and immutable. Errors are the texts below.
//
//   DecodedSpill buffer(std::move(decoded));
//   if (auto s = buffer.spill(*spill_dir(shell)); !s) ...;   // on pause
//   auto audio = buffer.arc();                                // on resume
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "audio/pipeline/decoded_audio.h"
#include "util/result.h"

namespace corvane::shell {
class Shell;
}

namespace corvane::audio::pipeline {

inline constexpr std::string_view SPILL_DIR_NAME = "jobs-spill";

// <app data>/jobs-spill, or "Failed to resolve app data dir: <e>".
util::Result<std::filesystem::path> spill_dir(shell::Shell& shell);

// Deletes every regular file in the spill folder (any name; sub-folders stay). Never fails: problems are logged.
// Also empties the decoder's <app data>/decode-tmp.
void sweep_orphaned_spills(shell::Shell& shell);
// The same on a given folder; answers the number of files deleted.
std::size_t sweep_spill_dir(const std::filesystem::path& dir);

class DecodedSpill {
 public:
  // In memory; takes the buffer over.
  explicit DecodedSpill(DecodedAudio audio);
  DecodedSpill(DecodedSpill&& other) noexcept;
  DecodedSpill& operator=(DecodedSpill&& other) noexcept;
  DecodedSpill(const DecodedSpill&) = delete;
  DecodedSpill& operator=(const DecodedSpill&) = delete;
  ~DecodedSpill();  // deletes the spill file of a spilled buffer

  // Moves the samples to a new spill file in `dir` (created 0700 with its parents) and drops this object's share
  // of them. Already spilled: success, nothing written. Errors: "Nothing to spill",
  // "Failed to create spill dir <dir>: <e>", "Failed to write spill file <path>: <e>".
  util::Status spill(const std::filesystem::path& dir);

  // The shared buffer, read back from disk (and the file deleted) when spilled. Errors:
  // "DecodedSpill in spilled state but spill path missing", "Failed to read spill file <path>: <e>" (the file
  // stays for the next sweep), "Spill file size mismatch: expected <n> bytes, got <m>" (the file is gone).
  // After an error the object is empty.
  util::Result<std::shared_ptr<const DecodedAudio>> arc();

  bool in_memory() const { return in_memory_ != nullptr; }
  const std::optional<std::filesystem::path>& spill_path() const { return spill_path_; }
  std::uint64_t sample_count() const { return sample_count_; }
  const DecodedAudioInfo& metadata() const { return metadata_; }

 private:
  void remove_file();

  std::optional<std::filesystem::path> spill_path_;
  std::shared_ptr<const DecodedAudio> in_memory_;
  DecodedAudioInfo metadata_;
  std::uint64_t sample_count_ = 0;
};

}  // namespace corvane::audio::pipeline
