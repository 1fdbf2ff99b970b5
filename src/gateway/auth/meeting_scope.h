// Which meetings a consumer may see besides its scopes: `MeetingScope`, read from the consumer's
// `meeting_scope_mode` (NULL, blank or "all" after trimming: every meeting; otherwise the comma-separated ids,
// trimmed, empties dropped, compared exactly), for the token of a request. An out-of-scope meeting or job is
// answered exactly like a missing one (404), so a scoped client cannot learn which ids exist; a token without a
// consumer, or a consumer row that is gone, sees everything (authentication refuses such tokens anyway).
//
// Errors: a failed read of either row fails closed — a warning "meeting scope: could not read …; failing
// closed" and, from the guards, the internal error (500, detail only in the log). Concurrency: nothing is cached;
// each call re-reads the two rows synchronously (call from a blocking worker).
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/pool.h"
#include "gateway/error.h"
#include "util/result.h"

namespace corvane::gateway::meeting_scope {

struct MeetingScope {
  bool all = true;
  std::set<std::string, std::less<>> ids;  // when not `all`

  static MeetingScope every() { return {}; }
  static MeetingScope only(std::set<std::string, std::less<>> ids) { return {false, std::move(ids)}; }
  bool contains(std::string_view meeting_id) const { return all || ids.contains(meeting_id); }
  bool operator==(const MeetingScope&) const = default;
};

MeetingScope scope_from_mode(const std::optional<std::string>& mode);

// The scope of the consumer owning the token; the failure text when a read failed.
util::Result<MeetingScope> scope_for_token(const database::Pool& pool, std::string_view token_id);

// A job without a meeting is visible only under every-meeting; one with a meeting when its meeting is.
bool job_visible(const MeetingScope& scope, const std::optional<std::string>& meeting_id);

// Success, not found (outside the scope) or internal (the scope could not be read).
GwResult<void> require_in_scope(const database::Pool& pool, std::string_view token_id, std::string_view meeting_id);
GwResult<void> require_visible(const database::Pool& pool, std::string_view token_id,
                               const std::optional<std::string>& meeting_id);

// The visible items in their order, then `offset` skipped and at most `limit` kept; the total counts every
// visible item. `meeting_of` reads an item's meeting id (its `id` by default).
template <class T, class MeetingOf>
std::pair<std::vector<T>, std::size_t> scope_and_paginate(std::vector<T> items, const MeetingScope& scope,
                                                          std::size_t limit, std::size_t offset, MeetingOf meeting_of) {
  std::vector<T> kept;
  for (auto& item : items) {
    if (scope.contains(meeting_of(item))) kept.push_back(std::move(item));
  }
  const std::size_t total = kept.size();
  std::vector<T> page;
  for (std::size_t i = offset; i < kept.size() && page.size() < limit; ++i) page.push_back(std::move(kept[i]));
  return {std::move(page), total};
}

template <class T>
std::pair<std::vector<T>, std::size_t> scope_and_paginate(std::vector<T> items, const MeetingScope& scope,
                                                          std::size_t limit, std::size_t offset) {
  return scope_and_paginate(std::move(items), scope, limit, offset,
                            [](const T& item) -> const std::string& { return item.id; });
}

}  // namespace corvane::gateway::meeting_scope
