// The small N-dimensional array the speech pipeline hands between its stages: a shape with any number of axes and
// the elements in standard (row-major, contiguous) order. It owns its elements; the ONNX sessions read them in
// place and the pipeline copies what a session returns into a new one.
//
// `well_formed` tells whether the shape's product matches the element count (a hand-made array may not);
// the axis operations below need a well-formed array and answer nothing otherwise. Plain values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvane::parakeet_engine {

template <class T>
struct Tensor {
  std::vector<std::int64_t> shape;
  std::vector<T> data;

  static Tensor zeros(std::vector<std::int64_t> dims) {
    Tensor t{std::move(dims), {}};
    t.data.assign(element_count(t.shape), T{});
    return t;
  }

  // Product of the sizes; 0 when any size is negative.
  static std::size_t element_count(const std::vector<std::int64_t>& dims) {
    std::size_t n = 1;
    for (auto d : dims) {
      if (d < 0) return 0;
      n *= static_cast<std::size_t>(d);
    }
    return n;
  }

  std::size_t rank() const { return shape.size(); }
  bool well_formed() const {
    for (auto d : shape) {
      if (d < 0) return false;
    }
    return element_count(shape) == data.size();
  }
  bool operator==(const Tensor&) const = default;
};

using FloatTensor = Tensor<float>;
using Int64Tensor = Tensor<std::int64_t>;

// The shape in its debug form, "[1, 1, 1, 8198]".
std::string shape_text(std::span<const std::int64_t> shape);

// The array with its last two axes exchanged ((0, 2, 1) for three axes), copied; nothing when it has fewer than
// two axes or is not well formed.
std::optional<FloatTensor> swap_last_two_axes(const FloatTensor& in);

// The sub-array at index `index` of axis 0 (the axis removed), copied; nothing when the array has no axes, the
// index is out of range or it is not well formed.
std::optional<FloatTensor> index_first_axis(const FloatTensor& in, std::int64_t index);

}  // namespace corvane::parakeet_engine
