// Reads one numeric array out of a NumPy .npz archive (a ZIP archive of .npy members), as the engine's model
// files store their parameters. A member named X is looked up as X and, when absent, as X + ".npy". The .npy
// formats 1.0, 2.0 and 3.0 are read; elements may be little-endian single ('<f4') or double ('<f8') precision,
// doubles rounded to single precision. Two-dimensional arrays come back in logical row-major order whatever
// their stored order (a Fortran-ordered member is transposed while read).
//
// Errors (DiarizeError, no cause): the archive's own text when it cannot be opened ("Can't open file: No such
// file or directory"), a missing member, an unreadable or truncated member, a malformed header, another element
// type ('>f4', '<i8', ...), a dimensionality other than the one asked for, a shape whose data the member does
// not hold. Thread-safe: every call opens the archive on its own.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "diarize_core/error.h"

namespace corvane::diarize_core {

struct FloatArray2 {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<float> values;  // rows × cols, row by row

  float at(std::size_t row, std::size_t col) const { return values[row * cols + col]; }
};

// Whether the archive opens as a ZIP archive at all; the error is the archive's own text, as the readers give it.
DiarizeResult<void> check_npz_archive(const std::filesystem::path& archive);

DiarizeResult<std::vector<float>> read_npz_array1(const std::filesystem::path& archive, std::string_view member);
DiarizeResult<FloatArray2> read_npz_array2(const std::filesystem::path& archive, std::string_view member);

}  // namespace corvane::diarize_core
