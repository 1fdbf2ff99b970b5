#include "diarize_core/fbank.h"

#include <kiss_fft.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>

namespace corvane::diarize_core {
namespace {

constexpr float SAMPLE_SCALE = 32768.0f;
constexpr float PREEMPHASIS = 0.97f;
constexpr float LOG_FLOOR = 1.1920929e-7f;

float mel_of(float hz) { return std::log(hz / 700.0f + 1.0f) * 1127.0f; }

struct FftPlanDeleter {
  void operator()(kiss_fft_state* plan) const { kiss_fft_free(plan); }
};
using FftPlan = std::unique_ptr<kiss_fft_state, FftPlanDeleter>;

// A filter bank row together with the span of power bins where it is not zero: the energy sums only that span,
// which gives the same value as summing all 257 terms in order (the others add exact zeros).
struct MelRow {
  std::array<float, FBANK_POWER_BINS> weights;
  std::size_t first = 0;
  std::size_t end = 0;
};

struct ThreadState {
  FftPlan fft;
  std::array<float, FBANK_FRAME_LENGTH> hamming{};
  std::vector<MelRow> mel;
};

ThreadState& thread_state() {
  thread_local std::optional<ThreadState> cached;
  if (!cached) {
    ThreadState state;
    state.fft.reset(kiss_fft_alloc(static_cast<int>(FBANK_FFT_SIZE), 0, nullptr, nullptr));
    if (!state.fft) std::abort();  // allocation of a 512-point plan only fails when memory is exhausted
    for (std::size_t n = 0; n < FBANK_FRAME_LENGTH; ++n) {
      state.hamming[n] = std::cos((static_cast<float>(n) * 6.2831855f) / 399.0f) * -0.46f + 0.54f;
    }
    const MelFilterbank bank = build_mel_filterbank();
    if (bank.size() != FBANK_MEL_BINS) std::abort();
    for (const auto& weights : bank) {
      MelRow row{weights, 0, 0};
      auto nonzero = [](float w) { return w != 0.0f; };
      auto first = std::find_if(weights.begin(), weights.end(), nonzero);
      if (first != weights.end()) {
        auto last = std::find_if(weights.rbegin(), weights.rend(), nonzero);
        row.first = static_cast<std::size_t>(first - weights.begin());
        row.end = static_cast<std::size_t>(weights.rend() - last);
      }
      state.mel.push_back(row);
    }
    cached = std::move(state);
  }
  return *cached;
}

}  // namespace

MelFilterbank build_mel_filterbank() {
  const float mel_low = mel_of(20.0f);
  const float mel_high = mel_of(8000.0f);
  const float delta = (mel_high - mel_low) / 81.0f;
  std::array<float, FBANK_POWER_BINS - 1> bin_mel{};
  for (std::size_t j = 0; j < bin_mel.size(); ++j) {
    bin_mel[j] = std::log((31.25f * static_cast<float>(j)) / 700.0f + 1.0f) * 1127.0f;
  }
  MelFilterbank bank(FBANK_MEL_BINS);
  for (std::size_t b = 0; b < FBANK_MEL_BINS; ++b) {
    const float left = static_cast<float>(b) * delta + mel_low;
    const float centre = static_cast<float>(b + 1) * delta + mel_low;
    const float right = static_cast<float>(b + 2) * delta + mel_low;
    auto& row = bank[b];
    for (std::size_t j = 0; j < bin_mel.size(); ++j) {
      const float up = (bin_mel[j] - left) / (centre - left);
      const float down = (right - bin_mel[j]) / (right - centre);
      row[j] = std::max(0.0f, std::min(up, down));
    }
    row[FBANK_POWER_BINS - 1] = 0.0f;
  }
  return bank;
}

FbankFeatures compute_fbank(std::span<const float> samples) {
  if (samples.size() < FBANK_FRAME_LENGTH) return {};
  std::vector<float> scaled(samples.size());
  std::transform(samples.begin(), samples.end(), scaled.begin(), [](float s) { return s * SAMPLE_SCALE; });
  const std::size_t frames = (scaled.size() - FBANK_FRAME_LENGTH) / FBANK_FRAME_SHIFT + 1;

  ThreadState& state = thread_state();
  FbankFeatures rows(frames);
  std::array<float, FBANK_FRAME_LENGTH> x{};
  std::array<kiss_fft_cpx, FBANK_FFT_SIZE> in{};
  std::array<kiss_fft_cpx, FBANK_FFT_SIZE> out{};
  std::array<float, FBANK_POWER_BINS> power{};

  for (std::size_t i = 0; i < frames; ++i) {
    std::copy_n(scaled.begin() + static_cast<std::ptrdiff_t>(i * FBANK_FRAME_SHIFT), FBANK_FRAME_LENGTH, x.begin());
    float sum = 0.0f;
    for (float v : x) sum += v;
    const float mean = sum / 400.0f;
    for (float& v : x) v -= mean;
    for (std::size_t j = FBANK_FRAME_LENGTH - 1; j >= 1; --j) x[j] -= PREEMPHASIS * x[j - 1];
    x[0] -= PREEMPHASIS * x[0];
    for (std::size_t j = 0; j < FBANK_FRAME_LENGTH; ++j) {
      in[j].r = state.hamming[j] * x[j];
      in[j].i = 0.0f;
    }
    for (std::size_t j = FBANK_FRAME_LENGTH; j < FBANK_FFT_SIZE; ++j) in[j] = {0.0f, 0.0f};
    kiss_fft(state.fft.get(), in.data(), out.data());
    bool finite = true;
    for (std::size_t k = 0; k < FBANK_POWER_BINS; ++k) {
      power[k] = out[k].r * out[k].r + out[k].i * out[k].i;
      finite = finite && std::isfinite(power[k]);
    }
    FbankRow& row = rows[i];
    for (std::size_t b = 0; b < FBANK_MEL_BINS; ++b) {
      const MelRow& mel = state.mel[b];
      // A non-finite power outside the filter's span still reaches the full sum (0·∞ is NaN), so such a frame
      // takes the full sum to keep the value the recipe defines.
      const std::size_t first = finite ? mel.first : 0;
      const std::size_t end = finite ? mel.end : FBANK_POWER_BINS;
      float e = 0.0f;
      for (std::size_t j = first; j < end; ++j) e += mel.weights[j] * power[j];
      // A NaN energy takes the floor too: the comparison with NaN is false.
      row[b] = std::log(e > LOG_FLOOR ? e : LOG_FLOOR);
    }
  }

  for (std::size_t b = 0; b < FBANK_MEL_BINS; ++b) {
    float total = 0.0f;
    for (const auto& row : rows) total += row[b];
    const float mean = total / static_cast<float>(frames);
    for (auto& row : rows) row[b] -= mean;
  }
  return rows;
}

}  // namespace corvane::diarize_core
