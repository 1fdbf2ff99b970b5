/*
 * Writes a channel's held samples as a float WAV file and later turns such files into the MP4
 * checkpoints they stand in for. The writer and the reader share one fixed header layout, and the
 * reader refuses whatever differs from it. Encoding lists the files of a meeting folder first,
 * then handles them one by one: read, compare with an existing checkpoint, encode to a partial
 * file, publish, and remove the raw file last. A failure before that removal leaves the raw file
 * for another run.
 */
#include "audio/recording/raw_checkpoint.h"

#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "audio/ffmpeg/encode.h"
#include "audio/ffmpeg/ffmpeg_locator.h"
#include "audio/recording/checkpoint_tools.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/meeting_folder_guard.h"

namespace corvane::audio::recording {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "corvane::audio::incremental_saver";
constexpr std::uint16_t FORMAT_FLOAT = 3;
constexpr std::uint16_t BITS = 32;

// WAV fields are little-endian, and writing byte by byte keeps that on any host: 16,000 is 0x3e80
// and is stored as 80 3e.
void put_u16(char* at, std::uint16_t v) {
  at[0] = static_cast<char>(v & 0xff);
  at[1] = static_cast<char>(v >> 8);
}
void put_u32(char* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
std::uint32_t get_u32(const char* at) {
  std::uint32_t v = 0;
  // The cast to unsigned char matters where char is signed: a byte such as 0x80 would otherwise be
  // sign-extended and overwrite the higher bits.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(at[i]);
  return v;
}
std::uint16_t get_u16(const char* at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(at[0]) | (static_cast<unsigned char>(at[1]) << 8));
}

// The size field counts what follows its own 8 bytes, hence 36 more than the data. One second at
// 16,000 Hz is 64,000 data bytes, so the fields read 64,036 for the size, 64,000 bytes per second
// and 4 bytes per sample.
std::array<char, RAW_CHECKPOINT_HEADER_BYTES> header(std::uint32_t sample_rate, std::uint32_t data_bytes) {
  std::array<char, RAW_CHECKPOINT_HEADER_BYTES> h{};
  std::memcpy(&h[0], "RIFF", 4);
  put_u32(&h[4], 36 + data_bytes);
  std::memcpy(&h[8], "WAVEfmt ", 8);
  put_u32(&h[16], 16);
  put_u16(&h[20], FORMAT_FLOAT);
  put_u16(&h[22], 1);
  put_u32(&h[24], sample_rate);
  put_u32(&h[28], sample_rate * (BITS / 8));
  put_u16(&h[32], BITS / 8);
  put_u16(&h[34], BITS);
  std::memcpy(&h[36], "data", 4);
  put_u32(&h[40], data_bytes);
  return h;
}

// The samples of a raw checkpoint this program wrote: its rate and its whole 4-byte samples (a cut file gives
// what it holds); none for any other file.
struct RawSamples {
  std::uint32_t sample_rate = 0;
  std::string bytes;
};
// Accepts just the layout `header` writes; a WAV file with other chunks, another format or more
// channels gives none. The byte rate and block size are not compared.
std::optional<RawSamples> read_raw(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() < RAW_CHECKPOINT_HEADER_BYTES) return std::nullopt;
  const char* h = text.data();
  if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVEfmt ", 8) != 0 || get_u32(h + 16) != 16 ||
      get_u16(h + 20) != FORMAT_FLOAT || get_u16(h + 22) != 1 || get_u16(h + 34) != BITS ||
      std::memcmp(h + 36, "data", 4) != 0) {
    return std::nullopt;
  }
  const std::uint32_t rate = get_u32(h + 24);
  if (rate == 0) return std::nullopt;
  // The smaller of the announced and the present length counts, cut to whole samples. If 64,000
  // bytes are announced but 50,002 follow the header, 50,000 bytes or 12,500 samples are returned.
  std::size_t data = std::min<std::size_t>(get_u32(h + 40), text.size() - RAW_CHECKPOINT_HEADER_BYTES);
  data -= data % 4;
  return RawSamples{rate, text.substr(RAW_CHECKPOINT_HEADER_BYTES, data)};
}

// The checkpoint name a raw checkpoint stands in for; none for any other name.
std::optional<std::string> checkpoint_name_of(std::string_view raw_name) {
  // "audio_chunk_007.wav" gives "audio_chunk_007.mp4". A leftover "audio_chunk_007.wav.partial"
  // fails the suffix test, so a half-written file is not encoded.
  if (!raw_name.ends_with(RAW_CHECKPOINT_SUFFIX)) return std::nullopt;
  std::string name(raw_name.substr(0, raw_name.size() - RAW_CHECKPOINT_SUFFIX.size()));
  name += ".mp4";
  if (!is_checkpoint_chunk(name)) return std::nullopt;
  return name;
}


enum class Outcome { Encoded, Redundant, Failed };

Outcome encode_one(const fs::path& root, const fs::path& raw, const fs::path& target,
                   const std::shared_ptr<const ffmpeg::RunCanceller>& canceller) {
  auto samples = read_raw(raw);
  if (!samples) {
    CZ_WARN("[RECOVER_AUDIO] the raw checkpoint {} cannot be read; it is kept", util::redact_path(raw));
    return Outcome::Failed;
  }
  // The rate cannot be zero here, since `read_raw` refuses it. 48,000 samples at 16,000 Hz give 3
  // s, which is compared with the duration of the existing checkpoint.
  const double secs = static_cast<double>(samples->bytes.size() / 4) / samples->sample_rate;
  const auto present = mp4_duration_secs(target);
  if (samples->bytes.empty() || (present && *present + ffmpeg::WRITTEN_SLACK_SECONDS >= secs)) {
    // Its checkpoint was written after all (the encode ended before the exit's kill), or it holds nothing.
    return unlink_regular_inside(root, raw) ? Outcome::Redundant : Outcome::Failed;
  }
  // The encode goes to a partial name so that a killed or failed ffmpeg leaves no short file under
  // the checkpoint's name.
  fs::path partial = target;
  partial += ".partial";
  auto encoded = ffmpeg::encode_single_audio(samples->bytes, samples->sample_rate, 1, partial,
                                             ffmpeg::ffmpeg_path(), {.canceller = canceller});
  if (encoded) encoded = publish_merged_audio(partial, target);
  if (!encoded) {
    std::error_code ec;
    fs::remove(partial, ec);  // our own encode, never a checkpoint
    CZ_WARN("[RECOVER_AUDIO] the raw checkpoint {} was not encoded ({}); it is kept", util::redact_path(raw),
            util::redact_paths_in_text(encoded.error()));
    return Outcome::Failed;
  }
  // The raw file goes last. If its removal fails, the item counts as failed although the
  // checkpoint is published; a later run then finds the checkpoint long enough and drops the raw
  // file as redundant.
  if (!unlink_regular_inside(root, raw)) return Outcome::Failed;
  CZ_INFO("[RECOVER_AUDIO] the raw checkpoint {} ({:.2f} s) became {}", raw.filename().string(), secs,
          target.filename().string());
  return Outcome::Encoded;
}

}  // namespace

std::string raw_checkpoint_file_name(std::uint32_t index) { return fmt::format("audio_chunk_{:03}.wav", index); }

util::Status write_raw_checkpoint(const fs::path& checkpoint_dir, std::uint32_t index, std::span<const float> samples,
                                  std::uint32_t sample_rate) {
  const std::size_t bytes = samples.size() * sizeof(float);
  // The header's sizes are 32 bits wide; this bound keeps both the data length and the 36 added to
  // it from wrapping.
  if (bytes > 0xffffffffu - RAW_CHECKPOINT_HEADER_BYTES) return util::fail(std::string("too many samples for one file"));
  const auto h = header(sample_rate, static_cast<std::uint32_t>(bytes));
  std::string data(h.begin(), h.end());
  data.append(ffmpeg::sample_bytes(samples));
  const std::string name = raw_checkpoint_file_name(index);
  return util::durable_atomic_write(checkpoint_dir / name, name + ".partial", data);
}

RawCheckpointCounts encode_raw_checkpoints(const fs::path& meeting_folder,
                                           const std::shared_ptr<const ffmpeg::RunCanceller>& canceller) {
  RawCheckpointCounts counts;
  std::error_code ec;
  const fs::path root = fs::canonical(meeting_folder, ec);
  if (ec) return counts;
  // The files are collected before any encode, because encoding creates and removes entries in the
  // very folders being listed.
  std::vector<std::pair<fs::path, fs::path>> found;  // raw file, its checkpoint
  for (fs::directory_iterator dirs(root, ec), end; !ec && dirs != end; dirs.increment(ec)) {
    std::error_code st_ec;
    // The status is that of the entry itself, so a symbolic link to a folder is skipped and not
    // followed.
    if (!fs::is_directory(dirs->symlink_status(st_ec)) || st_ec) continue;
    if (!dirs->path().filename().string().starts_with(".checkpoints")) continue;
    std::error_code list_ec;
    for (fs::directory_iterator it(dirs->path(), list_ec); !list_ec && it != end; it.increment(list_ec)) {
      if (auto checkpoint = checkpoint_name_of(it->path().filename().string())) {
        found.emplace_back(it->path(), dirs->path() / *checkpoint);
      }
    }
  }
  for (const auto& [raw, target] : found) {
    // Looked at between files; during an encode the same canceller is in ffmpeg's hands.
    if (canceller && canceller->cancelled()) break;
    switch (encode_one(root, raw, target, canceller)) {
      case Outcome::Encoded: ++counts.encoded; break;
      case Outcome::Redundant: ++counts.redundant; break;
      case Outcome::Failed: ++counts.failed; break;
    }
  }
  return counts;
}

}  // namespace corvane::audio::recording
