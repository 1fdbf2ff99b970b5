/*
 * Cuts two independently arriving sample streams, microphone and speaker, into pairs of equal
 * blocks. Pushes append to one accumulator per side and cap it; a pop takes a block from both or,
 * once one side lags far behind, pairs the other with silence. Each such fallback goes through two
 * separate records: one limits how often it is logged, the other decides whether a side is to be
 * flagged as degraded. The accumulators and fire counters are changed without a lock, so pushes
 * and pops must not overlap.
 */
#include "audio/pipeline/aec_joiner.h"

#include <algorithm>

#include "audio/common/speaker_degraded.h"
#include "util/log.h"

namespace corvane::audio::pipeline {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::pipeline::aec_joiner";
// Stands in last_summary_ms_ for "no window opened yet"; 0 would not do, as it is a valid elapsed
// time.
constexpr std::uint64_t NEVER = ~std::uint64_t{0};
constexpr auto LIVENESS_GRACE = std::chrono::seconds(120);
// Compared in whole seconds with ">": an age of 59.9 s is cut to 59 and stays, 60.0 s goes. The
// window is thus just under 60 seconds.
constexpr auto FIRE_WINDOW = std::chrono::seconds(59);

const char* side_word(SilencedSide side) { return side == SilencedSide::Mic ? "mic" : "spk"; }
}  // namespace

const char* debug_name(SilencedSide side) { return side == SilencedSide::Mic ? "Mic" : "Spk"; }

// 10 ms at 48000 Hz gives a target of 480 samples and a cap of 2400. The product is widened to 64
// bits first so that it cannot overflow. max_buffer_ is computed from target_, so target_ has to
// be declared before it in the class.
AecJoiner::AecJoiner(std::uint32_t target_ms, std::uint32_t sample_rate, Instant created_at)
    : created_at_(created_at),
      target_(static_cast<std::uint64_t>(target_ms) * sample_rate / 1000),
      max_buffer_(5 * target_) {
  fire_times_.reserve(LATCH_FIRES);
  CZ_DEBUG("[AEC_JOINER] Created: target={}ms ({} samples), max_buffer={} samples", target_ms, target_, max_buffer_);
}

AecJoiner::~AecJoiner() {
  // Reports fires still waiting for a summary, which would otherwise be lost with the object.
  if (mic_fires_ + spk_fires_ > 0) log_summary_and_reset();
}

void AecJoiner::push_mic(std::span<const float> samples) {
  mic_acc_.insert(mic_acc_.end(), samples.begin(), samples.end());
  // An empty push does not count as a sign of life; record_fallback_fire relies on this to tell an
  // idle side from one that stopped.
  if (!samples.empty()) mic_seen_ = true;
  trim_overflow();
}

void AecJoiner::push_spk(std::span<const float> samples) {
  spk_acc_.insert(spk_acc_.end(), samples.begin(), samples.end());
  if (!samples.empty()) spk_seen_ = true;
  trim_overflow();
}

// Keeps the newest samples: with a cap of 2400, 2500 held samples lose their first 100. Each side
// is cut on its own, so a cut shifts that side in time against the other.
void AecJoiner::trim_overflow() {
  if (mic_acc_.size() > max_buffer_) {
    const std::uint64_t excess = mic_acc_.size() - max_buffer_;
    CZ_WARN("[AEC_JOINER] Mic accumulator overflow: trimming {} oldest samples", excess);
    mic_acc_.erase(mic_acc_.begin(), mic_acc_.begin() + static_cast<std::ptrdiff_t>(excess));
    mic_trimmed_total_ += excess;
  }
  if (spk_acc_.size() > max_buffer_) {
    const std::uint64_t excess = spk_acc_.size() - max_buffer_;
    CZ_WARN("[AEC_JOINER] Speaker accumulator overflow: trimming {} oldest samples", excess);
    spk_acc_.erase(spk_acc_.begin(), spk_acc_.begin() + static_cast<std::ptrdiff_t>(excess));
    spk_trimmed_total_ += excess;
  }
}

// Needs at least target_ samples in acc, else the iterators run past its end. pop_pair_tagged_at
// ensures this on each of its paths.
std::vector<float> AecJoiner::take(std::deque<float>& acc) {
  std::vector<float> out(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(target_));
  acc.erase(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(target_));
  return out;
}

void AecJoiner::log_summary_and_reset() {
  CZ_WARN("[AEC_JOINER] Single-source fallback summary: mic_fires={} spk_fires={} window_s={}", mic_fires_,
          spk_fires_, SUMMARY_WINDOW_MS / 1000);
  mic_fires_ = spk_fires_ = 0;
}

// Returns at most one pair per call. With a target of 480, 100 mic and 1439 speaker samples give
// nothing; at 1440 speaker samples the mic block becomes silence. The 100 mic samples are not
// consumed and wait for a later block.
std::optional<AecPair> AecJoiner::pop_pair_tagged_at(Instant now) {
  const std::uint64_t t = target_, m = mic_acc_.size(), s = spk_acc_.size();
  if (m >= t && s >= t) {
    // A real pair ends the run of fallbacks, so its counts are reported now rather than at the
    // next fire.
    if (mic_fires_ + spk_fires_ > 0) log_summary_and_reset();
    AecPair pair{take(mic_acc_), take(spk_acc_), std::nullopt};
    return pair;
  }
  if (m < 3 * t && s < 3 * t) return std::nullopt;
  // Both sides having a full block was handled above, so exactly one is short here and the other
  // holds at least three blocks.
  const SilencedSide side = m < t ? SilencedSide::Mic : SilencedSide::Spk;
  // Both records come before take, so that they see the fill levels that caused the fallback.
  log_fallback_fire(now, side);
  record_fallback_fire(now, side);
  if (side == SilencedSide::Mic) {
    mic_fill_total_ += t;
    return AecPair{std::vector<float>(t, 0.0f), take(spk_acc_), SilencedSide::Mic};
  }
  spk_fill_total_ += t;
  return AecPair{take(mic_acc_), std::vector<float>(t, 0.0f), SilencedSide::Spk};
}

void AecJoiner::log_fallback_fire(Instant now, SilencedSide side) {
  // Clamped at 0, because a time before created_at_ would turn into a huge unsigned number.
  const auto e = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now - created_at_).count()));
  std::uint32_t& fires = side == SilencedSide::Mic ? mic_fires_ : spk_fires_;
  for (;;) {
    std::uint64_t last = last_summary_ms_.load(std::memory_order_acquire);
    const std::uint64_t since = e > last ? e - last : 0;
    if (last != NEVER && since < SUMMARY_WINDOW_MS) {
      fires_since_summary_.fetch_add(1, std::memory_order_relaxed);
      ++fires;
      CZ_DEBUG("[AEC_JOINER] Single-source fallback firing: {}_silence_fill, mic_acc={}, spk_acc={}, target={}",
               side_word(side), mic_acc_.size(), spk_acc_.size(), target_);
      return;
    }
    // Only the caller that swaps the time in opens the new window and logs. One that loses reads
    // the new time and decides afresh.
    if (!last_summary_ms_.compare_exchange_strong(last, e, std::memory_order_acq_rel)) continue;
    fires_since_summary_.store(0, std::memory_order_relaxed);
    if (mic_fires_ + spk_fires_ == 0) {
      CZ_WARN("[AEC_JOINER] Single-source fallback firing: {}_silence_fill, mic_acc={}, spk_acc={}, target={}",
              side_word(side), mic_acc_.size(), spk_acc_.size(), target_);
    } else {
      // Counts the current fire first, so that the summary includes it.
      ++fires;
      log_summary_and_reset();
    }
    return;
  }
}

// Counts only fires that point to a side that went quiet, and flags that side once LATCH_FIRES of
// them fall within the window.
void AecJoiner::record_fallback_fire(Instant now, SilencedSide side) {
  const bool this_seen = side == SilencedSide::Mic ? mic_seen_ : spk_seen_;
  const bool other_seen = side == SilencedSide::Mic ? spk_seen_ : mic_seen_;
  if (other_seen && !this_seen) {
    CZ_DEBUG(
        "[AEC_JOINER] Asymmetric-liveness gate suppressed {} fire (other side alive, this side never produced — "
        "idle, not dead)",
        debug_name(side));
    return;
  }
  const std::size_t left = side == SilencedSide::Mic ? mic_acc_.size() : spk_acc_.size();
  const bool grace_over = now - created_at_ >= LIVENESS_GRACE;
  // A side holding an eighth of a block or more (60 of 480 samples) is still delivering, only
  // slowly, so its fire is not counted.
  if (!(grace_over || this_seen) || left >= target_ / 8) return;
  // Old entries go before the new one is added, which makes the size of the list the number of
  // recent fires.
  std::erase_if(fire_times_, [&](Instant at) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - at) > FIRE_WINDOW;
  });
  fire_times_.push_back(now);
  if (degraded_latched_ || fire_times_.size() < LATCH_FIRES) return;
  // Nothing here clears the latch, so the warning and the raised flag happen at most once per
  // joiner, for the side whose fire reached the limit.
  degraded_latched_ = true;
  CZ_WARN(
      "[AEC_JOINER] Single-source fallback rate exceeded threshold ({} fires in {}s) — latching {} side degraded for "
      "the rest of the session",
      LATCH_FIRES, SUMMARY_WINDOW_MS / 1000, debug_name(side));
  if (side == SilencedSide::Mic) {
    common::raise_degraded(common::MIC_DEGRADED, common::MIC_DEGRADED_REASON,
                           common::DEGRADED_REASON_AEC_REFERENCE_STARVED);
  } else {
    common::raise_degraded(common::SPK_DEGRADED, common::SPK_DEGRADED_REASON,
                           common::DEGRADED_REASON_AEC_REFERENCE_STARVED);
  }
}

}  // namespace corvane::audio::pipeline
