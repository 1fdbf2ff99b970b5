/*
 * Both maps subtract a mean into a zero-filled vector sized from their matrix, so a length
 * mismatch in the input shortens the subtraction and not the matrix product that follows. The
 * first map rescales its vector twice, the second leaves the length as it comes out.
 */
#include "diarize_core/transforms.h"

#include <algorithm>
#include <cmath>

namespace corvane::diarize_core {
namespace {

// Scales `v` to length `target`, the squares summed in index order; a vector shorter than 1e-10 is divided by
// 1e-10 instead.
void normalise_to(Eigen::VectorXf& v, float target) {
  float squares = 0.0f;
  for (Eigen::Index i = 0; i < v.size(); ++i) squares += v[i] * v[i];
  const float norm = std::max(std::sqrt(squares), 1e-10f);
  for (Eigen::Index i = 0; i < v.size(); ++i) v[i] = v[i] / norm * target;
}

}  // namespace

Eigen::VectorXf XvecTransform::apply(std::span<const float> embedding) const {
  const Eigen::Index d1 = lda.rows();
  Eigen::VectorXf a = Eigen::VectorXf::Zero(d1);
  const Eigen::Index k = std::min<Eigen::Index>({mean1.size(), d1, static_cast<Eigen::Index>(embedding.size())});
  for (Eigen::Index i = 0; i < k; ++i) a[i] = embedding[static_cast<std::size_t>(i)] - mean1[i];
  normalise_to(a, std::sqrt(static_cast<float>(input_dim)));
  // The product has lda.cols() values and mean2 must hold exactly as many; unlike mean1 it is not
  // cut to a common length.
  Eigen::VectorXf b = lda.transpose() * a - mean2;
  normalise_to(b, std::sqrt(static_cast<float>(output_dim)));
  return b;
}

Eigen::VectorXf PldaTransform::apply(std::span<const float> x) const {
  const Eigen::Index d2 = tr.rows();
  // A tr with more columns than rows has its surplus columns left out: 4 rows by 6 columns uses
  // the first 4.
  const Eigen::Index n = std::min<Eigen::Index>(tr.cols(), d2);
  Eigen::VectorXf a = Eigen::VectorXf::Zero(n);
  const Eigen::Index k = std::min<Eigen::Index>({n, mu.size(), static_cast<Eigen::Index>(x.size())});
  for (Eigen::Index i = 0; i < k; ++i) a[i] = x[static_cast<std::size_t>(i)] - mu[i];
  return tr.leftCols(n) * a;
}

}  // namespace corvane::diarize_core
