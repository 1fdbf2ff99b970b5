// Counters that stop at their type's largest value (or at zero) instead of wrapping: byte totals, sample and time
// counters, ids handed out one by one. Pure functions; any thread.
#pragma once

#include <concepts>
#include <limits>
#include <type_traits>

namespace corvane::util {

// a + b, or the largest value of T when the sum does not fit.
template <std::unsigned_integral T>
constexpr T saturating_add(T a, std::type_identity_t<T> b) {
  T out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<T>::max() : out;
}

// a - b, or 0 when b is larger.
template <std::unsigned_integral T>
constexpr T saturating_sub(T a, std::type_identity_t<T> b) {
  return a > b ? a - b : 0;
}

}  // namespace corvane::util
