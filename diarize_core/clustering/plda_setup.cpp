/*
 * Reads six arrays, rejects shapes or values that would break the algebra, then reduces the
 * generalized eigenproblem of the PLDA basis to an ordinary symmetric one through a Cholesky
 * factor. The checks finish before the first matrix is built, so the algebra indexes and divides
 * without testing again. The x-vector arrays and mu pass through unchanged; only tr and psi are
 * recomputed. Errors travel as return values, and the first one ends the work.
 */
#include "diarize_core/clustering/plda_setup.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string_view>

namespace corvane::diarize_core {
namespace {

// Moves a member into `out`, or names it in the error: "Failed to read {member} from {file}" with the cause.
template <class T>
std::expected<void, DiarizeError> read_into(T& out, DiarizeResult<T> read, std::string_view member,
                                            std::string_view file) {
  if (!read) return std::unexpected(read.error().context(fmt::format("Failed to read {} from {}", member, file)));
  out = std::move(*read);
  return {};
}

std::expected<void, DiarizeError> check_finite(const std::vector<float>& values, std::string_view member,
                                               std::string_view file) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) {
      return diarize_fail(fmt::format("{} in {} holds a non-finite value at index {}", member, file, i));
    }
  }
  return {};
}

// Shapes are compared before values, so a mismatch is reported ahead of a bad number. Together the
// checks force n = d2, which lets compute_plda_transforms fill d2 rows from n eigenvectors.
std::expected<void, DiarizeError> check_arrays(const PldaModelArrays& a) {
  const std::size_t d1 = a.lda.rows, d2 = a.lda.cols, n = a.mu.size();
  if (d1 == 0 || d2 == 0) {
    return diarize_fail(fmt::format("lda in xvec_transform.npz is empty ({} × {})", d1, d2));
  }
  if (a.mean1.size() != d1) {
    return diarize_fail(fmt::format("mean1 in xvec_transform.npz has {} values, but lda has {} rows", a.mean1.size(), d1));
  }
  if (a.mean2.size() != d2) {
    return diarize_fail(
        fmt::format("mean2 in xvec_transform.npz has {} values, but lda has {} columns", a.mean2.size(), d2));
  }
  if (n != d2) {
    return diarize_fail(fmt::format("mu in plda.npz has {} values, but lda has {} columns", n, d2));
  }
  if (a.tr.rows != n || a.tr.cols != n) {
    return diarize_fail(fmt::format("tr in plda.npz is {} × {}, but mu has {} values", a.tr.rows, a.tr.cols, n));
  }
  if (a.psi.size() != n) {
    return diarize_fail(fmt::format("psi in plda.npz has {} values, but mu has {}", a.psi.size(), n));
  }
  for (auto [values, member, file] : {std::tuple{&a.mean1, "mean1", "xvec_transform.npz"},
                                      std::tuple{&a.mean2, "mean2", "xvec_transform.npz"},
                                      std::tuple{&a.lda.values, "lda", "xvec_transform.npz"},
                                      std::tuple{&a.mu, "mu", "plda.npz"}, std::tuple{&a.tr.values, "tr", "plda.npz"},
                                      std::tuple{&a.psi, "psi", "plda.npz"}}) {
    if (auto ok = check_finite(*values, member, file); !ok) return ok;
  }
  for (std::size_t i = 0; i < n; ++i) {
    // compute_plda_transforms divides by psi, so a zero would put infinities into its matrices.
    if (!(a.psi[i] > 0.0f)) {
      return diarize_fail(fmt::format("psi in plda.npz holds {} at index {}; variances must be above 0", a.psi[i], i));
    }
  }
  return {};
}

// Copies in storage order, so the values must lie row by row and number exactly rows · cols.
RowMatrix to_matrix(const FloatArray2& array) {
  RowMatrix m(static_cast<Eigen::Index>(array.rows), static_cast<Eigen::Index>(array.cols));
  std::copy(array.values.begin(), array.values.end(), m.data());
  return m;
}

Eigen::VectorXf to_vector(const std::vector<float>& values) {
  return Eigen::Map<const Eigen::VectorXf>(values.data(), static_cast<Eigen::Index>(values.size()));
}

}  // namespace

DiarizeResult<PldaModelArrays> read_plda_model_arrays(const std::filesystem::path& xvec_file,
                                                      const std::filesystem::path& plda_file) {
  PldaModelArrays a;
  // Starts as success. && tests each assignment, so the first failure stays in ok and the later
  // members are not read.
  std::expected<void, DiarizeError> ok;
  (ok = read_into(a.mean1, read_npz_array1(xvec_file, "mean1"), "mean1", "xvec_transform.npz")) &&
      (ok = read_into(a.mean2, read_npz_array1(xvec_file, "mean2"), "mean2", "xvec_transform.npz")) &&
      (ok = read_into(a.lda, read_npz_array2(xvec_file, "lda"), "lda", "xvec_transform.npz")) &&
      (ok = read_into(a.mu, read_npz_array1(plda_file, "mu"), "mu", "plda.npz")) &&
      (ok = read_into(a.tr, read_npz_array2(plda_file, "tr"), "tr", "plda.npz")) &&
      (ok = read_into(a.psi, read_npz_array1(plda_file, "psi"), "psi", "plda.npz"));
  if (!ok) return std::unexpected(ok.error());
  return a;
}

// With n = 1, tr = 2 and psi = 4: W = 1/4, p = 2/4 and B = 1/(0.5 · 2) = 1; then l = 0.5, m = 2
// and c = 4. The eigenvalue 4 becomes the new psi and g = 2 (up to sign) the new basis, which here
// reproduces the input.
DiarizeResult<PldaParams> compute_plda_transforms(const PldaModelArrays& arrays) {
  if (auto ok = check_arrays(arrays); !ok) return std::unexpected(ok.error());
  const Eigen::Index n = static_cast<Eigen::Index>(arrays.mu.size());
  const RowMatrix tr = to_matrix(arrays.tr);

  auto w = invert_matrix(tr.transpose() * tr);
  if (!w) return std::unexpected(w.error());
  RowMatrix p(n, n);
  // p = trᵀ · diag(1/psi): row j of tr becomes column j, divided by its variance.
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index j = 0; j < n; ++j) p(i, j) = tr(j, i) / arrays.psi[static_cast<std::size_t>(j)];
  }
  auto b = invert_matrix(p * tr);
  if (!b) return std::unexpected(b.error());
  // With W = l · lᵀ and m = l⁻¹, the problem B · g = λ · W · g turns into c · v = λ · v, where g =
  // mᵀ · v. c is symmetric because B is, so the symmetric solver applies.
  auto l = cholesky_lower(*w);
  if (!l) return std::unexpected(l.error());
  const RowMatrix m = invert_lower_triangular(*l);
  const RowMatrix c = m * *b * m.transpose();
  const SymmetricEigen eigen = symmetric_eigen(c);
  // The transpose turns the eigenvectors from rows into columns, so column i of g belongs to
  // eigen.values[i]; below, both must be picked by the same index.
  const RowMatrix g = m.transpose() * eigen.vectors.transpose();

  std::vector<Eigen::Index> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), Eigen::Index{0});
  // Sorts indices, not values, so that values and columns stay paired: eigenvalues {1, 5, 5} give
  // the order {1, 2, 0}.
  std::stable_sort(order.begin(), order.end(),
                   [&](Eigen::Index x, Eigen::Index y) { return eigen.values[x] > eigen.values[y]; });

  const Eigen::Index d2 = static_cast<Eigen::Index>(arrays.lda.cols);
  PldaParams out;
  out.xvec.mean1 = to_vector(arrays.mean1);
  out.xvec.mean2 = to_vector(arrays.mean2);
  out.xvec.lda = to_matrix(arrays.lda);
  out.xvec.input_dim = static_cast<std::uint32_t>(arrays.lda.rows);
  out.xvec.output_dim = static_cast<std::uint32_t>(arrays.lda.cols);
  out.plda.mu = to_vector(arrays.mu);
  out.plda.tr.resize(d2, n);
  out.plda.psi.resize(d2);
  // Columns of g become rows of tr, the largest eigenvalue first.
  for (Eigen::Index k = 0; k < d2; ++k) {
    out.plda.psi[k] = eigen.values[order[static_cast<std::size_t>(k)]];
    out.plda.tr.row(k) = g.col(order[static_cast<std::size_t>(k)]).transpose();
  }
  out.plda.plda_dim = static_cast<std::uint32_t>(d2);
  return out;
}

DiarizeResult<PldaParams> compute_plda_params(const std::filesystem::path& xvec_file,
                                              const std::filesystem::path& plda_file) {
  auto arrays = read_plda_model_arrays(xvec_file, plda_file);
  if (!arrays) return std::unexpected(arrays.error());
  return compute_plda_transforms(*arrays);
}

}  // namespace corvane::diarize_core
