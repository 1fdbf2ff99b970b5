/*
 * Groups speaker embeddings in two stages: an agglomerative partition gives the starting groups,
 * then a variational loop reweighs them, and groups whose weight ends too low are dropped. Two
 * forms of each embedding travel side by side: the normalised one serves the first partition and
 * the nearest-centroid choice, the one as given serves the PLDA features and the means. Labels
 * change meaning on the way (AHC cluster, position among the active speakers, K-Means group) and
 * become dense only at the end. keep_going is passed to the three clustering steps, and an error
 * from any of them ends the call.
 */
#include "diarize_core/clustering/vbx.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>

#include "diarize_core/clustering/ahc.h"
#include "diarize_core/clustering/kmeans.h"
#include "diarize_core/segmentor_output.h"
#include "diarize_core/vector_math.h"
#include "util/debug_format.h"
#include "util/log.h"

namespace corvane::diarize_core {
namespace {

constexpr std::string_view kLogTarget = SEGMENTOR_LOG_TARGET;
constexpr int VBX_ITERATIONS = 20;
constexpr float VBX_THRESHOLD = 1e-4f;
constexpr float INITIAL_SHARPENING = 7.0f;

// "{:.0e}" without the exponent's padding and plus sign, so 1e-7 prints as "1e-7" and 1e7 as "1e7".
std::string short_exponent(double value) {
  // 1e-7 is first formatted as "1e-07"; the exponent "-07" is split into the sign "-" and "07",
  // and the leading zero is dropped.
  std::string text = fmt::format("{:.0e}", value);
  const std::size_t e = text.find('e');
  if (e == std::string::npos) return text;
  std::string exponent = text.substr(e + 1);
  std::string sign;
  if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) {
    if (exponent[0] == '-') sign = "-";
    exponent.erase(0, 1);
  }
  // For an exponent of only zeros the search finds nothing, and size − 1 keeps the last digit:
  // "1e+00" becomes "1e0".
  const std::size_t first = std::min(exponent.find_first_not_of('0'), exponent.size() - 1);
  return text.substr(0, e + 1) + sign + exponent.substr(first);
}

double elapsed_seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

// Alternates between speaker models computed from gamma and a new gamma and pi computed from those
// models. x has one row per embedding, gamma one row per embedding and one column per speaker;
// initial_gamma must have that shape. With max_iterations 0 the result is the starting gamma, a
// uniform pi and an objective of minus infinity.
DiarizeResult<VbxResult> vbx(const RowMatrix& x, std::span<const float> phi, std::size_t k_count,
                             const std::optional<RowMatrix>& initial_gamma, int max_iterations, float fa, float fb,
                             float threshold, const KeepGoing& keep_going) {
  const Eigen::Index t_count = x.rows();
  const Eigen::Index d_count = static_cast<Eigen::Index>(phi.size());
  const Eigen::Index k = static_cast<Eigen::Index>(k_count);
  VbxResult out;
  out.pi.assign(k_count, 1.0f / static_cast<float>(k_count));
  out.gamma = initial_gamma ? *initial_gamma : RowMatrix::Constant(t_count, k, 1.0f / static_cast<float>(k_count));
  out.objective = -std::numeric_limits<float>::infinity();

  const Eigen::Map<const Eigen::VectorXf> phi_v(phi.data(), d_count);
  Eigen::VectorXf g(t_count);
  RowMatrix rho = RowMatrix::Zero(t_count, d_count);
  const Eigen::Index shared = std::min<Eigen::Index>(x.cols(), d_count);
  for (Eigen::Index t = 0; t < t_count; ++t) {
    float squares = 0.0f;
    for (Eigen::Index d = 0; d < x.cols(); ++d) squares += x(t, d) * x(t, d);
    // g[t] is the same for every speaker, so it cancels out when gamma is normalised and only
    // shifts the objective.
    g[t] = -0.5f * (squares + static_cast<float>(d_count) * 1.837877f);
    for (Eigen::Index d = 0; d < shared; ++d) rho(t, d) = x(t, d) * std::sqrt(phi[static_cast<std::size_t>(d)]);
  }

  const float ratio = fa / fb;
  float previous = 0.0f;
  for (int iteration = 0; iteration < max_iterations; ++iteration) {
    if (stop_requested(keep_going)) return std::unexpected(DiarizeError::cancelled());
    const Eigen::VectorXf n = out.gamma.colwise().sum().transpose();
    RowMatrix inv_l(k, d_count);
    for (Eigen::Index s = 0; s < k; ++s) {
      // Shrinkage per speaker and dimension: with phi = 3 and ratio · n = 1 it is 1/(1 + 3) =
      // 0.25. A speaker with no mass gets 1 here and an alpha of 0, since its weighted sum is 0
      // too.
      for (Eigen::Index d = 0; d < d_count; ++d) inv_l(s, d) = 1.0f / (1.0f + phi_v[d] * (ratio * n[s]));
    }
    const RowMatrix weighted = out.gamma.transpose() * rho;  // K × D: Σ_t gamma[t][s]·rho[t][d]
    RowMatrix alpha(k, d_count);
    for (Eigen::Index s = 0; s < k; ++s) {
      for (Eigen::Index d = 0; d < d_count; ++d) alpha(s, d) = weighted(s, d) * (ratio * inv_l(s, d));
    }
    Eigen::VectorXf penalty(k);  // 0.5 · Σ_d Phi[d]·(invL + alpha²)
    for (Eigen::Index s = 0; s < k; ++s) {
      float sum = 0.0f;
      for (Eigen::Index d = 0; d < d_count; ++d) sum += phi_v[d] * (inv_l(s, d) + alpha(s, d) * alpha(s, d));
      penalty[s] = 0.5f * sum;
    }
    const RowMatrix projections = rho * alpha.transpose();  // T × K
    Eigen::VectorXf lpi(k);
    // The small term keeps the logarithm finite for a speaker whose pi has fallen to 0.
    for (Eigen::Index s = 0; s < k; ++s) lpi[s] = std::log(out.pi[static_cast<std::size_t>(s)] + 1e-8f);

    float log_px_total = 0.0f;
    for (Eigen::Index t = 0; t < t_count; ++t) {
      Eigen::VectorXf scores(k);
      float m = -std::numeric_limits<float>::infinity();
      for (Eigen::Index s = 0; s < k; ++s) {
        scores[s] = fa * (projections(t, s) - penalty[s] + g[t]) + lpi[s];
        m = std::max(m, scores[s]);
      }
      float log_px = -std::numeric_limits<float>::infinity();
      // Log of a sum of exponentials, with the maximum taken out first so that the largest term is
      // exp(0) = 1. For scores −1000 and −1001 the plain exponentials would both underflow to 0;
      // here the sum is 1 + 0.368, and log_px is −1000 + 0.313.
      if (k > 0) {
        float sum = 0.0f;
        for (Eigen::Index s = 0; s < k; ++s) sum += std::exp(scores[s] - m);
        log_px = m + std::log(sum);
      }
      log_px_total += log_px;
      float row_sum = 0.0f;
      for (Eigen::Index s = 0; s < k; ++s) {
        out.gamma(t, s) = std::exp(scores[s] - log_px);
        row_sum += out.gamma(t, s);
      }
      for (Eigen::Index s = 0; s < k; ++s) {
        // Dividing again removes rounding drift. A row sum of 0 or NaN fails the test and gives an
        // even row instead.
        out.gamma(t, s) = row_sum > 0.0f ? out.gamma(t, s) / row_sum : 1.0f / static_cast<float>(k);
      }
    }
    const Eigen::VectorXf column_sums = out.gamma.colwise().sum().transpose();
    const float total = column_sums.sum();
    // Each row of gamma sums to about 1, so total is close to the number of embeddings and pi is
    // the mean share of each speaker.
    for (Eigen::Index s = 0; s < k; ++s) out.pi[static_cast<std::size_t>(s)] = column_sums[s] / total;

    float regulariser = 0.0f;
    for (Eigen::Index s = 0; s < k; ++s) {
      for (Eigen::Index d = 0; d < d_count; ++d) {
        // Uses the inv_l and alpha that produced this iteration's scores, not values recomputed
        // from the new gamma.
        regulariser += std::log(inv_l(s, d)) - inv_l(s, d) - alpha(s, d) * alpha(s, d) + 1.0f;
      }
    }
    const float objective = log_px_total + (fb * 0.5f) * regulariser;
    out.objective = objective;
    // The first iteration has no predecessor to compare with. A falling objective also stops the
    // loop, since its gain is negative; gamma and pi keep the values of the iteration that
    // stopped.
    if (iteration > 0 && objective - previous < threshold) break;
    previous = objective;
  }
  return out;
}

DiarizeResult<SpeakerClustering> cluster_vbx(const ClusteringSetup& setup,
                                             const std::vector<std::vector<float>>& embeddings,
                                             const std::vector<EmbeddingKey>& keys, const KeepGoing& keep_going) {
  SpeakerClustering result;
  const std::size_t t_count = std::min(embeddings.size(), keys.size());
  if (t_count == 0) return result;
  // A single embedding needs no clustering: it becomes speaker 0 and, as given, its own centroid.
  if (t_count == 1) {
    result.key_speakers[keys[0]] = 0;
    result.centroids[0] = embeddings[0];
    result.speaker_count = 1;
    return result;
  }
  const std::vector<std::vector<float>> inputs(embeddings.begin(), embeddings.begin() + static_cast<long>(t_count));
  const std::vector<EmbeddingKey> used_keys(keys.begin(), keys.begin() + static_cast<long>(t_count));

  // 1. The agglomerative first partition of the normalised embeddings.
  const auto ahc_start = std::chrono::steady_clock::now();
  std::vector<std::vector<float>> points;
  points.reserve(t_count);
  for (const auto& e : inputs) points.push_back(normalised(e));
  auto ahc = bounded_agglomerative_labels(points, used_keys, setup.ahc_threshold, keep_going);
  if (!ahc) return std::unexpected(ahc.error());
  // Labels count from 0, so the largest plus one is the number of columns that the starting gamma
  // needs.
  const std::size_t a_count = *std::max_element(ahc->begin(), ahc->end()) + std::size_t{1};
  CZ_INFO("[segmentor] AHC: {} embeddings -> {} clusters in {}ms (t={})", t_count, a_count,
          static_cast<long long>(elapsed_seconds(ahc_start) * 1000.0), setup.ahc_threshold);

  // 2. Features in PLDA space, from the embeddings as given.
  const Eigen::Index d_out = static_cast<Eigen::Index>(setup.transforms.plda.tr.rows());
  RowMatrix features(static_cast<Eigen::Index>(t_count), d_out);
  for (std::size_t j = 0; j < t_count; ++j) {
    const Eigen::VectorXf xv = setup.transforms.xvec.apply(inputs[j]);
    features.row(static_cast<Eigen::Index>(j)) =
        setup.transforms.plda.apply(std::span<const float>(xv.data(), static_cast<std::size_t>(xv.size())));
  }
  CZ_INFO("[segmentor] VBx: {} AHC clusters, {} embeddings", a_count, t_count);
  const auto vbx_start = std::chrono::steady_clock::now();

  // 3. VBx from the sharpened AHC partition.
  RowMatrix initial(static_cast<Eigen::Index>(t_count), static_cast<Eigen::Index>(a_count));
  for (std::size_t j = 0; j < t_count; ++j) {
    float sum = 0.0f;
    for (std::size_t s = 0; s < a_count; ++s) {
      // Subtracting the constant makes the own cluster exp(0) = 1 and each other exp(−7) ≈ 0.0009.
      // With three clusters the row becomes about 0.998, 0.001, 0.001: nearly certain, yet no
      // entry is 0, so VBx can still move an embedding.
      const float logit = s == (*ahc)[j] ? INITIAL_SHARPENING : 0.0f;
      initial(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(s)) = std::exp(logit - INITIAL_SHARPENING);
      sum += initial(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(s));
    }
    initial.row(static_cast<Eigen::Index>(j)) /= sum;
  }
  const auto& psi = setup.transforms.plda.psi;
  auto vb = vbx(features, std::span<const float>(psi.data(), static_cast<std::size_t>(psi.size())), a_count, initial,
                VBX_ITERATIONS, setup.fa, setup.fb, VBX_THRESHOLD, keep_going);
  if (!vb) return std::unexpected(vb.error());
  CZ_DEBUG("[VBx] Pi values ({} clusters):", a_count);
  for (std::size_t s = 0; s < vb->pi.size(); ++s) {
    if (vb->pi[s] > 1e-10f) CZ_DEBUG("[VBx]   cluster {}: pi={:.6f}", s, vb->pi[s]);
  }

  // 4. Active speakers and the labels of their centroids.
  const std::vector<std::size_t> active = active_speaker_indices(vb->pi, setup.min_pi);
  CZ_INFO("[VBx] Active speakers (pi > {}): {} indices={}", short_exponent(setup.min_pi), active.size(),
          util::debug_form(active));
  std::vector<std::size_t> labels(t_count);
  std::size_t c_count = 0;
  if (!active.empty()) {
    const std::size_t length = inputs[0].size();
    std::vector<std::vector<float>> centroids;
    for (std::size_t s : active) {
      std::vector<float> centroid(length, 0.0f);
      float weight = 0.0f;
      for (std::size_t j = 0; j < t_count; ++j) weight += vb->gamma(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(s));
      // Without any mass the centroid stays all zeros, which avoids dividing by 0.
      if (weight > 0.0f) {
        for (std::size_t j = 0; j < t_count; ++j) {
          const float gj = vb->gamma(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(s));
          for (std::size_t d = 0; d < length && d < inputs[j].size(); ++d) centroid[d] += gj * inputs[j][d];
        }
        for (float& v : centroid) v /= weight;
      }
      centroids.push_back(normalised(centroid));
    }
    // A label is now a position in active, not a VBx column: with active = {0, 3}, label 1 means
    // column 3. The choice rests on the centroids alone, so it can differ from the largest gamma
    // of the row.
    for (std::size_t j = 0; j < t_count; ++j) labels[j] = closest_by_dot(points[j], centroids);
    c_count = active.size();
  } else {
    // When no speaker passes min_pi, the agglomerative partition stands.
    for (std::size_t j = 0; j < t_count; ++j) labels[j] = (*ahc)[j];
    c_count = a_count;
  }

  // 5. A requested speaker count that VBx did not find.
  if (setup.num_speakers) {
    const std::size_t r = *setup.num_speakers;
    // A request for zero speakers, or for more than there are embeddings, is ignored; K-Means
    // requires 1 ≤ r ≤ the number of embeddings.
    if (r != 0 && r <= t_count && r != c_count) {
      CZ_WARN("[segmentor] K-Means correction: VBx gave {} speakers, requested {}", c_count, r);
      auto corrected = kmeans_speaker_correction(inputs, r, keep_going);
      if (!corrected) return std::unexpected(corrected.error());
      labels = std::move(*corrected);
      c_count = r;
    }
  }
  CZ_INFO("[segmentor] VBx: {} active speakers (from {} AHC) in {:.2f}s", c_count, a_count,
          elapsed_seconds(vbx_start));

  // 6. Dense numbering, the key map and the centroids of the embeddings as given.
  const std::set<std::size_t> distinct(labels.begin(), labels.end());
  const std::vector<std::size_t> order(distinct.begin(), distinct.end());
  // Some groups may have attracted no embedding, so the labels in use are renumbered without gaps,
  // keeping their order: {0, 2, 2, 5} becomes {0, 1, 1, 2}. The speaker count can therefore end
  // below c_count.
  for (auto& label : labels) label = static_cast<std::size_t>(std::lower_bound(order.begin(), order.end(), label) - order.begin());
  result.speaker_count = order.size();
  CZ_INFO("[segmentor] VBx: {} AHC -> {} speakers (Fa={}, Fb={})", a_count, result.speaker_count, setup.fa, setup.fb);
  for (std::size_t j = 0; j < t_count; ++j) result.key_speakers[used_keys[j]] = labels[j];
  // Needs the dense labels: every group then has at least one member to average. These means
  // replace the gamma-weighted centroids, which served only to choose labels.
  std::vector<std::vector<float>> means = group_means(inputs, labels, result.speaker_count);
  for (std::size_t s = 0; s < result.speaker_count; ++s) result.centroids[s] = std::move(means[s]);
  return result;
}

}  // namespace corvane::diarize_core
