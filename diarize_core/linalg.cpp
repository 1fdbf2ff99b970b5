#include "diarize_core/linalg.h"

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace corvane::diarize_core {

DiarizeResult<RowMatrix> invert_matrix(const RowMatrix& a) {
  const Eigen::Index n = a.rows();
  RowMatrix aug(n, 2 * n);
  aug.leftCols(n) = a;
  aug.rightCols(n).setIdentity();
  for (Eigen::Index i = 0; i < n; ++i) {
    Eigen::Index pivot = i;
    float largest = std::abs(aug(i, i));
    for (Eigen::Index r = i + 1; r < n; ++r) {
      const float v = std::abs(aug(r, i));
      if (v > largest) {
        largest = v;
        pivot = r;
      }
    }
    if (largest < 1e-12f) return diarize_fail("Matrix is singular");
    if (pivot != i) aug.row(i).swap(aug.row(pivot));
    const float p = aug(i, i);
    aug.row(i) /= p;
    for (Eigen::Index j = 0; j < n; ++j) {
      if (j == i) continue;
      const float factor = aug(j, i);
      for (Eigen::Index c = 0; c < 2 * n; ++c) aug(j, c) -= factor * aug(i, c);
    }
  }
  return RowMatrix(aug.rightCols(n));
}

DiarizeResult<RowMatrix> cholesky_lower(const RowMatrix& a) {
  const Eigen::Index n = a.rows();
  RowMatrix l = RowMatrix::Zero(n, n);
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index j = 0; j <= i; ++j) {
      float s = 0.0f;
      for (Eigen::Index k = 0; k < j; ++k) s += l(i, k) * l(j, k);
      if (i == j) {
        const float v = a(i, i) - s;
        if (!(v > 0.0f)) return diarize_fail("Matrix is not positive definite (Cholesky failed)");
        l(i, i) = std::sqrt(v);
      } else {
        l(i, j) = (a(i, j) - s) / l(j, j);
      }
    }
  }
  return l;
}

RowMatrix invert_lower_triangular(const RowMatrix& l) {
  const Eigen::Index n = l.rows();
  RowMatrix m = RowMatrix::Zero(n, n);
  for (Eigen::Index i = 0; i < n; ++i) {
    m(i, i) = 1.0f / l(i, i);
    for (Eigen::Index j = 0; j < i; ++j) {
      float s = 0.0f;
      for (Eigen::Index k = j; k < i; ++k) s += l(i, k) * m(k, j);
      m(i, j) = -s / l(i, i);
    }
  }
  return m;
}

namespace {

// The largest |value| above the diagonal of each row and its first column, kept up to date across rotations so
// that finding the pivot costs one pass over the rows instead of one over the whole triangle. The choice is the
// one of a full scan in row order where a later element wins only when strictly larger.
class PivotIndex {
 public:
  explicit PivotIndex(const RowMatrix& a) : a_(a), max_(a.rows(), 0.0f), arg_(a.rows(), 0) {
    for (Eigen::Index r = 0; r + 1 < a_.rows(); ++r) rescan(r);
  }

  // (row, column, |value|) of the pivot; (0, 1, 0) when nothing above the diagonal is larger than 0.
  std::tuple<Eigen::Index, Eigen::Index, float> pivot() const {
    Eigen::Index row = 0, col = 1;
    float best = 0.0f;
    for (Eigen::Index r = 0; r + 1 < a_.rows(); ++r) {
      if (max_[r] > best) {
        best = max_[r];
        row = r;
        col = arg_[r];
      }
    }
    return {row, col, best};
  }

  // After a rotation of rows and columns p < q: rows p and q changed whole, every other row in columns p and q.
  void rotated(Eigen::Index p, Eigen::Index q) {
    for (Eigen::Index r = 0; r + 1 < a_.rows(); ++r) {
      if (r == p || r == q || arg_[r] == p || arg_[r] == q) {
        rescan(r);
        continue;
      }
      for (Eigen::Index c : {p, q}) {
        if (c <= r) continue;
        const float v = std::abs(a_(r, c));
        if (v > max_[r] || (v == max_[r] && c < arg_[r])) {
          max_[r] = v;
          arg_[r] = c;
        }
      }
    }
  }

 private:
  void rescan(Eigen::Index r) {
    max_[r] = 0.0f;
    arg_[r] = r + 1;
    for (Eigen::Index c = r + 1; c < a_.cols(); ++c) {
      const float v = std::abs(a_(r, c));
      if (v > max_[r]) {
        max_[r] = v;
        arg_[r] = c;
      }
    }
  }

  const RowMatrix& a_;
  std::vector<float> max_;
  std::vector<Eigen::Index> arg_;
};

}  // namespace

void jacobi_rotate(RowMatrix& a, RowMatrix& v, Eigen::Index r, Eigen::Index s) {
  const Eigen::Index n = a.rows();
  const float theta = 0.5f * std::atan2(2.0f * a(r, s), a(s, s) - a(r, r));
  const float c = std::cos(theta);
  const float sn = std::sin(theta);
  for (Eigen::Index l = 0; l < n; ++l) {
    const float lr = a(l, r), ls = a(l, s);
    a(l, r) = c * lr - sn * ls;
    a(l, s) = sn * lr + c * ls;
  }
  for (Eigen::Index l = 0; l < n; ++l) {
    const float rl = a(r, l), sl = a(s, l);
    a(r, l) = c * rl - sn * sl;
    a(s, l) = sn * rl + c * sl;
  }
  for (Eigen::Index l = 0; l < n; ++l) {
    const float lr = v(l, r), ls = v(l, s);
    v(l, r) = c * lr - sn * ls;
    v(l, s) = sn * lr + c * ls;
  }
}

SymmetricEigen symmetric_eigen(const RowMatrix& input) {
  const Eigen::Index n = input.rows();
  RowMatrix a = input;
  RowMatrix v = RowMatrix::Identity(n, n);
  if (n >= 2) {
    PivotIndex index(a);
    const std::size_t limit = 100 * static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    for (std::size_t iteration = 0; iteration < limit; ++iteration) {
      const auto [r, s, largest] = index.pivot();
      if (largest < 1e-10f) break;
      jacobi_rotate(a, v, r, s);
      index.rotated(r, s);
    }
  }
  return SymmetricEigen{a.diagonal(), v.transpose()};
}

}  // namespace corvane::diarize_core
