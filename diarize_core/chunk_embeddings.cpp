#include "diarize_core/chunk_embeddings.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>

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

// Weighted means of the D features followed by their weighted standard deviations (count-corrected above W = 1).
std::vector<float> pooled_statistics(const BackboneFeatures& x, const std::vector<float>& u, float weight) {
  const std::size_t d = x.features, frames = x.frames;
  std::vector<float> pooled(2 * d);
  for (std::size_t i = 0; i < d; ++i) {
    const float* row = x.values.data() + i * frames;
    float sum = 0.0f;
    for (std::size_t t = 0; t < frames; ++t) sum += row[t] * u[t];
    const float mean = sum / weight;
    float spread = 0.0f;
    for (std::size_t t = 0; t < frames; ++t) {
      const float diff = row[t] - mean;
      spread += u[t] * (diff * diff);
    }
    float variance = spread / weight;
    if (weight > 1.0f) variance = variance * weight / (weight - 1.0f);
    pooled[i] = mean;
    pooled[d + i] = std::sqrt(variance);
  }
  return pooled;
}

std::vector<float> fc_layer(std::span<const float> weight, std::span<const float> bias,
                            const std::vector<float>& pooled) {
  std::vector<float> embedding(bias.size());
  const std::size_t width = pooled.size();
  for (std::size_t o = 0; o < bias.size(); ++o) {
    float acc = bias[o];
    const float* row = weight.data() + o * width;
    for (std::size_t k = 0; k < width; ++k) acc += row[k] * pooled[k];
    embedding[o] = acc;
  }
  return embedding;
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
  for (std::size_t w = 0; w < v; ++w) {
    if (step * static_cast<double>(w) + 10.0 > valid_seconds + step) continue;
    for (std::size_t s = 0; s < LOCAL_SPEAKERS; ++s) {
      if (!(seg.active_frames[w][s] > 2.0f)) continue;
      if (features->frames == 0) continue;
      const std::vector<float> u = backbone_mask(seg, w, s, features->frames);
      float weight = 0.0f;
      for (float value : u) weight += value;
      if (weight < 1.0f) continue;

      SpeakerEmbResult result;
      result.embedding = fc_layer(fc_weight, fc_bias, pooled_statistics(*features, u, weight));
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
    }
  }
  return results;
}

}  // namespace corvane::diarize_core
