// Per-channel save counters. Each incremental audio saver keeps one `SaverCounters` up to date while it saves
// (samples received and saved, checkpoints, failures, encode and merge times); the recording saver lists the
// counters of every channel it created (`LedgerList`), and the save-loss ledger (save_ledger.h) reads them at
// stop. `log_save` writes the "[SAVE]" line of one checkpoint save attempt.
//
// Every counter is an atomic: the saver's task writes while `stats` reads; each field is read on its own, so a
// snapshot taken during a save may mix values from before and after it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::audio::recording {

// The saved audio channels: the whole-meeting mix, the microphone, the system audio, and the microphone after
// echo cancelling.
enum class SaveChannel : std::uint8_t { Mixed = 0, Mic = 1, Sys = 2, Aec = 3 };
inline constexpr std::array<SaveChannel, 4> SAVE_CHANNELS = {SaveChannel::Mixed, SaveChannel::Mic, SaveChannel::Sys,
                                                             SaveChannel::Aec};
std::string_view channel_name(SaveChannel channel);  // "mixed", "mic", "sys", "aec"

enum class ChannelStatus : std::uint8_t { Ok = 0, Failed = 1, Empty = 2, Disabled = 3 };
std::string_view status_name(ChannelStatus status);  // "ok", "failed", "empty", "disabled"

inline constexpr std::size_t ENCODE_BUCKETS = 32;

// How one saver's checkpoint encodes went; the loss report carries it on unchanged.
struct EncodeFigures {
  std::uint64_t checkpoints_saved = 0;
  std::uint64_t failed_saves = 0;
  std::uint64_t p50_ms = 0;
  std::uint64_t p95_ms = 0;
  std::uint64_t max_ms = 0;
  std::uint64_t final_encode_ms = 0;
  std::uint64_t merge_ms = 0;
  bool operator==(const EncodeFigures&) const = default;
};

// A copy of one saver's counters.
struct ChannelSaveStats {
  std::uint64_t samples_received = 0;
  std::uint64_t first_audio_ms = 0;
  std::uint64_t samples_saved = 0;
  std::uint64_t gap_samples = 0;
  EncodeFigures encode;
  std::uint32_t sample_rate = 0;
  bool finalized = false;
  bool failed = false;
  bool operator==(const ChannelSaveStats&) const = default;
};

struct SaverCounters {
  static std::shared_ptr<SaverCounters> create(std::optional<SaveChannel> channel = std::nullopt);

  std::array<std::atomic<std::uint64_t>, ENCODE_BUCKETS> encode_buckets{};
  std::atomic<std::uint64_t> samples_received{0};
  std::atomic<std::uint64_t> first_audio_ms{0};  // metrics clock, at least 1; 0 = no audio yet
  std::atomic<std::uint64_t> samples_saved{0};
  std::atomic<std::uint64_t> gap_samples{0};
  std::atomic<std::uint64_t> checkpoints_saved{0};
  std::atomic<std::uint64_t> failed_saves{0};
  std::atomic<std::uint64_t> max_encode_ms{0};
  std::atomic<std::uint64_t> final_encode_ms{0};
  std::atomic<std::uint64_t> merge_ms{0};
  std::atomic<std::uint32_t> sample_rate{0};
  std::atomic<bool> final_checkpoint{false};
  std::atomic<bool> finalized{false};
  std::atomic<bool> failed{false};
  std::atomic<std::uint8_t> channel{NO_CHANNEL};  // a SaveChannel, or NO_CHANNEL

  static constexpr std::uint8_t NO_CHANNEL = 0xFF;
  std::optional<SaveChannel> save_channel() const;

  // The saver received a chunk of `samples` samples at `now_ms` (sets the first-audio time on the first
  // non-empty one).
  void record_received(std::uint64_t samples, std::uint64_t now_ms);
  // One checkpoint encode of `ms`: into the histogram and the maximum, or, for the final checkpoint (while
  // `final_checkpoint` is set), into `final_encode_ms` only.
  void record_encode(std::uint64_t ms);

  ChannelSaveStats stats() const;
};

// The histogram bucket of an encode time: min(bit length of ms, 31).
std::size_t encode_bucket(std::uint64_t ms);
// The upper edge (2^b - 1, capped by `max_ms`) of the bucket where the running count reaches ceil(q x total).
std::uint64_t percentile_ms(const std::array<std::uint64_t, ENCODE_BUCKETS>& buckets, std::uint64_t max_ms, double q);

// "[SAVE] ch={} ckpt={} samples={} encode_ms={} wait_ms=0 result={}": debug for a save that succeeded within
// 5000 ms; a failure or a slower save is a warning, at most one per channel in 10 s (with the suppressed count).
// Nothing for a saver without a channel.
void log_save(std::optional<SaveChannel> channel, std::uint64_t checkpoint, std::uint64_t samples,
              std::uint64_t encode_ms, bool ok, std::uint64_t now_ms);
void log_save(std::optional<SaveChannel> channel, std::uint64_t checkpoint, std::uint64_t samples,
              std::uint64_t encode_ms, bool ok);
// Forgets the warnings of earlier recordings, so a recording's first slow or failed save is always logged. Each
// recording's start calls it.
void reset_save_warnings();

// The recording saver's list of the channels it created, with their counters.
using LedgerEntry = std::pair<SaveChannel, std::shared_ptr<SaverCounters>>;
using LedgerList = std::vector<LedgerEntry>;

}  // namespace corvane::audio::recording
