// The two-track mixer of a recording. `AudioMixerRingBuffer` keeps one ring per track (microphone, system) and
// hands out equal windows of 600 ms (9,600 samples at 16 kHz); `mix_window` adds a pair into the one mixed track
// of the meeting recording, clipping a sum beyond ±1.0 to its sign (no gain, no limiter).
//
// Two clocks, chosen when the pipeline is built:
//   - legacy: chunks are appended as they come; when either ring holds a window, both give one, the short ring
//     topped up with zeros;
//   - sample: tracks are aligned by their timestamps. A track that falls 2 s behind while the other keeps
//     delivering is declared silent and padded with zeros along with every chunk of the other; those zeros form
//     a drop budget that alignment may take back when the track resumes. Alignment compares the tracks'
//     anchors and drift floors (smallest drift over the last 0.5 s) and, beyond 30 ms, moves the system track
//     earlier or later: it takes back budgeted zeros first (from the ring, or owed from the next chunks) and
//     inserts zeros on the other ring for the rest. A window comes out only when both rings hold one.
// Either clock: a ring never holds more than 8 windows; the oldest samples beyond are dropped, logged and counted
// (the only loss path).
//
// Timeline position H (where speech segments are placed): (mixed samples sent + the longer ring) / rate.
// One owner (the pipeline thread); only the status-log call counter is process-wide.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "audio/session/audio_chunk.h"

namespace corvane::audio::pipeline {

struct SideClock {
  bool anchored = false;
  double anchor = 0.0;  // seconds: first valid timestamp minus that chunk's duration
  bool has_last = false;
  double last_timestamp = 0.0;
  std::deque<std::pair<double, std::int64_t>> history;  // (time, drift), the last 0.5 s
  std::uint64_t received = 0;
  std::uint64_t zeros_inserted = 0;
  std::uint64_t drop_budget = 0;
  std::uint64_t budget_dropped = 0;  // the refund
  std::uint64_t owed_skip = 0;
  std::uint64_t absent_episodes = 0;
  bool padding = false;

  // The smallest drift in the history; nothing when it is empty.
  std::optional<std::int64_t> gap_floor() const;
};

struct MixerWindows {
  std::vector<float> mic;
  std::vector<float> system;
};

class AudioMixerRingBuffer {
 public:
  static constexpr std::uint32_t WINDOW_MS = 600;
  static constexpr std::uint64_t WINDOWS_HELD = 8;

  AudioMixerRingBuffer(std::uint32_t sample_rate, bool sample_clock);

  void add_samples(double timestamp, session::DeviceType track, std::span<const float> samples);
  // The next pair of windows, or nothing (see the clocks above).
  std::optional<MixerWindows> extract_window();
  // Moves the system track `n` samples later relative to the microphone.
  void shift_later(std::uint64_t n);

  // Stop tail: nothing when both rings are empty; otherwise both rings are topped up with zeros to the longer
  // one's length (counted as end pad) and min(longer, window) samples are taken from each.
  std::optional<MixerWindows> take_tail_window();
  // Drain without recording: nothing when both rings are empty; otherwise a window from each ring, a short one
  // followed by zeros (not counted anywhere).
  std::optional<MixerWindows> take_padded_window();

  std::uint64_t window() const { return window_; }
  std::uint64_t capacity() const { return capacity_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  bool sample_clock() const { return sample_clock_; }
  std::size_t mic_len() const { return mic_ring_.size(); }
  std::size_t sys_len() const { return sys_ring_.size(); }
  std::size_t longer_len() const { return std::max(mic_ring_.size(), sys_ring_.size()); }
  const SideClock& mic_clock() const { return mic_; }
  const SideClock& sys_clock() const { return sys_; }
  std::uint64_t mic_overflow_dropped() const { return mic_overflow_; }
  std::uint64_t sys_overflow_dropped() const { return sys_overflow_; }
  std::uint64_t end_pad() const { return end_pad_; }
  std::uint64_t max_lead() const { return max_lead_; }
  // The larger of 0 and the tracks' last valid timestamps (sample clock).
  double tail_timestamp() const;
  // The stop summary is written once per mixer; answers true the first time only.
  bool mark_summary_logged() { return !std::exchange(summary_logged_, true); }
  // Zeros inserted minus overflow dropped minus budget dropped, of one track: how far the track's ring position
  // runs ahead of its own received samples (the speech-segment projection needs it).
  std::int64_t net_inserted(session::DeviceType track) const;

 private:
  double rate_divisor() const { return sample_rate_ < 2 ? 1.0 : static_cast<double>(sample_rate_); }
  void record_timestamp(SideClock& side, double timestamp, std::uint64_t n);
  void align();
  // Takes back up to |offset| budgeted samples of `from` and inserts the rest as zeros on `to`.
  void move_between(SideClock& from, std::deque<float>& from_ring, SideClock& to, std::deque<float>& to_ring,
                    std::uint64_t amount);
  void trim(std::deque<float>& ring, std::uint64_t& counter, bool system);
  std::optional<MixerWindows> take_windows(std::uint64_t length);

  SideClock mic_, sys_;
  std::deque<float> mic_ring_, sys_ring_;
  std::uint64_t window_;
  std::uint64_t capacity_;
  std::uint64_t mic_overflow_ = 0, sys_overflow_ = 0;
  std::uint64_t end_pad_ = 0;
  std::uint64_t max_lead_ = 0;
  std::uint32_t sample_rate_;
  bool sample_clock_;
  bool summary_logged_ = false;
};

// Adds a microphone and a system window; the output is as long as the longer one, a missing sample counting 0.
std::vector<float> mix_window(std::span<const float> mic, std::span<const float> system);

}  // namespace corvane::audio::pipeline
