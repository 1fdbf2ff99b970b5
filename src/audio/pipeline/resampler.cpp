#include "audio/pipeline/resampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <numbers>
#include <tuple>

#include "util/log.h"

namespace corvane::audio::pipeline {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::pipeline::resampler";
constexpr std::size_t LANES = 8;
}  // namespace

// Rows of the oversampled filter: row r holds the taps for the fractional phase (r - 1) / os, so that cubic
// interpolation can reach one phase below 0 and two above os - 1. Each row is normalised to unit DC gain.
struct SincTable {
  std::size_t len = 0;  // a multiple of LANES
  std::size_t os = 0;
  SincInterpolation interpolation = SincInterpolation::Cubic;
  std::vector<float> rows;
  // Inputs no larger than this in magnitude keep every dot product and every interpolation term finite, so an
  // interpolation weight of exactly zero contributes exactly zero and its dot product may be skipped.
  float plain_limit = 0.0f;

  const float* row(std::size_t r) const { return rows.data() + r * len; }
};

namespace {

double blackman_harris(double x) {  // x in [0, 1]
  constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
  const double w = 2.0 * std::numbers::pi * x;
  return a0 - a1 * std::cos(w) + a2 * std::cos(2.0 * w) - a3 * std::cos(3.0 * w);
}

std::shared_ptr<const SincTable> build_table(std::size_t len, std::size_t os, double cutoff,
                                             SincInterpolation interpolation) {
  auto table = std::make_shared<SincTable>();
  len = (len + LANES - 1) / LANES * LANES;
  table->len = len;
  table->os = os;
  table->interpolation = interpolation;
  const std::size_t n_rows = os + 3;
  table->rows.assign(n_rows * table->len, 0.0f);
  const double half = static_cast<double>(len) / 2.0;
  std::vector<double> taps(len);
  for (std::size_t r = 0; r < n_rows; ++r) {
    const double frac = (static_cast<double>(r) - 1.0) / static_cast<double>(os);
    double sum = 0.0;
    for (std::size_t k = 0; k < len; ++k) {
      // Distance from the output instant to the input sample under tap k.
      const double u = frac + half - 1.0 - static_cast<double>(k);
      const double arg = cutoff * u;
      const double sinc = std::fabs(arg) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * arg) / (std::numbers::pi * arg);
      const double pos = std::clamp((u + half) / static_cast<double>(len), 0.0, 1.0);
      const double win = blackman_harris(pos);
      taps[k] = cutoff * sinc * win * win;
      sum += taps[k];
    }
    float* out = table->rows.data() + r * table->len;
    for (std::size_t k = 0; k < len; ++k) out[k] = static_cast<float>(taps[k] / sum);
  }
  // A dot product is at most max|x| times its row's absolute sum; the interpolation's terms sum at most four
  // such values with weights below 1 each, and a margin of 8 more covers the rounding of the float sums.
  double widest = 0.0;
  for (std::size_t r = 0; r < n_rows; ++r) {
    double abs_sum = 0.0;
    for (std::size_t k = 0; k < len; ++k) abs_sum += std::fabs(static_cast<double>(table->row(r)[k]));
    widest = std::max(widest, abs_sum);
  }
  table->plain_limit = static_cast<float>(static_cast<double>(std::numeric_limits<float>::max()) / (64.0 * widest));
  return table;
}

std::shared_ptr<const SincTable> shared_table(const SincParameters& p, double ratio) {
  const double cutoff = static_cast<double>(p.f_cutoff) * std::min(1.0, ratio);
  using Key = std::tuple<std::size_t, std::size_t, double, int>;
  static std::mutex mutex;
  static std::map<Key, std::shared_ptr<const SincTable>> cache;
  const Key key{p.sinc_len, p.oversampling_factor, cutoff, static_cast<int>(p.interpolation)};
  std::lock_guard lock(mutex);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  auto table = build_table(p.sinc_len, p.oversampling_factor, cutoff, p.interpolation);
  cache.emplace(key, table);
  return table;
}

// Dot products of `x[0..len)` with `count` consecutive rows, in independent lanes so that the compiler can keep
// them in vector registers without reordering any sum.
template <std::size_t Count>
void dot_rows(const SincTable& t, std::size_t first_row, const float* x, float (&result)[Count]) {
  float acc[Count][LANES] = {};
  const float* rows[Count];
  for (std::size_t c = 0; c < Count; ++c) rows[c] = t.row(first_row + c);
  for (std::size_t k = 0; k < t.len; k += LANES) {
    for (std::size_t c = 0; c < Count; ++c)
      for (std::size_t l = 0; l < LANES; ++l) acc[c][l] += x[k + l] * rows[c][k + l];
  }
  for (std::size_t c = 0; c < Count; ++c) {
    float s = 0.0f;
    for (std::size_t l = 0; l < LANES; ++l) s += acc[c][l];
    result[c] = s;
  }
}

// Whether a sample is finite and within the table's plain limit (not-a-number fails the comparison).
bool plain(const SincTable& t, float x) { return std::fabs(x) <= t.plain_limit; }

constexpr std::int64_t NO_SAMPLE = std::numeric_limits<std::int64_t>::min();

// The absolute index of the last sample of `x` (its first at absolute index `first`) that is not plain, else
// `before`.
std::int64_t last_unplain(const SincTable& t, std::span<const float> x, std::int64_t first, std::int64_t before) {
  for (std::size_t i = x.size(); i-- > 0;)
    if (!plain(t, x[i])) return first + static_cast<std::int64_t>(i);
  return before;
}

// The absolute index of the first input sample under the filter window of the output at input position `pos`.
std::int64_t first_tap_of(const SincTable& t, double pos) {
  return static_cast<std::int64_t>(std::floor(pos)) - static_cast<std::int64_t>(t.len / 2) + 1;
}

// The output at input position t (absolute), reading input from `buf` whose first element has absolute index
// `origin`. The caller guarantees that the taps lie inside `buf`. With `plain_window` (every sample under the
// window is plain) and a fractional phase of exactly zero, only the row whose weight is one is computed: the
// other rows are multiplied by exactly zero and add a zero, so the output is the same as with all of them.
float interpolate_at(const SincTable& t, const float* buf, std::int64_t origin, double pos, bool plain_window) {
  const double floor_pos = std::floor(pos);
  const double x = (pos - floor_pos) * static_cast<double>(t.os);
  auto p = static_cast<std::size_t>(x);
  if (p >= t.os) p = t.os - 1;
  const float f = static_cast<float>(x - static_cast<double>(p));
  const float* window = buf + (first_tap_of(t, pos) - origin);
  if (f == 0.0f && plain_window) {
    float y[1];
    dot_rows(t, p + 1, window, y);  // phase p: y[1] of the cubic form below, y[0] of the linear one
    return y[0];
  }
  if (t.interpolation == SincInterpolation::Linear) {
    float y[2];
    dot_rows(t, p + 1, window, y);
    return y[0] + f * (y[1] - y[0]);
  }
  float y[4];
  dot_rows(t, p, window, y);  // phases p - 1 .. p + 2
  const float a1 = -y[0] / 3.0f - y[1] / 2.0f + y[2] - y[3] / 6.0f;
  const float a2 = (y[0] + y[2]) / 2.0f - y[1];
  const float a3 = (y[3] - y[0]) / 6.0f + (y[1] - y[2]) / 2.0f;
  return y[1] + f * (a1 + f * (a2 + f * a3));
}

}  // namespace

SincParameters sinc_interpolation_parameters(std::uint32_t source_rate, std::uint32_t target_rate) {
  const double x = static_cast<double>(target_rate) / static_cast<double>(source_rate);
  SincParameters p;
  std::size_t len = 0;
  if (x >= 2.0) {
    p.band = "High-quality upsampling", len = 512, p.interpolation = SincInterpolation::Cubic;
  } else if (x >= 1.5) {
    p.band = "Moderate upsampling", len = 384, p.interpolation = SincInterpolation::Cubic;
  } else if (x > 1.0) {
    p.band = "Small upsampling", len = 256, p.interpolation = SincInterpolation::Linear;
  } else if (x <= 0.5) {
    p.band = "Anti-aliased downsampling", len = 512, p.interpolation = SincInterpolation::Cubic;
  } else {
    p.band = "Moderate downsampling", len = 384, p.interpolation = SincInterpolation::Linear;
  }
  p.sinc_len = len;
  p.oversampling_factor = len;
  CZ_DEBUG("{}: {}Hz → {}Hz (ratio: {:.2}x)", p.band, source_rate, target_rate, x);
  return p;
}

util::Result<SincResampler> SincResampler::create(double ratio, double max_relative_ratio,
                                                  const SincParameters& params, std::size_t chunk_size) {
  if (!(ratio > 0.0) || !std::isfinite(ratio)) return util::fail(fmt::format("Invalid resampling ratio: {}", ratio));
  if (!(max_relative_ratio >= 1.0))
    return util::fail(fmt::format("Invalid maximum relative ratio: {}", max_relative_ratio));
  if (chunk_size == 0) return util::fail("Invalid chunk size: 0");
  if (params.sinc_len < 2 || params.oversampling_factor == 0)
    return util::fail(fmt::format("Invalid sinc parameters: length {}, oversampling {}", params.sinc_len,
                                  params.oversampling_factor));
  SincResampler r;
  r.table_ = shared_table(params, ratio);
  r.ratio_ = ratio;
  r.step_ = 1.0 / ratio;
  r.chunk_size_ = chunk_size;
  // Silence before the first input sample, as much as the first outputs' windows reach back.
  r.buffer_.assign(r.table_->len, 0.0f);
  r.origin_ = -static_cast<std::int64_t>(r.table_->len);
  return r;
}

util::Result<std::vector<float>> SincResampler::process(std::span<const float> chunk) {
  if (finished_) return util::fail("Resampler already flushed");
  if (chunk.size() != chunk_size_)
    return util::fail(fmt::format("Expected {} input samples, got {}", chunk_size_, chunk.size()));
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
  last_unplain_ = last_unplain(*table_, chunk, input_total_, last_unplain_);
  input_total_ += static_cast<std::int64_t>(chunk.size());
  const auto half = static_cast<std::int64_t>(table_->len / 2);
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(std::ceil(static_cast<double>(chunk.size()) * ratio_)) + 2);
  for (;;) {
    const double pos = static_cast<double>(next_output_) * step_;
    const auto i0 = static_cast<std::int64_t>(std::floor(pos));
    if (i0 + half >= input_total_) break;  // the window's last tap has not arrived yet
    out.push_back(interpolate_at(*table_, buffer_.data(), origin_, pos, last_unplain_ < first_tap_of(*table_, pos)));
    ++next_output_;
  }
  // Keep only what the next output's window needs.
  const auto next_i0 = static_cast<std::int64_t>(std::floor(static_cast<double>(next_output_) * step_));
  const std::int64_t keep_from = next_i0 - half + 1;
  if (keep_from > origin_) {
    const auto drop = static_cast<std::size_t>(std::min<std::int64_t>(keep_from - origin_,
                                                                       static_cast<std::int64_t>(buffer_.size())));
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(drop));
    origin_ += static_cast<std::int64_t>(drop);
  }
  return out;
}

util::Result<std::vector<float>> SincResampler::process_last(std::span<const float> partial) {
  if (finished_) return util::fail("Resampler already flushed");
  if (partial.size() > chunk_size_)
    return util::fail(fmt::format("Expected at most {} input samples, got {}", chunk_size_, partial.size()));
  finished_ = true;
  buffer_.insert(buffer_.end(), partial.begin(), partial.end());
  last_unplain_ = last_unplain(*table_, partial, input_total_, last_unplain_);
  input_total_ += static_cast<std::int64_t>(partial.size());
  // Silence after the end, as far as the last outputs' windows reach.
  buffer_.insert(buffer_.end(), table_->len + 1, 0.0f);
  std::vector<float> out;
  for (;;) {
    const double pos = static_cast<double>(next_output_) * step_;
    if (!(pos < static_cast<double>(input_total_))) break;
    out.push_back(interpolate_at(*table_, buffer_.data(), origin_, pos, last_unplain_ < first_tap_of(*table_, pos)));
    ++next_output_;
  }
  return out;
}

util::Result<std::vector<float>> resample(std::span<const float> samples, std::uint32_t source_rate,
                                          std::uint32_t target_rate) {
  if (source_rate == 0) return util::fail(fmt::format("Invalid sample rate: {}", source_rate));
  if (target_rate == 0) return util::fail(fmt::format("Invalid sample rate: {}", target_rate));
  if (samples.empty()) return std::vector<float>{};
  if (source_rate == target_rate) return std::vector<float>(samples.begin(), samples.end());
  const SincParameters params = sinc_interpolation_parameters(source_rate, target_rate);
  const double ratio = static_cast<double>(target_rate) / static_cast<double>(source_rate);
  auto converter = SincResampler::create(ratio, 2.0, params, samples.size());
  if (!converter) return util::fail(converter.error());
  const SincTable& table = *converter->table_;
  // The whole input between silences wide enough for every window.
  const auto pad = static_cast<std::int64_t>(table.len) + 1;
  std::vector<float> padded(samples.size() + 2 * static_cast<std::size_t>(pad), 0.0f);
  std::copy(samples.begin(), samples.end(), padded.begin() + pad);
  const std::uint64_t n = samples.size();
  const std::uint64_t m = (n * target_rate + source_rate - 1) / source_rate;
  // The samples that are not plain, in order; `next` is the first of them that a window may still reach.
  std::vector<std::int64_t> unplain;
  for (std::size_t i = 0; i < samples.size(); ++i)
    if (!plain(table, samples[i])) unplain.push_back(static_cast<std::int64_t>(i));
  auto next = unplain.begin();
  const auto len = static_cast<std::int64_t>(table.len);
  std::vector<float> out(m);
  for (std::uint64_t j = 0; j < m; ++j) {
    const double pos = static_cast<double>(j) * converter->step_;
    const std::int64_t first_tap = first_tap_of(table, pos);
    while (next != unplain.end() && *next < first_tap) ++next;
    const bool plain_window = next == unplain.end() || *next >= first_tap + len;
    out[j] = interpolate_at(table, padded.data(), -pad, pos, plain_window);
  }
  CZ_DEBUG("Resampling complete: {} samples → {} samples", n, m);
  return out;
}

std::vector<float> resample_audio(std::span<const float> samples, std::uint32_t source_rate,
                                  std::uint32_t target_rate) {
  auto out = resample(samples, source_rate, target_rate);
  if (!out) {
    CZ_DEBUG("Resampling failed: {}, returning original audio", out.error());
    return std::vector<float>(samples.begin(), samples.end());
  }
  return std::move(*out);
}

}  // namespace corvane::audio::pipeline
