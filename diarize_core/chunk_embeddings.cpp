#include "diarize_core/chunk_embeddings.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "diarize_core/fbank.h"

namespace corvane::diarize_core {
namespace {

constexpr std::size_t MIN_FBANK_ROWS = 10;
constexpr double MASK_FRAMES_PER_SECOND = 58.9;

using BackboneFeatures = ChunkBackboneFeatures;

DiarizeResult<BackboneFeatures> run_backbone(OrtSession& backbone, const FbankFeatures& rows) {
  std::vector<float> input;
  input.reserve(rows.size() * FBANK_MEL_BINS);
  for (const FbankRow& row : rows) input.insert(input.end(), row.begin(), row.end());
  const std::int64_t shape[] = {1, static_cast<std::int64_t>(rows.size()), static_cast<std::int64_t>(FBANK_MEL_BINS)};
  auto output = backbone.run_float("fbank", input, shape, backbone.first_output_name());
  if (!output) return std::unexpected(output.error());
  const auto& dims = output->shape;
  const bool four_dims = dims.size() == 4 && dims[0] == 1 && dims[1] >= 0 && dims[2] >= 0 && dims[3] >= 0;
  if (!four_dims || static_cast<std::size_t>(dims[1] * dims[2] * dims[3]) != output->values.size()) {
    return diarize_fail(fmt::format("backbone output has shape [{}]; expected four dimensions [1, C, F, T]",
                                    fmt::join(dims, ", ")));
  }
  return BackboneFeatures{std::move(output->values), static_cast<std::size_t>(dims[1] * dims[2]),
                          static_cast<std::size_t>(dims[3])};
}

DiarizeResult<void> check_segmentation(const ChunkSegOutput& seg) {
  const std::size_t v = seg.activity.size();
  if (seg.overlap.size() != v || seg.active_frames.size() != v) {
    return diarize_fail(fmt::format("chunk segmentation has {} activity, {} overlap and {} active-frame entries",
                                    v, seg.overlap.size(), seg.active_frames.size()));
  }
  for (std::size_t w = 0; w < v; ++w) {
    if (seg.activity[w].size() != SEG_FRAMES || seg.overlap[w].size() != SEG_FRAMES) {
      return diarize_fail(fmt::format("chunk segmentation window {} has {} activity and {} overlap frames, not {}", w,
                                      seg.activity[w].size(), seg.overlap[w].size(), SEG_FRAMES));
    }
  }
  return {};
}

// The speaker's clean-speech weight per backbone frame: its window's frames on the chunk's mask grid, mapped
// proportionally onto the T backbone frames.
std::vector<float> backbone_mask(const ChunkSegOutput& seg, std::size_t w, std::size_t s, std::size_t frames) {
  std::vector<float> mask(CHUNK_MASK_FRAMES, 0.0f);
  const auto offset = static_cast<std::size_t>(MASK_FRAMES_PER_SECOND * static_cast<double>(w));
  for (std::size_t k = 0; k < SEG_FRAMES; ++k) {
    const float a = seg.activity[w][k][s] > 0.5f ? 1.0f : 0.0f;
    const float value = a * (1.0f - seg.overlap[w][k]);
    if (offset + k < CHUNK_MASK_FRAMES) mask[offset + k] = std::max(mask[offset + k], value);
  }
  std::vector<float> u(frames, 0.0f);
  for (std::size_t m = 0; m < CHUNK_MASK_FRAMES; ++m) {
    if (!(mask[m] > 0.0f)) continue;
    const std::size_t t = std::min(frames - 1, m * frames / CHUNK_MASK_FRAMES);
    u[t] = std::max(u[t], mask[m]);
  }
  return u;
}

// The embeddings of one chunk are pooled and projected side by side, one embedding per vector lane: every lane
// sums its own terms in the order of the one-embedding form (features and frames ascending, one rounding for
// each product and each sum, nothing fused; this file is built without contraction), so each embedding keeps
// the bits it has alone, while one pass over the backbone features serves all of them.
constexpr std::size_t LANES = 8;
constexpr std::size_t BLOCKS = 4;  // lane vectors summed together: independent sums that hide the adder's latency
constexpr std::size_t GROUP = LANES * BLOCKS;
typedef float Lanes __attribute__((vector_size(LANES * sizeof(float))));

// Vectors pass by reference and load and store through memcpy: the vector type is wider than the default build's
// registers. A scalar operand of a vector operation stands for itself in every lane.
inline void load(Lanes& v, const float* p) { std::memcpy(&v, p, sizeof v); }
inline void store(float* p, const Lanes& v) { std::memcpy(p, &v, sizeof v); }

// For each of the D feature rows of `x` (T frames each) and each lane e: the mask-weighted sum of the row over
// the frames, divided by the lane's weight (the mean), into means[i·lanes + e]; then the mask-weighted sum of the
// squared distances to that mean into spreads[i·lanes + e]. masks[t·lanes + e] is lane e's weight of frame t;
// `lanes` is a multiple of GROUP.
__attribute__((target_clones("avx", "default"))) void weighted_sums(const float* x, std::size_t d, std::size_t frames,
                                                                   const float* masks, const float* weights,
                                                                   std::size_t lanes, float* means, float* spreads) {
  for (std::size_t g = 0; g < lanes; g += GROUP) {
    Lanes weight[BLOCKS], m{};
    for (std::size_t b = 0; b < BLOCKS; ++b) load(weight[b], weights + g + b * LANES);
    for (std::size_t i = 0; i < d; ++i) {
      const float* row = x + i * frames;
      Lanes sum[BLOCKS] = {};
      for (std::size_t t = 0; t < frames; ++t) {
        for (std::size_t b = 0; b < BLOCKS; ++b) {
          load(m, masks + t * lanes + g + b * LANES);
          sum[b] += row[t] * m;
        }
      }
      Lanes mean[BLOCKS], spread[BLOCKS] = {};
      for (std::size_t b = 0; b < BLOCKS; ++b) mean[b] = sum[b] / weight[b];
      for (std::size_t t = 0; t < frames; ++t) {
        for (std::size_t b = 0; b < BLOCKS; ++b) {
          load(m, masks + t * lanes + g + b * LANES);
          const Lanes diff = row[t] - mean[b];
          spread[b] += m * (diff * diff);
        }
      }
      for (std::size_t b = 0; b < BLOCKS; ++b) {
        store(means + i * lanes + g + b * LANES, mean[b]);
        store(spreads + i * lanes + g + b * LANES, spread[b]);
      }
    }
  }
}

// out[o·lanes + e] = bias[o] + Σ_k weight[o·width + k] · pooled[k·lanes + e], k ascending, for every output o.
// The k axis is walked in blocks whose pooled rows stay in the second-level cache while every output takes them;
// each output's sums rest in `out` between blocks, which leaves their order as it is.
__attribute__((target_clones("avx", "default"))) void fc_lanes(const float* weight, const float* bias,
                                                              std::size_t outputs, std::size_t width,
                                                              const float* pooled, std::size_t lanes, float* out) {
  constexpr std::size_t K_BLOCK = 256;
  for (std::size_t o = 0; o < outputs; ++o) {
    for (std::size_t e = 0; e < lanes; ++e) out[o * lanes + e] = bias[o];
  }
  for (std::size_t k0 = 0; k0 < width; k0 += K_BLOCK) {
    const std::size_t k1 = std::min(width, k0 + K_BLOCK);
    for (std::size_t o = 0; o < outputs; ++o) {
      const float* row = weight + o * width;
      for (std::size_t g = 0; g < lanes; g += GROUP) {
        Lanes acc[BLOCKS], p{};
        for (std::size_t b = 0; b < BLOCKS; ++b) load(acc[b], out + o * lanes + g + b * LANES);
        for (std::size_t k = k0; k < k1; ++k) {
          for (std::size_t b = 0; b < BLOCKS; ++b) {
            load(p, pooled + k * lanes + g + b * LANES);
            acc[b] += row[k] * p;
          }
        }
        for (std::size_t b = 0; b < BLOCKS; ++b) store(out + o * lanes + g + b * LANES, acc[b]);
      }
    }
  }
}

// The embeddings of the picked (window, speaker) masks: per mask the weighted means of the D features followed by
// their weighted standard deviations (count-corrected above W = 1), through the FC layer.
std::vector<std::vector<float>> pooled_embeddings(const BackboneFeatures& x, const std::vector<std::vector<float>>& masks,
                                                  const std::vector<float>& weights, std::span<const float> fc_weight,
                                                  std::span<const float> fc_bias) {
  const std::size_t n = masks.size(), d = x.features, frames = x.frames;
  const std::size_t lanes = (n + GROUP - 1) / GROUP * GROUP;
  // Padding lanes have no frames and weight 1; their values are never read.
  std::vector<float> lane_masks(frames * lanes, 0.0f), lane_weights(lanes, 1.0f);
  for (std::size_t e = 0; e < n; ++e) {
    for (std::size_t t = 0; t < frames; ++t) lane_masks[t * lanes + e] = masks[e][t];
    lane_weights[e] = weights[e];
  }
  std::vector<float> pooled(2 * d * lanes), spreads(d * lanes);
  weighted_sums(x.values.data(), d, frames, lane_masks.data(), lane_weights.data(), lanes, pooled.data(),
                spreads.data());
  for (std::size_t i = 0; i < d; ++i) {
    for (std::size_t e = 0; e < lanes; ++e) {
      const float weight = lane_weights[e];
      float variance = spreads[i * lanes + e] / weight;
      if (weight > 1.0f) variance = variance * weight / (weight - 1.0f);
      pooled[(d + i) * lanes + e] = std::sqrt(variance);
    }
  }
  std::vector<float> out(fc_bias.size() * lanes);
  fc_lanes(fc_weight.data(), fc_bias.data(), fc_bias.size(), 2 * d, pooled.data(), lanes, out.data());
  std::vector<std::vector<float>> embeddings(n, std::vector<float>(fc_bias.size()));
  for (std::size_t o = 0; o < fc_bias.size(); ++o) {
    for (std::size_t e = 0; e < n; ++e) embeddings[e][o] = out[o * lanes + e];
  }
  return embeddings;
}

}  // namespace

DiarizeResult<std::optional<ChunkBackboneFeatures>> chunk_backbone_features(OrtSession& backbone,
                                                                            std::span<const float> chunk) {
  const FbankFeatures rows = compute_fbank(chunk);
  if (rows.size() < MIN_FBANK_ROWS) return std::optional<ChunkBackboneFeatures>();
  auto features = run_backbone(backbone, rows);
  if (!features) return std::unexpected(features.error());
  return std::optional<ChunkBackboneFeatures>(std::move(*features));
}

DiarizeResult<std::vector<SpeakerEmbResult>> embed_30s_chunk(OrtSession& backbone, std::span<const float> fc_weight,
                                                             std::span<const float> fc_bias,
                                                             std::span<const float> chunk, const ChunkSegOutput& seg,
                                                             std::uint32_t chunk_index, std::uint32_t hop_seconds,
                                                             std::size_t valid_samples) {
  if (auto checked = check_segmentation(seg); !checked) return std::unexpected(checked.error());
  auto features = chunk_backbone_features(backbone, chunk);
  if (!features) return std::unexpected(features.error());
  return pool_chunk_embeddings(*features, fc_weight, fc_bias, seg, chunk_index, hop_seconds, valid_samples);
}

DiarizeResult<std::vector<SpeakerEmbResult>> pool_chunk_embeddings(const std::optional<ChunkBackboneFeatures>& features,
                                                                   std::span<const float> fc_weight,
                                                                   std::span<const float> fc_bias,
                                                                   const ChunkSegOutput& seg, std::uint32_t chunk_index,
                                                                   std::uint32_t hop_seconds, std::size_t valid_samples) {
  if (auto checked = check_segmentation(seg); !checked) return std::unexpected(checked.error());
  if (!features) return std::vector<SpeakerEmbResult>{};
  const std::size_t pooled_length = 2 * features->features;
  if (fc_weight.size() < fc_bias.size() * pooled_length) {
    return diarize_fail(fmt::format("FC weight holds {} values, fewer than {} outputs × {} pooled values",
                                    fc_weight.size(), fc_bias.size(), pooled_length));
  }

  const std::size_t v = seg.window_count();
  const double step = v > 1 ? 20.0 / static_cast<double>(v - 1) : 0.0;
  const double valid_seconds = static_cast<double>(valid_samples) / static_cast<double>(SAMPLE_RATE);
  std::vector<SpeakerEmbResult> results;
  std::vector<std::vector<float>> masks;
  std::vector<float> weights;
  for (std::size_t w = 0; w < v; ++w) {
    if (step * static_cast<double>(w) + 10.0 > valid_seconds + step) continue;
    for (std::size_t s = 0; s < LOCAL_SPEAKERS; ++s) {
      if (!(seg.active_frames[w][s] > 2.0f)) continue;
      if (features->frames == 0) continue;
      std::vector<float> u = backbone_mask(seg, w, s, features->frames);
      float weight = 0.0f;
      for (float value : u) weight += value;
      if (weight < 1.0f) continue;

      SpeakerEmbResult result;
      result.activity.resize(SEG_FRAMES);
      std::size_t clean = 0;
      for (std::size_t k = 0; k < SEG_FRAMES; ++k) {
        result.activity[k] = seg.activity[w][k][s];
        if (seg.activity[w][k][s] > 0.5f && seg.overlap[w][k] == 0.0f) ++clean;
      }
      result.clean_ratio = static_cast<float>(clean) / static_cast<float>(SEG_FRAMES);
      result.global_window = w + static_cast<std::size_t>(hop_seconds) * chunk_index;
      result.local_speaker = s;
      results.push_back(std::move(result));
      masks.push_back(std::move(u));
      weights.push_back(weight);
    }
  }
  if (results.empty()) return results;
  auto embeddings = pooled_embeddings(*features, masks, weights, fc_weight, fc_bias);
  for (std::size_t e = 0; e < results.size(); ++e) results[e].embedding = std::move(embeddings[e]);
  return results;
}

}  // namespace corvane::diarize_core
