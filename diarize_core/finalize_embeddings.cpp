#include "diarize_core/finalize_embeddings.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string_view>

#include "diarize_core/segmentor_output.h"
#include "diarize_core/clustering/vbx.h"
#include "diarize_core/vector_math.h"
#include "util/log.h"

namespace corvane::diarize_core {
namespace {

constexpr std::string_view kLogTarget = SEGMENTOR_LOG_TARGET;
constexpr float TRAINABLE_CLEAN_RATIO = 0.19f;

bool all_finite(const std::vector<float>& values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

}  // namespace

std::vector<std::size_t> nearest_speaker_labels(const std::vector<SpeakerEmbResult>& embeddings,
                                                const SpeakerClustering& clustering) {
  std::vector<std::size_t> labels(embeddings.size(), 0);
  if (clustering.centroids.empty()) return labels;
  std::vector<std::size_t> speakers;
  std::vector<std::vector<float>> centroids;
  for (std::size_t k = 0; k < clustering.speaker_count; ++k) {
    if (auto it = clustering.centroids.find(k); it != clustering.centroids.end()) {
      speakers.push_back(k);
      centroids.push_back(normalised(it->second));
    }
  }
  if (centroids.empty()) return labels;
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    labels[i] = speakers[closest_by_dot(normalised(embeddings[i].embedding), centroids)];
  }
  return labels;
}

DiarizeResult<DiarizationResult> finalize_speaker_embeddings(const ClusteringSetup& clustering,
                                                             const FrameVoteParams& timeline,
                                                             std::vector<SpeakerEmbResult> embeddings,
                                                             const ProgressCallback& progress,
                                                             const KeepGoing& keep_going, double duration) {
  DiarizationResult result;
  result.duration = round_millis(duration);
  if (embeddings.empty()) return result;

  const std::size_t received = embeddings.size();
  std::erase_if(embeddings, [](const SpeakerEmbResult& e) { return !all_finite(e.embedding); });
  const std::size_t finite = embeddings.size();
  if (finite < received) {
    CZ_WARN("[segmentor] rejecting {} of {} speaker embeddings with non-finite values (corrupt embedding model output)",
            received - finite, received);
  }
  if (finite == 0) {
    return diarize_fail(fmt::format(
        "all {} speaker embeddings are non-finite; aborting diarization (corrupt embedding model output)", received));
  }
  std::stable_sort(embeddings.begin(), embeddings.end(), [](const SpeakerEmbResult& a, const SpeakerEmbResult& b) {
    return a.global_window != b.global_window ? a.global_window < b.global_window : a.local_speaker < b.local_speaker;
  });

  report_progress(progress, 70, "PLDA + VBx clustering...");
  if (stop_requested(keep_going)) return std::unexpected(DiarizeError::cancelled());

  const auto clustering_start = std::chrono::steady_clock::now();
  std::vector<std::vector<float>> all_vectors;
  std::vector<EmbeddingKey> all_keys;
  std::vector<std::vector<float>> clean_vectors;
  std::vector<EmbeddingKey> clean_keys;
  for (const auto& e : embeddings) {
    all_vectors.push_back(e.embedding);
    all_keys.push_back({e.global_window, e.local_speaker});
    if (e.clean_ratio > TRAINABLE_CLEAN_RATIO) {
      clean_vectors.push_back(e.embedding);
      clean_keys.push_back(all_keys.back());
    }
  }
  CZ_INFO("[segmentor] Total={}, trainable(>0.19)={}", embeddings.size(), clean_vectors.size());
  const bool clean_only = !clean_vectors.empty();
  auto speakers = cluster_vbx(clustering, clean_only ? clean_vectors : all_vectors, clean_only ? clean_keys : all_keys,
                              keep_going);
  if (!speakers) return std::unexpected(speakers.error());
  const std::vector<std::size_t> labels = nearest_speaker_labels(embeddings, *speakers);
  CZ_INFO("[segmentor] Clustering: {:.2f}s", seconds_since(clustering_start));

  report_progress(progress, 85, "Building timeline...");
  if (stop_requested(keep_going)) return std::unexpected(DiarizeError::cancelled());

  const auto timeline_start = std::chrono::steady_clock::now();
  const std::size_t speaker_count = speakers->speaker_count;
  if (speaker_count > 0) {
    result.segments = build_timeline_from_embeddings(embeddings, labels, speaker_count, duration, timeline);
  }
  CZ_INFO("[segmentor] Done: {} speakers, {} segments. Timeline: {:.2f}s", speaker_count, result.segments.size(),
          seconds_since(timeline_start));
  report_progress(progress, 100, "Diarization complete");

  result.speaker_embeddings = std::move(speakers->centroids);
  result.speaker_count = speaker_count;
  result.rejected_embeddings = received - finite;
  result.total_embeddings = received;
  return result;
}

}  // namespace corvane::diarize_core
