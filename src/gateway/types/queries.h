// The query strings of the meeting read routes, decoded by `GwQuery` (routes/extract.h): the meeting list's
// `ListQuery`, the search's `SearchQuery` and the export's `ExportQuery`. Keys are case-sensitive, unknown keys
// are ignored, a key given twice or an integer that is not decimal digits (with an optional "+") fitting 64 bits
// is a decoding error (400 "Failed to deserialize query string: …").
//
// `Paging` is the rule both paged routes apply to what was given: limit 50 when absent, 0 read as 1, anything
// from 200 up as 200; offset 0 when absent. Plain values; nothing is shared.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "gateway/routes/extract.h"

namespace corvane::gateway {

struct Paging {
  std::uint64_t limit = 50;  // 1 to 200
  std::uint64_t offset = 0;

  static Paging of(std::optional<std::uint64_t> limit, std::optional<std::uint64_t> offset);
  // Both as the signed 64-bit values SQL binds (an offset past that range is read as its largest value).
  std::int64_t sql_limit() const;
  std::int64_t sql_offset() const;
};

// GET /v1/meetings.
struct ListQuery {
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  static std::expected<ListQuery, std::string> from_query(const QueryFields& fields);
};

// GET /v1/search.
struct SearchQuery {
  std::optional<std::string> q;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  static std::expected<SearchQuery, std::string> from_query(const QueryFields& fields);
};

// GET /v1/meetings/:id/export.
struct ExportQuery {
  std::optional<std::string> format;
  static std::expected<ExportQuery, std::string> from_query(const QueryFields& fields);
};

}  // namespace corvane::gateway
