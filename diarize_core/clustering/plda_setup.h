// Builds the x-vector and PLDA transforms from the two model files. The PLDA file gives the centre `mu`, a basis
// `tr` and its variances `psi`; the basis used is recomputed from them by a generalized symmetric
// eigen-decomposition (B·g = λ·W·g with W = (trᵀ·tr)⁻¹ and B = (trᵀ·diag(1/psi)·tr)⁻¹), ordered by decreasing
// eigenvalue, equal values keeping their index order. This costs a few hundred milliseconds for 128 dimensions;
// plda_params.h keeps the result in a cache file.
//
// Errors (DiarizeError): a member that cannot be read gives "Failed to read <member> from xvec_transform.npz"
// (or "… from plda.npz", whatever the files are called) with the reader's error as its cause; inconsistent
// files (mean1 not as long as lda has rows, mean2 not as long as it has columns, mu not d2 long, tr not n × n,
// psi not n long), a non-finite value or a variance not above 0 name the member and the lengths or the value;
// then "Matrix is singular" and "Matrix is not positive definite (Cholesky failed)". Pure apart from reading
// the files; any thread may call it.
#pragma once

#include <filesystem>
#include <vector>

#include "diarize_core/npz.h"
#include "diarize_core/transforms.h"

namespace corvane::diarize_core {

// The six members as read from the two files.
struct PldaModelArrays {
  std::vector<float> mean1;
  std::vector<float> mean2;
  FloatArray2 lda;
  std::vector<float> mu;
  FloatArray2 tr;
  std::vector<float> psi;
};

// Reads "mean1", "mean2", "lda" from the x-vector transform file, then "mu", "tr", "psi" from the PLDA file;
// the first failure ends the reading.
DiarizeResult<PldaModelArrays> read_plda_model_arrays(const std::filesystem::path& xvec_file,
                                                      const std::filesystem::path& plda_file);

// Checks the arrays and computes both transforms from them.
DiarizeResult<PldaParams> compute_plda_transforms(const PldaModelArrays& arrays);

// read_plda_model_arrays, then compute_plda_transforms.
DiarizeResult<PldaParams> compute_plda_params(const std::filesystem::path& xvec_file,
                                              const std::filesystem::path& plda_file);

}  // namespace corvane::diarize_core
