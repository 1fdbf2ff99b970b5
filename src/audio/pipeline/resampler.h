// Windowed-sinc sample-rate conversion for one channel.
//
// `sinc_interpolation_parameters` chooses the filter for a pair of rates (sinc length = oversampling factor,
// cubic or linear interpolation between the oversampled points, cutoff 0.95 of the lower rate's Nyquist
// frequency, Blackman-Harris squared window). `SincResampler` is the persistent converter of a live stream: it
// takes fixed blocks and keeps the history the filter needs, so consecutive blocks join without seams.
// `resample` converts one buffer in one piece.
//
// Alignment: output sample j always stands for input time j x source / target, so output and input start at the
// same instant. The persistent form holds back the outputs whose filter window reaches past the input given so
// far (half a sinc length of input); the one-shot form treats the audio beyond both ends as silence and returns
// ceil(n x target / source) samples.
//
// Filter tables are built once per parameter set and shared between converters (thread-safe). A converter itself
// has one owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace corvane::audio::pipeline {

enum class SincInterpolation { Cubic, Linear };
enum class WindowFunction { BlackmanHarris2 };

struct SincParameters {
  std::size_t sinc_len = 0;
  float f_cutoff = 0.95f;  // relative to the Nyquist frequency of the lower rate
  std::size_t oversampling_factor = 0;
  SincInterpolation interpolation = SincInterpolation::Cubic;
  WindowFunction window = WindowFunction::BlackmanHarris2;
  std::string band;  // "Anti-aliased downsampling", "Moderate downsampling", "Small upsampling", ...
};

SincParameters sinc_interpolation_parameters(std::uint32_t source_rate, std::uint32_t target_rate);

struct SincTable;

class SincResampler {
  // The one-shot form runs the same filter over a padded copy of its input.
  friend util::Result<std::vector<float>> resample(std::span<const float>, std::uint32_t, std::uint32_t);

 public:
  // `ratio` = target / source. Errors for a non-positive ratio, a relative-ratio limit below 1, a zero chunk size
  // or parameters without taps.
  static util::Result<SincResampler> create(double ratio, double max_relative_ratio, const SincParameters& params,
                                            std::size_t chunk_size);

  // Takes exactly `chunk_size()` samples and returns every output that the input so far completes.
  util::Result<std::vector<float>> process(std::span<const float> chunk);
  // Takes the last, possibly partial or empty, block (at most `chunk_size()` samples) and flushes the filter:
  // returns every output up to the end of the input, the audio beyond it counting as silence, so that the whole
  // stream gives ceil(n x ratio) outputs as the one-shot form does. The converter takes no input afterwards.
  util::Result<std::vector<float>> process_last(std::span<const float> partial);

  std::size_t chunk_size() const { return chunk_size_; }
  double ratio() const { return ratio_; }

 private:
  SincResampler() = default;

  std::shared_ptr<const SincTable> table_;
  double ratio_ = 1.0;
  double step_ = 1.0;  // input samples per output sample
  std::size_t chunk_size_ = 0;
  std::vector<float> buffer_;   // input history; buffer_[0] is absolute input index `origin_`
  std::int64_t origin_ = 0;
  std::uint64_t next_output_ = 0;
  std::int64_t input_total_ = 0;
  // The absolute index of the last input sample so large or non-finite that no output term may be skipped.
  std::int64_t last_unplain_ = std::numeric_limits<std::int64_t>::min();
  bool finished_ = false;
};

// Errors: "Invalid sample rate: {}" for a zero rate, and the converter's construction errors.
util::Result<std::vector<float>> resample(std::span<const float> samples, std::uint32_t source_rate,
                                          std::uint32_t target_rate);
// `resample` that never fails: on an error the input comes back unchanged.
std::vector<float> resample_audio(std::span<const float> samples, std::uint32_t source_rate,
                                  std::uint32_t target_rate);

}  // namespace corvane::audio::pipeline
