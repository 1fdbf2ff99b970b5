// A checkpoint written without the encoder. When the exit cannot wait for ffmpeg (a stop still saving when the
// exit's wait runs out, a capture that would not stop), what a channel's saver still buffers is written as it is:
// 16 kHz mono 32-bit float samples in a WAV file (a fixed 44-byte header, format 3) in the channel's checkpoint
// folder, named for the checkpoint it stands in for ("audio_chunk_<n>.wav" beside where "audio_chunk_<n>.mp4"
// would be), through "<name>.partial" and on stable storage before it counts as written.
//
// The next launch's rebuild encodes each into its checkpoint before it reads any checkpoint folder
// (`encode_raw_checkpoints`), so every reader of checkpoints (the joins, the weighing, the sweep) finds that
// audio as a checkpoint like any other. One whose checkpoint was written after all (the encode outran the exit's
// kill: the same samples) is redundant and removed; a raw file that cannot be read is left where it is.
//
// Blocking file work (and ffmpeg for the encode); no locks. Error texts show paths as plain text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "audio/ffmpeg/ffmpeg_run.h"
#include "util/result.h"

namespace corvane::audio::recording {

inline constexpr std::string_view RAW_CHECKPOINT_SUFFIX = ".wav";
inline constexpr std::size_t RAW_CHECKPOINT_HEADER_BYTES = 44;

// "audio_chunk_" + the index zero-padded to at least three digits + ".wav".
std::string raw_checkpoint_file_name(std::uint32_t index);

// Writes `samples` as the raw checkpoint `index` of `checkpoint_dir` (the folder must exist). Errors: the write's.
util::Status write_raw_checkpoint(const std::filesystem::path& checkpoint_dir, std::uint32_t index,
                                  std::span<const float> samples, std::uint32_t sample_rate);

struct RawCheckpointCounts {
  std::uint32_t encoded = 0;    // became their checkpoint
  std::uint32_t redundant = 0;  // their checkpoint was there already: removed
  std::uint32_t failed = 0;     // left in place (unreadable, or the encode failed)
  bool operator==(const RawCheckpointCounts&) const = default;
};

// Encodes every raw checkpoint in the checkpoint folders (".checkpoints…") of `meeting_folder` into
// "audio_chunk_<n>.mp4" (through "<name>.partial", published only when it covers the samples; an unreadable
// checkpoint of that name is moved aside), then removes the raw file. The encodes stop when `canceller` is
// cancelled (the exit); what is left stays for the next launch.
RawCheckpointCounts encode_raw_checkpoints(const std::filesystem::path& meeting_folder,
                                           const std::shared_ptr<const ffmpeg::RunCanceller>& canceller = nullptr);

}  // namespace corvane::audio::recording
