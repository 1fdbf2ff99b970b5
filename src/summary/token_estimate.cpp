#include "summary/token_estimate.h"

#include <fmt/format.h>

#include "util/log.h"
#include "util/utf8.h"

namespace corvane::summary {
namespace {

constexpr std::string_view kLogTarget = "corvane::summary::token_estimate";

std::uint64_t char_cost(char32_t c) {
  if (c < 0x80) return 35;
  if (c >= 0x0900 && c <= 0x0DFF) return 225;
  if (c >= 0x0E00 && c <= 0x0E7F) return 225;
  if (c >= 0x0590 && c <= 0x06FF) return 175;
  return 100;
}

}  // namespace

std::uint64_t estimate_tokens(std::string_view text) {
  std::uint64_t sum = 0;
  std::size_t pos = 0;
  while (pos < text.size()) sum += char_cost(util::utf8_next(text, pos));
  return (sum + 99) / 100;
}

std::vector<std::string> chunk_text(std::string_view text, std::uint64_t max_tokens, std::uint64_t overlap_tokens) {
  CZ_DEBUG("Chunking text with token-based chunk_size: {} and overlap: {}", max_tokens, overlap_tokens);
  std::vector<std::string> chunks;
  if (text.empty() || max_tokens == 0) return chunks;
  if (estimate_tokens(text) <= max_tokens) {
    CZ_DEBUG("Text is shorter than chunk size, returning as a single chunk.");
    chunks.emplace_back(text);
    return chunks;
  }

  std::vector<std::uint64_t> costs;
  std::vector<std::size_t> offsets;  // byte offset of each character, plus the end
  for (std::size_t pos = 0; pos < text.size();) {
    offsets.push_back(pos);
    costs.push_back(char_cost(util::utf8_next(text, pos)));
  }
  offsets.push_back(text.size());
  const std::size_t n = costs.size();
  const std::uint64_t budget = max_tokens * 100;
  const std::uint64_t overlap = overlap_tokens * 100;

  // The character whose byte offset is `byte` (cuts land right after an ASCII blank, so always on a start).
  auto char_at_byte = [&](std::size_t byte) {
    return static_cast<std::size_t>(std::lower_bound(offsets.begin(), offsets.end(), byte) - offsets.begin());
  };

  std::size_t s = 0;
  while (s < n) {
    std::uint64_t sum = 0;
    std::size_t u = s;
    while (u < n && sum + costs[u] <= budget) sum += costs[u++];
    if (u == n) {
      chunks.emplace_back(text.substr(offsets[s]));
      break;
    }
    // A budget too small for even one character still moves on by one.
    if (u == s) u = s + 1;
    const std::string_view window = text.substr(offsets[s], offsets[u] - offsets[s]);
    std::size_t end = u;
    if (auto at = window.rfind(". "); at != std::string_view::npos) {
      end = char_at_byte(offsets[s] + at + 2);
    } else if (auto blank = window.rfind(' '); blank != std::string_view::npos) {
      end = char_at_byte(offsets[s] + blank + 1);
    }
    // A soft cut that keeps less than half the window would make the next window find the same cut again, one
    // character later, for as long as it lies within the overlap: such a window is cut hard instead.
    if (end != u) {
      std::uint64_t kept = 0;
      for (std::size_t i = s; i < end; ++i) kept += costs[i];
      if (kept * 2 < sum) end = u;
    }
    chunks.emplace_back(text.substr(offsets[s], offsets[end] - offsets[s]));

    std::size_t x = end;
    std::uint64_t tail = 0;
    while (x > s + 1) {
      tail += costs[x - 1];
      if (tail > overlap) break;
      --x;
    }
    s = std::max(x, s + 1);
  }
  CZ_DEBUG("Created {} chunks from text", chunks.size());
  return chunks;
}

std::vector<std::string> pack_into_batches(const std::vector<std::string>& items, std::uint64_t budget_tokens,
                                           std::string_view separator) {
  std::vector<std::string> batches;
  std::string running;
  const std::uint64_t separator_tokens = estimate_tokens(separator);
  for (const auto& item : items) {
    if (running.empty()) {
      running = item;
    } else if (budget_tokens < estimate_tokens(running) + separator_tokens + estimate_tokens(item)) {
      batches.push_back(std::move(running));
      running = item;
    } else {
      running.append(separator);
      running.append(item);
    }
  }
  if (!running.empty()) batches.push_back(std::move(running));
  return batches;
}

}  // namespace corvane::summary
