/*
 * Queues microphone and system samples side by side and cuts them into pairs of equal length. With
 * the sample clock, add_samples() appends a chunk, notes its timestamp, pads a silent partner,
 * lets align() correct the offset between the tracks and then trims both rings; without it, the
 * chunk is just appended and the rings trimmed. The per-track counters of zeros, refunds and
 * overflow drops tie ring positions to received samples, so code that adds or removes samples for
 * alignment has to update them too. The take and extract methods share take_windows(), which
 * removes the same length from both tracks.
 */
#include "audio/pipeline/mixer_ring.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

#include "audio/common/sample_math.h"
#include "util/log.h"

namespace corvane::audio::pipeline {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::pipeline::mixer_ring";

// Shared by the mixers of the process. Relaxed order is enough because the count merely spaces out
// the status line, logged on calls 0, 200, 400 and so on.
std::atomic<std::uint64_t> g_add_calls{0};

void append_zeros(std::deque<float>& ring, std::uint64_t n) { ring.insert(ring.end(), n, 0.0f); }

// Clamps n to what the ring holds, since an iterator past the end would be undefined behaviour;
// asking for too much just empties the ring.
void take_front(std::deque<float>& ring, std::uint64_t n) {
  ring.erase(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(n, ring.size())));
}

// Returns exactly `length` samples: a ring of 4,000 asked for 9,600 gives its 4,000 followed by
// 5,600 zeros and is left empty. These zeros are not added to zeros_inserted.
std::vector<float> take_padded(std::deque<float>& ring, std::uint64_t length) {
  const std::uint64_t have = std::min<std::uint64_t>(length, ring.size());
  std::vector<float> out(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(have));
  out.resize(length, 0.0f);
  take_front(ring, have);
  return out;
}
}  // namespace

std::optional<std::int64_t> SideClock::gap_floor() const {
  if (history.empty()) return std::nullopt;
  std::int64_t floor = history.front().second;
  for (const auto& [time, drift] : history) floor = std::min(floor, drift);
  return floor;
}

// At 16,000 Hz the window is 16,000 x 600 / 1000 = 9,600 samples and the capacity 76,800.
// capacity_ reads window_, so window_ has to stay declared before it in the class.
AudioMixerRingBuffer::AudioMixerRingBuffer(std::uint32_t sample_rate, bool sample_clock)
    : window_(static_cast<std::uint64_t>(static_cast<float>(sample_rate) * static_cast<float>(WINDOW_MS) / 1000.0f)),
      capacity_(window_ * WINDOWS_HELD),
      sample_rate_(sample_rate),
      sample_clock_(sample_clock) {}

void AudioMixerRingBuffer::add_samples(double timestamp, session::DeviceType track, std::span<const float> samples) {
  if (g_add_calls.fetch_add(1, std::memory_order_relaxed) % 200 == 0) {
    CZ_DEBUG(" Ring buffer status: mic={} samples, sys={} samples (max={})", mic_ring_.size(), sys_ring_.size(),
             capacity_);
  }
  const bool is_mic = track == session::DeviceType::Microphone;
  std::deque<float>& my_ring = is_mic ? mic_ring_ : sys_ring_;
  if (!sample_clock_) {
    my_ring.insert(my_ring.end(), samples.begin(), samples.end());
  } else {
    SideClock& me = is_mic ? mic_ : sys_;
    SideClock& other = is_mic ? sys_ : mic_;
    std::deque<float>& other_ring = is_mic ? sys_ring_ : mic_ring_;
    const std::uint64_t n = samples.size();
    // The whole chunk counts as received, even samples skipped below, because budget_dropped
    // already accounts for those. This has to precede record_timestamp(), which compares the total
    // with the clock.
    me.received += n;
    me.padding = false;
    // Pays off a refund that the ring was too short to cover: with 2,000 owed and a chunk of
    // 1,600, the whole chunk is skipped and 400 stay owed.
    const std::uint64_t skip = std::min(n, me.owed_skip);
    me.owed_skip -= skip;
    my_ring.insert(my_ring.end(), samples.begin() + static_cast<std::ptrdiff_t>(skip), samples.end());
    // A chunk with an unusable timestamp still enters the ring and the received count; it just
    // leaves the clock as it was.
    if (std::isfinite(timestamp) && timestamp > 0.0) record_timestamp(me, timestamp, n);

    if (other.padding) {
      // The silent track gets as many zeros as this ring really grew by, so the distance between
      // the rings does not change.
      const std::uint64_t zeros = n - skip;
      append_zeros(other_ring, zeros);
      other.zeros_inserted += zeros;
      other.drop_budget += zeros;
    } else {
      const std::uint64_t lag = my_ring.size() > other_ring.size() ? my_ring.size() - other_ring.size() : 0;
      // A long ring alone does not prove silence, so the timestamps must be 2 s apart as well. A
      // track that has no valid timestamp yet cannot contradict the ring lengths and passes this
      // test.
      const bool far_ahead = !me.has_last || !other.has_last || me.last_timestamp - other.last_timestamp >= 2.0;
      if (lag >= 2 * static_cast<std::uint64_t>(sample_rate_) && far_ahead) {
        other.padding = true;
        other.absent_episodes += 1;
        // Fills the whole gap at once, leaving both rings equally long; at 16 kHz that is at least
        // 32,000 zeros.
        append_zeros(other_ring, lag);
        other.zeros_inserted += lag;
        other.drop_budget += lag;
      }
    }
    const std::uint64_t lead = mic_ring_.size() > sys_ring_.size() ? mic_ring_.size() - sys_ring_.size()
                                                                   : sys_ring_.size() - mic_ring_.size();
    max_lead_ = std::max(max_lead_, lead);
    align();
  }
  // Trimming comes last because padding and alignment may have lengthened either ring, not just
  // the one that received the chunk.
  trim(mic_ring_, mic_overflow_, false);
  trim(sys_ring_, sys_overflow_, true);
}

void AudioMixerRingBuffer::record_timestamp(SideClock& side, double timestamp, std::uint64_t n) {
  // The timestamp is taken as the end of the chunk: a first chunk of 1,600 samples stamped 5.0 s
  // at 16 kHz sets the anchor to 4.9 s.
  if (!side.anchored) {
    side.anchor = timestamp - static_cast<double>(n) / rate_divisor();
    side.anchored = true;
  }
  side.last_timestamp = timestamp;
  side.has_last = true;
  // Drift is the sample count the clock predicts minus the count received. Half a second after the
  // anchor at 16 kHz, 8,000 are expected; with 7,900 received the drift is 100. The new entry
  // cannot be older than its own cutoff, so the history is not left empty.
  const std::int64_t expected = std::llround((timestamp - side.anchor) * static_cast<double>(sample_rate_));
  side.history.emplace_back(timestamp, expected - static_cast<std::int64_t>(side.received));
  while (!side.history.empty() && side.history.front().first < timestamp - 0.5) side.history.pop_front();
}

void AudioMixerRingBuffer::align() {
  if (!mic_.anchored || !sys_.anchored || !mic_.has_last || !sys_.has_last) return;
  // Tracks whose latest timestamps lie over 0.5 s apart are not compared; one of them may be
  // stalled, and its floor would be stale.
  if (std::abs(mic_.last_timestamp - sys_.last_timestamp) > 0.5) return;
  auto spans = [](const SideClock& side) {
    // Asks for about 0.4 s of history; the value just below it absorbs floating-point rounding.
    // The emptiness test also makes the gap_floor() dereferences below valid.
    return !side.history.empty() && side.history.back().first - side.history.front().first >= 0.399999999;
  };
  if (!spans(mic_) || !spans(sys_)) return;
  const std::int64_t floor_mic = *mic_.gap_floor();
  const std::int64_t floor_sys = *sys_.gap_floor();
  const auto i64 = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
  // How many samples later the system track sits in its ring than the microphone for the same
  // moment. With no drift or corrections, a system anchor 0.1 s after the microphone's gives
  // -1,600 at 16 kHz, so the system track gets 1,600 zeros. Those count in sys_.zeros_inserted,
  // and the next offset is 0.
  const std::int64_t offset =
      floor_mic + i64(mic_overflow_) + i64(mic_.budget_dropped) + i64(sys_.zeros_inserted) +
      std::llround((mic_.anchor - sys_.anchor) * static_cast<double>(sample_rate_)) -
      (floor_sys + i64(mic_.zeros_inserted) + i64(sys_overflow_) + i64(sys_.budget_dropped));
  const std::int64_t tolerance = std::llround(static_cast<double>(sample_rate_) * 0.03);
  if (offset > tolerance) {
    move_between(sys_, sys_ring_, mic_, mic_ring_, static_cast<std::uint64_t>(offset));
  } else if (offset < -tolerance) {
    shift_later(static_cast<std::uint64_t>(-offset));
  }
  // Once both tracks are comparable, unused budget shrinks to the tolerance (480 at 16 kHz), so a
  // long past silence cannot pay for large removals later.
  const auto cap = static_cast<std::uint64_t>(tolerance);
  mic_.drop_budget = std::min(mic_.drop_budget, cap);
  sys_.drop_budget = std::min(sys_.drop_budget, cap);
}

void AudioMixerRingBuffer::shift_later(std::uint64_t n) { move_between(mic_, mic_ring_, sys_, sys_ring_, n); }

void AudioMixerRingBuffer::move_between(SideClock& from, std::deque<float>& from_ring, SideClock& to,
                                        std::deque<float>& to_ring, std::uint64_t amount) {
  // Shortening one track and lengthening the other shift them the same way, so the two parts add
  // up to `amount`. With amount 5,000, budget 3,000 and 1,000 samples in the ring, 1,000 are
  // removed now, 2,000 are owed and 2,000 zeros go to the other ring.
  const std::uint64_t refund = std::min(from.drop_budget, amount);
  from.drop_budget -= refund;
  // Counts the owed part at once as well; otherwise align() would find the same offset on the next
  // chunk and correct it again.
  from.budget_dropped += refund;
  const std::uint64_t from_ring_now = std::min<std::uint64_t>(refund, from_ring.size());
  take_front(from_ring, from_ring_now);
  from.owed_skip += refund - from_ring_now;
  // Zeros placed by alignment are not silence padding: they never go into a drop budget.
  append_zeros(to_ring, amount - refund);
  to.zeros_inserted += amount - refund;
}

void AudioMixerRingBuffer::trim(std::deque<float>& ring, std::uint64_t& counter, bool system) {
  if (ring.size() <= capacity_) return;
  const std::uint64_t excess = ring.size() - capacity_;
  if (system) {
    CZ_ERROR(" SYSTEM AUDIO BUFFER OVERFLOW: {} > {} samples, dropping {} samples - THIS CAUSES DISTORTION!",
             ring.size(), capacity_, excess);
  } else {
    CZ_WARN(" Microphone buffer overflow: {} > {} samples, dropping oldest {} samples", ring.size(), capacity_,
            excess);
  }
  // align() and net_inserted() read this counter, so a drop that went uncounted would shift the
  // track's computed position.
  counter = common::saturating_add(counter, excess);
  take_front(ring, excess);
}

std::optional<MixerWindows> AudioMixerRingBuffer::take_windows(std::uint64_t length) {
  MixerWindows out;
  out.mic = take_padded(mic_ring_, length);
  out.system = take_padded(sys_ring_, length);
  return out;
}

std::optional<MixerWindows> AudioMixerRingBuffer::extract_window() {
  const bool mic_ready = mic_ring_.size() >= window_;
  const bool sys_ready = sys_ring_.size() >= window_;
  // The sample clock waits for the slower track, as padding it early would break the alignment;
  // the legacy clock goes ahead with whichever ring is full.
  if (sample_clock_ ? !(mic_ready && sys_ready) : !(mic_ready || sys_ready)) return std::nullopt;
  return take_windows(window_);
}

std::optional<MixerWindows> AudioMixerRingBuffer::take_tail_window() {
  const std::uint64_t longer = longer_len();
  if (longer == 0) return std::nullopt;
  for (auto* ring : {&mic_ring_, &sys_ring_}) {
    // Cannot wrap below zero, since `longer` is the larger of the two sizes. With rings of 20,000
    // and 15,000, the first call pads 5,000, and repeated calls give 9,600, 9,600 and 800 samples,
    // then nothing.
    const std::uint64_t pad = longer - ring->size();
    append_zeros(*ring, pad);
    end_pad_ = common::saturating_add(end_pad_, pad);
  }
  return take_windows(std::min(longer, window_));
}

std::optional<MixerWindows> AudioMixerRingBuffer::take_padded_window() {
  if (longer_len() == 0) return std::nullopt;
  return take_windows(window_);
}

// Gives 0 under the legacy clock, which records no timestamps.
double AudioMixerRingBuffer::tail_timestamp() const {
  double t = 0.0;
  if (mic_.has_last) t = std::max(t, mic_.last_timestamp);
  if (sys_.has_last) t = std::max(t, sys_.last_timestamp);
  return t;
}

std::int64_t AudioMixerRingBuffer::net_inserted(session::DeviceType track) const {
  const bool is_mic = track == session::DeviceType::Microphone;
  const SideClock& side = is_mic ? mic_ : sys_;
  const std::uint64_t overflow = is_mic ? mic_overflow_ : sys_overflow_;
  // Converted to signed before subtracting because the result may be negative: 1,600 zeros against
  // 2,000 overflow drops gives -400.
  return static_cast<std::int64_t>(side.zeros_inserted) - static_cast<std::int64_t>(overflow) -
         static_cast<std::int64_t>(side.budget_dropped);
}

std::vector<float> mix_window(std::span<const float> mic, std::span<const float> system) {
  std::vector<float> out(std::max(mic.size(), system.size()));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const float sum = (i < mic.size() ? mic[i] : 0.0f) + (i < system.size() ? system[i] : 0.0f);
    // 0.7 + 0.6 becomes 1.0, while a sum within the range passes unchanged.
    out[i] = std::abs(sum) > 1.0f ? std::copysign(1.0f, sum) : sum;
  }
  return out;
}

}  // namespace corvane::audio::pipeline
