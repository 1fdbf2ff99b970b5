/*
 * Reads list, search and export parameters from query fields. Each from_query stops at the first
 * field that fails and passes its error on; defaults and bounds are applied only by Paging::of.
 */
#include "gateway/types/queries.h"

#include <algorithm>
#include <limits>

namespace corvane::gateway {
namespace {

constexpr std::uint64_t DEFAULT_LIMIT = 50;
constexpr std::uint64_t MAX_LIMIT = 200;
constexpr auto I64_MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

}  // namespace

Paging Paging::of(std::optional<std::uint64_t> limit, std::optional<std::uint64_t> offset) {
  // An absent limit becomes 50, 0 becomes 1 and 500 becomes 200; the offset is not bounded here.
  return {std::clamp<std::uint64_t>(limit.value_or(DEFAULT_LIMIT), 1, MAX_LIMIT), offset.value_or(0)};
}

std::int64_t Paging::sql_limit() const { return static_cast<std::int64_t>(limit); }
// Capped before the cast, since a larger unsigned value would turn negative as a signed 64-bit
// integer.
std::int64_t Paging::sql_offset() const { return static_cast<std::int64_t>(std::min(offset, I64_MAX)); }

std::expected<ListQuery, std::string> ListQuery::from_query(const QueryFields& fields) {
  auto limit = fields.optional_u64("limit");
  if (!limit) return std::unexpected(limit.error());
  auto offset = fields.optional_u64("offset");
  if (!offset) return std::unexpected(offset.error());
  return ListQuery{*limit, *offset};
}

// Fields are read in the order q, limit, offset, so a bad q hides a bad limit.
std::expected<SearchQuery, std::string> SearchQuery::from_query(const QueryFields& fields) {
  auto q = fields.optional_string("q");
  if (!q) return std::unexpected(q.error());
  auto limit = fields.optional_u64("limit");
  if (!limit) return std::unexpected(limit.error());
  auto offset = fields.optional_u64("offset");
  if (!offset) return std::unexpected(offset.error());
  return SearchQuery{std::move(*q), *limit, *offset};
}

std::expected<ExportQuery, std::string> ExportQuery::from_query(const QueryFields& fields) {
  auto format = fields.optional_string("format");
  if (!format) return std::unexpected(format.error());
  return ExportQuery{std::move(*format)};
}

}  // namespace corvane::gateway
