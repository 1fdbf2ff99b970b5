// The on-disk formats of the raw backup tracks and the file seam their writer goes through.
//
// A raw track is 16 kHz mono signed 16-bit PCM in a WAV file with a 60-byte header (a private "czr1" chunk carries
// the header version). While the track is written both size fields hold FF FF FF FF; the writer fills them when it
// closes the file, so a file still holding them was not closed and its samples run to the end of the file.
// Beside it an anchors journal: a 32-byte header ("CZRANCH1", version 1, record size 32, rate 16000, track) and
// 32-byte records tying WAV sample positions to the capture clock (CLOCK_MONOTONIC nanoseconds) and recording
// pauses, rate changes, stream events, losses and restarts. A kill can leave a torn last record: readers ignore it.
//
// `TruthFs`/`TruthFile` are the only way the writer reaches files (`OsFs` in the program, owner-only 0600 files;
// tests put failing fakes in its place). `DiskWatch` is the low-disk rule shared by the raw track writer and the
// recording saver's free-space probe: one warning and one "disk_low" notice under 500,000,000 free bytes, one
// warning line under 1,000,000,000 bytes.
//
// Everything here is plain data and blocking file calls; no locks.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/session/notices.h"
#include "util/result.h"

namespace corvane::audio::recording {

inline constexpr std::size_t WAV_HEADER_BYTES = 60;
inline constexpr std::size_t JOURNAL_HEADER_BYTES = 32;
inline constexpr std::size_t JOURNAL_RECORD_BYTES = 32;
inline constexpr std::uint32_t TRUTH_RATE = 16000;

// Track 0 is "mic", 1 "system": in file names, thread names and log lines.
std::string_view truth_track_name(std::uint8_t track);
std::string truth_wav_name(std::uint8_t track);      // "audio_truth_<track>.wav"
std::string truth_journal_name(std::uint8_t track);  // "audio_truth_<track>.anchors"

// The 60 header bytes of a raw track being written (size fields FF FF FF FF).
std::array<std::uint8_t, WAV_HEADER_BYTES> wav_header(std::uint64_t version);
std::array<std::uint8_t, JOURNAL_HEADER_BYTES> journal_header(std::uint8_t track);

// round(clamp(x, -1, 1) * 32767), halves away from zero; not-a-number is 0.
std::int16_t to_pcm16(float sample);

enum class AnchorKind : std::uint8_t {
  Clock = 1, PauseStart = 2, PauseEnd = 3, RateChange = 4, StreamEvent = 5, Loss = 6, Restart = 7
};
inline constexpr std::uint8_t LOSS_QUEUE_FULL = 1;
inline constexpr std::uint8_t LOSS_WRITE_FAILURE = 2;

struct AnchorRecord {
  std::uint8_t kind = 0;
  std::uint8_t detail = 0;
  std::uint32_t position = 0;  // samples of the track's WAV file at the event
  std::uint64_t word_a = 0;
  std::uint64_t word_b = 0;
  std::uint64_t word_c = 0;
  bool operator==(const AnchorRecord&) const = default;
};
void append_record(std::vector<std::uint8_t>& out, const AnchorRecord& record);

struct Journal {
  std::vector<AnchorRecord> records;
  std::size_t torn_tail = 0;  // bytes after the last whole record
  std::uint8_t track = 0;
};
// Errors: "not a truth anchors journal", "anchors journal version {} is not supported",
// "anchors journal names unknown track {}", "record {} has an unknown kind {}".
util::Result<Journal> parse_journal(std::span<const std::uint8_t> bytes);

class TruthFile {
 public:
  virtual ~TruthFile() = default;
  virtual util::Status write_all(std::span<const std::uint8_t> bytes) = 0;  // at the current position
  virtual util::Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
  virtual util::Status truncate(std::uint64_t length) = 0;  // and continue at the end
  virtual util::Status sync_data() = 0;
  // A duplicated descriptor the periodic sync flushes (owned by the caller), or none.
  virtual std::optional<int> sync_handle() = 0;
};

class TruthFs {
 public:
  virtual ~TruthFs() = default;
  virtual util::Result<std::unique_ptr<TruthFile>> create(const std::filesystem::path& path) = 0;
};

// Creates (truncating) owner-only files; the permissions are set to 0600 again explicitly.
class OsFs final : public TruthFs {
 public:
  util::Result<std::unique_ptr<TruthFile>> create(const std::filesystem::path& path) override;
};

using NoticeCallback = std::function<void(const session::RecordingNotice&)>;

struct DiskWatch {
  bool low_logged = false;
  bool full_noticed = false;
  void check(std::optional<std::uint64_t> free_bytes, const NoticeCallback* notice);
};

}  // namespace corvane::audio::recording
