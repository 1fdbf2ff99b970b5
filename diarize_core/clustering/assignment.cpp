/*
 * Walks the column orders from the identity to the last permutation, scoring each by total cost
 * and preferences kept, and returns the winner.
 */
#include "diarize_core/clustering/assignment.h"

#include <algorithm>
#include <numeric>

namespace corvane::diarize_core {

std::vector<std::size_t> solve_assignment(const std::vector<std::vector<std::int64_t>>& cost,
                                          const std::vector<std::optional<std::size_t>>& preferred) {
  const std::size_t n = cost.size();
  std::vector<std::size_t> order(n);
  // The start must be ascending: std::next_permutation stops after the descending order, so any
  // other start would leave orders untried.
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::vector<std::size_t> best = order;
  bool have_best = false;
  std::int64_t best_cost = 0;
  std::size_t best_kept = 0;
  do {
    std::int64_t total = 0;
    std::size_t kept = 0;
    for (std::size_t row = 0; row < n; ++row) {
      total += cost[row][order[row]];
      // An empty preference equals no column. With costs {1, 2} and {2, 3} both orders total 4; if
      // row 0 prefers column 1, order {1, 0} wins.
      if (row < preferred.size() && preferred[row] == order[row]) ++kept;
    }
    // Orders come in lexicographic order: only a strictly better one replaces the first found.
    if (!have_best || total < best_cost || (total == best_cost && kept > best_kept)) {
      best = order;
      best_cost = total;
      best_kept = kept;
      have_best = true;
    }
  } while (std::next_permutation(order.begin(), order.end()));
  return best;
}

}  // namespace corvane::diarize_core
