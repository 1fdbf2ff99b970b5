/*
 * Keeps the running figures of one audio saver in atomics and turns them into a plain copy on
 * request. Encode times are not stored one by one: they fall into power-of-two buckets, from which
 * the snapshot derives its median and 95th percentile, limited by the exact maximum kept beside
 * them. Single save attempts are logged separately, through one warning limiter per channel that
 * all savers of the process share.
 */
#include "audio/recording/save_counters.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "audio/recording/metrics_time.h"
#include "audio/recording/rate_limiter.h"

namespace corvane::audio::recording {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::reliability_metrics::save";
constexpr std::uint64_t SLOW_SAVE_MS = 5000;

// Indexed by the channel's numeric value, so a burst of failures on one channel does not use up
// another channel's warnings.
std::array<RateLimiter, 4>& save_warn() {
  static std::array<RateLimiter, 4> limiters = {RateLimiter(10'000), RateLimiter(10'000), RateLimiter(10'000),
                                                RateLimiter(10'000)};
  return limiters;
}
}  // namespace

std::string_view channel_name(SaveChannel channel) {
  switch (channel) {
    case SaveChannel::Mixed: return "mixed";
    case SaveChannel::Mic: return "mic";
    case SaveChannel::Sys: return "sys";
    case SaveChannel::Aec: return "aec";
  }
  return "mixed";
}

std::string_view status_name(ChannelStatus status) {
  switch (status) {
    case ChannelStatus::Ok: return "ok";
    case ChannelStatus::Failed: return "failed";
    case ChannelStatus::Empty: return "empty";
    case ChannelStatus::Disabled: return "disabled";
  }
  return "disabled";
}

std::shared_ptr<SaverCounters> SaverCounters::create(std::optional<SaveChannel> channel) {
  auto counters = std::make_shared<SaverCounters>();
  // Without a channel the field keeps NO_CHANNEL, and `save_channel` then gives none.
  if (channel) counters->channel.store(static_cast<std::uint8_t>(*channel));
  return counters;
}

std::optional<SaveChannel> SaverCounters::save_channel() const {
  const std::uint8_t raw = channel.load();
  // Aec is the highest enumerator, so this rejects NO_CHANNEL (0xFF) and every other out-of-range
  // value before the cast.
  if (raw > static_cast<std::uint8_t>(SaveChannel::Aec)) return std::nullopt;
  return static_cast<SaveChannel>(raw);
}

void SaverCounters::record_received(std::uint64_t samples, std::uint64_t now_ms) {
  if (samples == 0) return;
  samples_received.fetch_add(samples);
  std::uint64_t none = 0;
  // Only an exchange that still finds 0 succeeds, so later chunks leave the time alone. A clock
  // reading of 0 is stored as 1, because 0 means no audio yet.
  first_audio_ms.compare_exchange_strong(none, std::max<std::uint64_t>(now_ms, 1));
}

void SaverCounters::record_encode(std::uint64_t ms) {
  // Returning before the histogram keeps the final encode out of the percentiles and the maximum.
  if (final_checkpoint.load()) {
    final_encode_ms.store(ms);
    return;
  }
  encode_buckets[encode_bucket(ms)].fetch_add(1);
  (void)raise_to(max_encode_ms, ms);
}

ChannelSaveStats SaverCounters::stats() const {
  std::array<std::uint64_t, ENCODE_BUCKETS> buckets{};
  for (std::size_t i = 0; i < ENCODE_BUCKETS; ++i) buckets[i] = encode_buckets[i].load();
  ChannelSaveStats out;
  out.samples_received = samples_received.load();
  out.first_audio_ms = first_audio_ms.load();
  out.samples_saved = samples_saved.load();
  out.gap_samples = gap_samples.load();
  out.encode.checkpoints_saved = checkpoints_saved.load();
  out.encode.failed_saves = failed_saves.load();
  out.encode.max_ms = max_encode_ms.load();
  out.encode.p50_ms = percentile_ms(buckets, out.encode.max_ms, 0.5);
  out.encode.p95_ms = percentile_ms(buckets, out.encode.max_ms, 0.95);
  out.encode.final_encode_ms = final_encode_ms.load();
  out.encode.merge_ms = merge_ms.load();
  out.sample_rate = sample_rate.load();
  out.finalized = finalized.load();
  out.failed = failed.load();
  return out;
}

// Bucket 0 holds 0 ms and bucket b holds 2^(b-1) to 2^b - 1: 300 ms has bit length 9 and shares
// bucket 9 with 256 to 511. The last bucket also takes everything longer.
std::size_t encode_bucket(std::uint64_t ms) { return std::min<std::size_t>(std::bit_width(ms), ENCODE_BUCKETS - 1); }

std::uint64_t percentile_ms(const std::array<std::uint64_t, ENCODE_BUCKETS>& buckets, std::uint64_t max_ms,
                            double q) {
  const auto b = percentile_bucket(buckets, q);
  if (!b || *b == 0) return 0;
  // With a maximum of 300 ms, bucket 9 gives min(300, 511) = 300, so a percentile never exceeds
  // the longest encode seen.
  return std::min(max_ms, (std::uint64_t{1} << *b) - 1);
}

void log_save(std::optional<SaveChannel> channel, std::uint64_t checkpoint, std::uint64_t samples,
              std::uint64_t encode_ms, bool ok, std::uint64_t now_ms) {
  if (!channel) return;
  auto text = [&] {
    return fmt::format("[SAVE] ch={} ckpt={} samples={} encode_ms={} wait_ms=0 result={}", channel_name(*channel),
                       checkpoint, samples, encode_ms, ok ? "ok" : "failed");
  };
  if (ok && encode_ms <= SLOW_SAVE_MS) {
    CZ_DEBUG("{}", text());
    return;
  }
  // A suppressed attempt is not even formatted, since `text` runs only after the limiter lets the
  // line through.
  if (auto suppressed = save_warn()[static_cast<std::size_t>(*channel)].allow(now_ms)) {
    CZ_WARN("{}{}", text(), suffix(*suppressed));
  }
}

void reset_save_warnings() {
  for (auto& limiter : save_warn()) limiter.reset();
}

void log_save(std::optional<SaveChannel> channel, std::uint64_t checkpoint, std::uint64_t samples,
              std::uint64_t encode_ms, bool ok) {
  log_save(channel, checkpoint, samples, encode_ms, ok, metrics_ms());
}

}  // namespace corvane::audio::recording
