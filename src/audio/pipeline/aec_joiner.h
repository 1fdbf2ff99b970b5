// Pairs the microphone and the speaker (system) streams, which arrive independently, into frames of equal length
// (120 ms, 1,920 samples at 16 kHz) for the echo canceller.
//
// Pairing: a pair comes out as soon as both sides hold a frame. When one side falls silent while the other runs
// three frames ahead, the live side is paired with silence (tagged with the silenced side) so it is not held
// back; these fallbacks are logged once a minute in Warn (the first fire, then a summary of the minute's count)
// and in Debug otherwise. When a side that had delivered keeps starving (30 counted fires within 60 s, each with
// fewer than an eighth of a frame left on that side), it is latched degraded for the rest of the recording:
// its reason "aec_reference_starved" is stored and then its flag raised (audio/common/speaker_degraded.h). A side
// never heard at all is idle, not failed, and is never latched. Each side keeps at most five frames; older
// samples are trimmed and counted.
//
// Time is passed in (`now`), so tests drive it. One owner (the pipeline thread).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace corvane::audio::pipeline {

enum class SilencedSide { Mic, Spk };
const char* debug_name(SilencedSide side);  // "Mic", "Spk"

struct AecPair {
  std::vector<float> mic;
  std::vector<float> spk;
  std::optional<SilencedSide> silenced;
};

class AecJoiner {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  static constexpr std::uint64_t SUMMARY_WINDOW_MS = 60000;
  static constexpr std::size_t LATCH_FIRES = 30;

  AecJoiner(std::uint32_t target_ms, std::uint32_t sample_rate, Instant created_at);
  ~AecJoiner();
  AecJoiner(const AecJoiner&) = delete;
  AecJoiner& operator=(const AecJoiner&) = delete;

  // Append one chunk of a side (and trim the overflow).
  void push_mic(std::span<const float> samples);
  void push_spk(std::span<const float> samples);
  void trim_overflow();

  // The next pair, or nothing until more audio arrives; call until it answers nothing.
  std::optional<AecPair> pop_pair_tagged_at(Instant now);

  std::uint64_t target_samples() const { return target_; }
  std::uint64_t max_buffer_samples() const { return max_buffer_; }
  std::size_t mic_buffered() const { return mic_acc_.size(); }
  std::size_t spk_buffered() const { return spk_acc_.size(); }
  std::uint64_t mic_fill_total() const { return mic_fill_total_; }
  std::uint64_t spk_fill_total() const { return spk_fill_total_; }
  std::uint64_t mic_trimmed_total() const { return mic_trimmed_total_; }
  std::uint64_t spk_trimmed_total() const { return spk_trimmed_total_; }
  bool degraded_latched() const { return degraded_latched_; }

 private:
  void log_fallback_fire(Instant now, SilencedSide side);
  void record_fallback_fire(Instant now, SilencedSide side);
  void log_summary_and_reset();
  std::vector<float> take(std::deque<float>& acc);

  std::deque<float> mic_acc_, spk_acc_;
  std::vector<Instant> fire_times_;
  Instant created_at_;
  std::uint64_t target_;
  std::uint64_t max_buffer_;
  std::atomic<std::uint64_t> last_summary_ms_{~std::uint64_t{0}};
  std::atomic<std::uint64_t> fires_since_summary_{0};
  std::uint64_t mic_fill_total_ = 0, spk_fill_total_ = 0;
  std::uint64_t mic_trimmed_total_ = 0, spk_trimmed_total_ = 0;
  std::uint32_t mic_fires_ = 0, spk_fires_ = 0;
  bool degraded_latched_ = false;
  bool mic_seen_ = false, spk_seen_ = false;
};

}  // namespace corvane::audio::pipeline
