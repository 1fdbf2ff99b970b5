/*
 * Removes low frequencies with a one-pole recursion and, separately, scales samples by a measured
 * gain before a delay-line peak limiter. In the normaliser each raw sample goes two ways: into a
 * pending block for the libebur128 meter, and through the current gain into the limiter. Metering
 * the raw input keeps the gain from feeding back into its own measurement. Filter history, pending
 * samples, gain and limiter position carry over between calls, so samples must arrive in stream
 * order.
 */
#include "audio/pipeline/signal_filters.h"

#include <ebur128.h>

#include <cmath>
#include <numbers>

#include "util/log.h"

namespace corvane::audio::pipeline {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::pipeline::signal_filters";
constexpr std::size_t METER_BLOCK = 512;

std::string ebur128_error_text(int code) {
  switch (code) {
    case EBUR128_ERROR_NOMEM:
      return "out of memory";
    case EBUR128_ERROR_INVALID_MODE:
      return "invalid mode";
    case EBUR128_ERROR_INVALID_CHANNEL_INDEX:
      return "invalid channel index";
    case EBUR128_ERROR_NO_CHANGE:
      return "no change";
    default:
      return "error " + std::to_string(code);
  }
}
}  // namespace

HighPassFilter::HighPassFilter(float cutoff_hz, float sample_rate) : sample_rate_(sample_rate), cutoff_hz_(cutoff_hz) {
  CZ_INFO("Initializing high-pass filter: cutoff={}Hz @ {}Hz", cutoff_hz_, sample_rate_);
  const float rc = 1.0f / (2.0f * std::numbers::pi_v<float> * cutoff_hz_);
  const float dt = 1.0f / sample_rate_;
  // For positive arguments this lies between 0 and 1: 80 Hz at 16000 Hz gives about 0.97.
  alpha_ = rc / (rc + dt);
}

std::vector<float> HighPassFilter::process(std::span<const float> samples) {
  std::vector<float> out;
  out.reserve(samples.size());
  for (float x : samples) {
    // Needs the previous raw input, so prev_input_ is overwritten only afterwards. A constant
    // input adds nothing, and the output decays by alpha_ per sample.
    const float y = alpha_ * (prev_output_ + x - prev_input_);
    prev_input_ = x;
    prev_output_ = y;
    out.push_back(y);
  }
  return out;
}

TruePeakLimiter::TruePeakLimiter(std::size_t length, float ceiling)
    : delay_(length, 0.0f), gains_(length, 1.0f), ceiling_(ceiling) {}

float TruePeakLimiter::push(float y) {
  delay_[position_] = y;
  const float magnitude = std::fabs(y);
  gains_[position_] = magnitude <= ceiling_ ? 1.0f : ceiling_ / magnitude;
  // The step lands on the oldest slot: with length 3, a sample written to slot 0 leaves two pushes
  // later. The length must be at least 1.
  position_ = (position_ + 1) % delay_.size();
  return delay_[position_] * gains_[position_];
}

void LoudnessNormalizer::MeterDeleter::operator()(void* state) const {
  auto* meter = static_cast<ebur128_state*>(state);
  ebur128_destroy(&meter);
}

LoudnessNormalizer::LoudnessNormalizer(void* meter, std::size_t limiter_length)
    : meter_(meter), limiter_(limiter_length, CEILING) {
  pending_.reserve(METER_BLOCK);
}

util::Result<LoudnessNormalizer> LoudnessNormalizer::create(unsigned channels, unsigned sample_rate) {
  if (channels == 0 || sample_rate == 0)
    return util::fail("Failed to create EBU R128 normalizer: channel count and rate must be positive");
  ebur128_state* meter = ebur128_init(channels, sample_rate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
  if (meter == nullptr) return util::fail("Failed to create EBU R128 normalizer: the meter could not be built");
  std::size_t length = sample_rate / 100;
  if (length < 2) length = 1;
  return LoudnessNormalizer(meter, length);
}

std::vector<float> LoudnessNormalizer::normalize_loudness(std::span<const float> samples) {
  std::vector<float> out;
  out.reserve(samples.size());
  auto* meter = static_cast<ebur128_state*>(meter_.get());
  for (float x : samples) {
    pending_.push_back(x);
    if (pending_.size() >= METER_BLOCK) {
      const int rc = ebur128_add_frames_float(meter, pending_.data(), pending_.size() / meter->channels);
      if (rc != EBUR128_SUCCESS) {
        CZ_WARN("Failed to add frames to EBU R128: {}", ebur128_error_text(rc));
      } else {
        double loudness = 0.0;
        // Silence measures as minus infinity, which fails isfinite and leaves the previous gain in
        // force.
        if (ebur128_loudness_global(meter, &loudness) == EBUR128_SUCCESS && std::isfinite(loudness) &&
            loudness < 0.0) {
          // A loudness of -33 gives 10^(10/20), about 3.16, which already applies to the sample
          // that completed the block.
          gain_ = static_cast<float>(std::pow(10.0, (TARGET_LUFS - loudness) / 20.0));
        }
      }
      pending_.clear();
    }
    out.push_back(limiter_.push(x * gain_));
  }
  return out;
}

}  // namespace corvane::audio::pipeline
