// Log-mel filterbank features for the speaker-embedding models: 16 kHz mono samples (floats, nominally −1 … 1)
// become one row of 80 log energies per 10 ms, mean-normalised over the whole call. The recipe is fixed: samples
// scaled by 32768, 400-sample frames every 160 samples with no padding (only whole frames), DC offset removed,
// pre-emphasis 0.97, a Hamming window, the power spectrum of a 512-point FFT, 80 triangular mel filters between
// 20 Hz and 8 kHz and a log floored at 2^-23; no dither, no energy term, no variance normalisation. Every step
// is single precision.
//
// Never fails: an input shorter than one frame gives no rows. Reentrant: each thread keeps its own FFT plan,
// window and filter bank, built on its first call, so no lock is taken.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace corvane::diarize_core {

inline constexpr std::size_t FBANK_MEL_BINS = 80;
inline constexpr std::size_t FBANK_FRAME_LENGTH = 400;
inline constexpr std::size_t FBANK_FRAME_SHIFT = 160;
inline constexpr std::size_t FBANK_FFT_SIZE = 512;
inline constexpr std::size_t FBANK_POWER_BINS = FBANK_FFT_SIZE / 2 + 1;  // 257, bins 0 … 256

using FbankRow = std::array<float, FBANK_MEL_BINS>;
// Rows in time order; row i describes samples i·160 … i·160 + 399.
using FbankFeatures = std::vector<FbankRow>;
// Row b is the triangular filter of mel bin b over the 257 power bins; bin 0 and bin 256 are always 0.
using MelFilterbank = std::vector<std::array<float, FBANK_POWER_BINS>>;

// (length − 400) / 160 + 1 rows when at least 400 samples are given, else none.
FbankFeatures compute_fbank(std::span<const float> samples);

// The 80 × 257 filter bank on the 1127·ln(1 + f/700) mel scale.
MelFilterbank build_mel_filterbank();

}  // namespace corvane::diarize_core
