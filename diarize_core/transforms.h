// The two maps that carry a speaker embedding into the PLDA space before clustering. The x-vector transform
// centres an embedding, normalises its length to √d1, projects it with the LDA matrix to d2 values, centres that
// and normalises it to length √d2; the PLDA transform centres the result and changes to the basis in which the
// between-speaker covariance is diagonal (tr·(x − mu)), the basis ordered by decreasing variance `psi`.
//
// Values are built once per engine (plda_params.h) and are read-only afterwards: any number of threads may apply
// them at once. Neither apply fails: a vector shorter than 1e-10 is divided by 1e-10 (a zero vector stays zero).
#pragma once

#include <cstdint>
#include <span>

#include "diarize_core/linalg.h"

namespace corvane::diarize_core {

struct XvecTransform {
  Eigen::VectorXf mean1;  // d1 values
  Eigen::VectorXf mean2;  // d2 values
  RowMatrix lda;          // d1 rows of d2 values; row i belongs to input dimension i
  std::uint32_t input_dim = 0;   // d1
  std::uint32_t output_dim = 0;  // d2

  // d2 values of length √d2. An embedding shorter than d1 leaves its missing differences 0; values past d1 are
  // ignored.
  Eigen::VectorXf apply(std::span<const float> embedding) const;
};

struct PldaTransform {
  Eigen::VectorXf mu;  // n values (n = d2 for consistent model files)
  RowMatrix tr;        // d2 rows of n values; row k is the k-th basis vector
  std::uint32_t plda_dim = 0;  // d2
  Eigen::VectorXf psi;         // d2 between-speaker variances, decreasing

  // tr·(x − mu) over the first d2 values of x, d2 values; missing values of a shorter x leave their differences 0.
  Eigen::VectorXf apply(std::span<const float> x) const;
};

struct PldaParams {
  XvecTransform xvec;
  PldaTransform plda;
};

}  // namespace corvane::diarize_core
