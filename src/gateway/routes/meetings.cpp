/*
 * Answers the list, detail and search requests. A route's coroutine checks the request and finds
 * the caller, then hands a closure with its own copies of the inputs to the blocking pool, where
 * the scope is read before any meeting data. The list and the search branch on whether the scope
 * covers everything; the detail goes through the shared loaders. Results come back as values or
 * `GatewayError`s, and JSON is written only after the pool has finished.
 */
#include "gateway/routes/meetings.h"

#include <utility>
#include <vector>

#include "database/meetings_repository.h"
#include "database/transcripts_repository.h"
#include "gateway/auth/meeting_scope.h"
#include "gateway/routes/extract.h"
#include "gateway/routes/handler_support.h"
#include "gateway/routes/meeting_loaders.h"
#include "gateway/types/queries.h"
#include "gateway/types/responses.h"
#include "util/utf8.h"

namespace corvane::gateway {
namespace {

using database::MeetingsRepository;
using database::TranscriptsRepository;
using meeting_scope::MeetingScope;

// Copies the ids into the vector the repository calls take. It says nothing about an unrestricted
// scope, so both callers look at `all` first.
std::vector<std::string> ids_of(const MeetingScope& scope) { return {scope.ids.begin(), scope.ids.end()}; }

// Two ways to the same reply: an unrestricted caller's page is cut by the database, a restricted
// caller's in memory after its own meetings were read. A change to the reply has to be made on
// both paths.
GwResult<MeetingListResponse> list_meetings(const database::Pool& pool, std::string_view token_id, Paging paging) {
  auto scope = scope_or_internal(pool, token_id);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // The total is 0 only until one of the two paths sets it.
  MeetingListResponse out{{}, 0, paging.limit, paging.offset};
  if (scope->all) {
    auto page = MeetingsRepository::get_meetings_page(pool, paging.sql_limit(), paging.sql_offset());
    if (!page) return std::unexpected(GatewayError::internal(page.error()));
    // A page cannot tell how many meetings there are, hence the second statement: with 45
    // meetings, limit 20 and offset 40 the page holds 5 rows and the total is 45.
    auto total = MeetingsRepository::count_meetings(pool);
    if (!total) return std::unexpected(GatewayError::internal(total.error()));
    out.meetings.reserve(page->size());
    for (const auto& row : *page) out.meetings.push_back(meeting_dto(row));
    out.total = static_cast<std::uint64_t>(*total);
    return out;
  }
  // A restricted caller's meetings, in the list's order, before the page is cut: read by id, so the price is
  // that of its own meetings, not of the whole store.
  auto rows = MeetingsRepository::get_meetings_in(pool, ids_of(*scope));
  if (!rows) return std::unexpected(GatewayError::internal(rows.error()));
  std::vector<MeetingDto> all;
  all.reserve(rows->size());
  for (const auto& row : *rows) all.push_back(meeting_dto(row));
  // Page and total come out of one step because the total counts the caller's meetings before the
  // cut: 30 of them with limit 10 and offset 25 give 5 rows and a total of 30.
  auto [page, total] = meeting_scope::scope_and_paginate(std::move(all), *scope, static_cast<std::size_t>(paging.limit),
                                                         static_cast<std::size_t>(paging.offset));
  out.meetings = std::move(page);
  out.total = total;
  return out;
}

GwResult<SearchResponse> search(const database::Pool& pool, std::string_view token_id, const std::string& q,
                                Paging paging) {
  auto scope = scope_or_internal(pool, token_id);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // The scope has to be applied before the page is cut. Filtering a finished page would leave it
  // short: of 10 hits with 4 outside the scope, 6 would remain while further matches waited on
  // later pages.
  auto hits = scope->all ? TranscriptsRepository::search_transcripts_page(pool, q, paging.sql_limit(),
                                                                         paging.sql_offset())
                         : TranscriptsRepository::search_transcripts_page_within(pool, q, ids_of(*scope),
                                                                                 paging.sql_limit(),
                                                                                 paging.sql_offset());
  if (!hits) return std::unexpected(GatewayError::internal(hits.error()));
  // Unlike the list, a search runs no count, so the reply carries only this page's hits.
  SearchResponse out;
  out.results.reserve(hits->size());
  for (const auto& hit : *hits) out.results.push_back(search_result_dto(hit));
  return out;
}

}  // namespace

MethodRoute list_meetings_route(Method method) {
  return {method, [](RequestContext& context) -> shell::Task<HandlerResult> {
            // The query is checked before the caller and before any statement, so a malformed
            // parameter costs no database work.
            auto query = GwQuery<ListQuery>::extract(context.request);
            if (!query) co_return std::unexpected(std::move(query.error()));
            auto who = caller(context);
            if (!who) co_return std::unexpected(std::move(who.error()));
            // Everything is captured by value, since the work runs on another thread and should
            // not reach into the request or this coroutine's locals.
            auto work = [deps = context.state.deps, token = who->token_id,
                         paging = Paging::of(query->limit, query->offset)] {
              return list_meetings(deps->pool(), token, paging);
            };
            auto pending = on_blocking_pool(context.state, std::move(work));
            auto listed = co_await std::move(pending);
            if (!listed) co_return std::unexpected(std::move(listed.error()));
            co_return json_response(http::status::ok, util::to_compact(to_json(*listed)));
          }};
}

MethodRoute get_meeting_route(Method method) {
  return {method, [](RequestContext& context) -> shell::Task<HandlerResult> {
            auto who = caller(context);
            if (!who) co_return std::unexpected(std::move(who.error()));
            // The return type is spelled out because the returns differ in type (an error wrapper
            // or a DTO) and could not be deduced. The id becomes an owned string before it leaves
            // the request.
            auto work = [state = context.state, token = who->token_id,
                         id = std::string(context.path_param("id"))]() -> GwResult<MeetingDto> {
              // Scope comes before loading: `load_meeting` can answer 409 for the meeting being
              // recorded, which would tell a caller outside the scope that the id exists.
              if (auto visible = visible_or_not_found(state.deps->pool(), token, id); !visible) {
                return std::unexpected(std::move(visible.error()));
              }
              // The stored status is the answer, also while the meeting is being recorded.
              auto details = load_meeting(state, id);
              if (!details) return std::unexpected(std::move(details.error()));
              return meeting_dto(*details);
            };
            auto pending = on_blocking_pool(context.state, std::move(work));
            auto meeting = co_await std::move(pending);
            if (!meeting) co_return std::unexpected(std::move(meeting.error()));
            co_return json_response(http::status::ok, util::to_compact(to_json(*meeting)));
          }};
}

MethodRoute search_route(Method method) {
  return {method, [](RequestContext& context) -> shell::Task<HandlerResult> {
            auto query = GwQuery<SearchQuery>::extract(context.request);
            if (!query) co_return std::unexpected(std::move(query.error()));
            // A missing `q` is treated as an empty one, so both end in the same 400 below. The
            // trimmed form serves only that test; the search gets `q` as it was sent.
            std::string q = query->q.value_or("");
            if (util::utf8_trim(q).empty()) {
              co_return std::unexpected(GatewayError::bad_request("the search query parameter 'q' must not be empty"));
            }
            auto who = caller(context);
            if (!who) co_return std::unexpected(std::move(who.error()));
            auto work = [deps = context.state.deps, token = who->token_id, q = std::move(q),
                         paging = Paging::of(query->limit, query->offset)] {
              return search(deps->pool(), token, q, paging);
            };
            auto pending = on_blocking_pool(context.state, std::move(work));
            auto found = co_await std::move(pending);
            if (!found) co_return std::unexpected(std::move(found.error()));
            co_return json_response(http::status::ok, util::to_compact(to_json(*found)));
          }};
}

}  // namespace corvane::gateway
