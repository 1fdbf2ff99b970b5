// The assignment problem for the tiny square cost matrices of the window timeline (at most 3 × 3): every row is
// matched to a distinct column so that the total cost is least. Solved by trying every column order, so the work
// grows as n!; meant for n of a few rows only.
//
// Among matchings of equal least cost the one that gives the most rows their preferred column wins (a row
// without preference counts for none), then the first column order in lexicographic order. Pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace corvane::diarize_core {

// `cost` is n rows of n values; `preferred`, when not empty, holds one entry per row. Returns the column of
// every row (empty for n = 0).
std::vector<std::size_t> solve_assignment(const std::vector<std::vector<std::int64_t>>& cost,
                                          const std::vector<std::optional<std::size_t>>& preferred = {});

}  // namespace corvane::diarize_core
