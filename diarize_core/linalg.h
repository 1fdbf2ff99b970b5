// The dense linear algebra of the PLDA set-up, in single precision and in a fixed order of operations: the pivot
// choices below decide the signs of the eigenvectors, so they are part of the result and must not be replaced by
// a library routine with other pivoting. Matrices are Eigen row-major storage; products elsewhere use Eigen.
//
// Errors are DiarizeError values with the texts given per routine. Pure functions; any thread may call them.
#pragma once

#include <Eigen/Dense>

#include "diarize_core/error.h"

namespace corvane::diarize_core {

using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Gauss–Jordan elimination with partial pivoting on [A | I]: in each column the row with the largest |value|
// from the diagonal down (the first such row on ties). "Matrix is singular" when that value is below 1e-12.
DiarizeResult<RowMatrix> invert_matrix(const RowMatrix& a);

// The lower-triangular L with L·Lᵀ = A, row by row; "Matrix is not positive definite (Cholesky failed)" when a
// diagonal remainder is not greater than 0 (NaN included).
DiarizeResult<RowMatrix> cholesky_lower(const RowMatrix& a);

// The inverse of a lower-triangular matrix with a non-zero diagonal (entries above the diagonal are 0).
RowMatrix invert_lower_triangular(const RowMatrix& l);

struct SymmetricEigen {
  Eigen::VectorXf values;  // unsorted, in index order
  RowMatrix vectors;       // row i: the unit eigenvector of values[i]
};

// One rotation of the Jacobi method in the plane (r, s), r < s: the angle ½·atan2(2·A[r][s], A[s][s] − A[r][r])
// applied to the columns of `a`, then to its rows, then to the columns of the accumulated vectors `v`.
void jacobi_rotate(RowMatrix& a, RowMatrix& v, Eigen::Index r, Eigen::Index s);

// The classical Jacobi method, rotating away the largest element above the diagonal (the first one in row order
// on ties) until it falls below 1e-10 or 100·n² rotations were made.
SymmetricEigen symmetric_eigen(const RowMatrix& a);

}  // namespace corvane::diarize_core
