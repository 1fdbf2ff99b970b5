/*
 * Rearranges row-major elements for the two axis operations, and prints shapes. Both operations
 * turn away a malformed array first, so their offset arithmetic can rely on the data holding
 * exactly as many elements as the shape's product.
 */
#include "parakeet_engine/tensor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace corvane::parakeet_engine {

std::string shape_text(std::span<const std::int64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

std::optional<FloatTensor> swap_last_two_axes(const FloatTensor& in) {
  if (in.rank() < 2 || !in.well_formed()) return std::nullopt;
  const auto rows = static_cast<std::size_t>(in.shape[in.rank() - 2]);
  const auto cols = static_cast<std::size_t>(in.shape[in.rank() - 1]);
  FloatTensor out{in.shape, std::vector<float>(in.data.size())};
  std::swap(out.shape[out.rank() - 2], out.shape[out.rank() - 1]);
  const std::size_t plane = rows * cols;
  if (plane == 0) return out;
  for (std::size_t base = 0; base < in.data.size(); base += plane) {
    const float* src = in.data.data() + base;
    float* dst = out.data.data() + base;
    for (std::size_t r = 0; r < rows; ++r) {
      // With 2 rows and 3 columns, element (0, 2) moves from offset 2 to 2 * 2 + 0 = 4.
      for (std::size_t c = 0; c < cols; ++c) dst[c * rows + r] = src[r * cols + c];
    }
  }
  return out;
}

std::optional<FloatTensor> index_first_axis(const FloatTensor& in, std::int64_t index) {
  if (in.rank() == 0 || !in.well_formed() || index < 0 || index >= in.shape[0]) return std::nullopt;
  FloatTensor out{std::vector<std::int64_t>(in.shape.begin() + 1, in.shape.end()), {}};
  // For shape [3, 2, 4] and index 2 the block is 8 elements and the copy starts at 16. A one-axis
  // input leaves an empty shape, whose product is 1, so one element is copied.
  const std::size_t block = FloatTensor::element_count(out.shape);
  const auto first = in.data.begin() + static_cast<std::ptrdiff_t>(block * static_cast<std::size_t>(index));
  out.data.assign(first, first + static_cast<std::ptrdiff_t>(block));
  return out;
}

}  // namespace corvane::parakeet_engine
