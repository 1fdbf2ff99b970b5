/*
 * Serves a meeting's transcript, summary and export through one shared path. Each route supplies a
 * reply function; `answer_for_meeting` takes the caller's credential on the request's task, then
 * moves to the blocking pool, where it checks visibility and runs the reply. The replies may
 * therefore block on the database, and must not be called before that check, as they make none of
 * their own.
 */
#include "gateway/routes/meeting_content.h"

#include <functional>
#include <utility>

#include "database/meetings_repository.h"
#include "gateway/routes/extract.h"
#include "gateway/routes/handler_support.h"
#include "gateway/routes/meeting_loaders.h"
#include "gateway/routes/meeting_render.h"
#include "gateway/types/queries.h"
#include "gateway/types/responses.h"

namespace corvane::gateway {
namespace {

// One reply of a single-meeting route, made on the blocking pool once the caller's scope holds the meeting.
using MeetingReply = std::function<HandlerResult(const GatewayState& state, const std::string& meeting_id)>;

shell::Task<HandlerResult> answer_for_meeting(RequestContext& context, MeetingReply reply) {
  auto who = caller(context);
  if (!who) co_return std::unexpected(std::move(who.error()));
  // Everything the closure needs is copied or moved in, since it runs on another thread: the path
  // parameter becomes a string of its own and the context is not captured.
  auto work = [state = context.state, token = who->token_id, id = std::string(context.path_param("id")),
               reply = std::move(reply)]() -> HandlerResult {
    // Runs in the same job as the reply and before it, so a meeting outside the scope is refused
    // before any of its content is loaded.
    if (auto visible = visible_or_not_found(state.deps->pool(), token, id); !visible) {
      return std::unexpected(std::move(visible.error()));
    }
    return reply(state, id);
  };
  auto pending = on_blocking_pool(context.state, std::move(work));
  co_return co_await std::move(pending);
}

HandlerResult transcript_reply(const GatewayState& state, const std::string& id) {
  auto details = load_meeting_content(state, id);
  if (!details) return std::unexpected(std::move(details.error()));
  auto transcript = build_transcript_response(state.deps->pool(), std::move(*details));
  if (!transcript) return std::unexpected(std::move(transcript.error()));
  return json_response(http::status::ok, transcript_body(*transcript));
}

HandlerResult summary_reply(const GatewayState& state, const std::string& id) {
  // The meeting serves only the recording guard: a missing one is no reason to withhold its summary.
  auto meeting = database::MeetingsRepository::get_meeting(state.deps->pool(), id);
  if (!meeting) return std::unexpected(GatewayError::internal(meeting.error()));
  // An absent meeting skips the guard and goes on to the summary; a failed query has already ended
  // in a 500, so the guard is not passed over because of a database error.
  if (*meeting) {
    if (auto live = refuse_if_recording(state, **meeting); !live) return std::unexpected(std::move(live.error()));
  }
  auto summary = load_summary(state, id);
  if (!summary) return std::unexpected(std::move(summary.error()));
  // A missing summary is a 404 here, whereas an export goes on without one.
  if (!*summary) return std::unexpected(GatewayError::not_found());
  return json_response(http::status::ok, util::to_compact(to_json(**summary)));
}

// The format after its aliases: absent → "json", "text" → "txt", "markdown" → "md"; anything else unchanged.
std::string export_format(const std::optional<std::string>& given) {
  if (!given) return "json";
  if (*given == "text") return "txt";
  if (*given == "markdown") return "md";
  return *given;
}

// The format is tested only after both loads, so their errors win: if the meeting can't be loaded,
// "pdf" gets that error and not the 400. Aliases must be resolved by the caller, as "markdown"
// itself would be refused here.
HandlerResult export_reply(const GatewayState& state, const std::string& id, const std::string& format) {
  auto details = load_meeting_content(state, id);
  if (!details) return std::unexpected(std::move(details.error()));
  auto summary = load_summary(state, id);
  if (!summary) return std::unexpected(std::move(summary.error()));
  if (format != "md" && format != "txt" && format != "json") {
    return std::unexpected(
        GatewayError::bad_request("unsupported export format '" + format + "'; expected md, txt, or json"));
  }
  // Must be taken before the next statement, which moves `details` away. Only the JSON export uses
  // it.
  MeetingDto meeting = meeting_dto(*details);
  auto transcript = build_transcript_response(state.deps->pool(), std::move(*details));
  if (!transcript) return std::unexpected(std::move(transcript.error()));
  if (format == "txt") return ok_with_content_type(render_text(*transcript, *summary), "text/plain; charset=utf-8");
  if (format == "md") {
    return ok_with_content_type(render_markdown(*transcript, *summary), "text/markdown; charset=utf-8");
  }
  ExportDto dto{std::move(meeting), std::move(*transcript), std::move(*summary)};
  return ok_with_content_type(export_body(dto), "application/json");
}

}  // namespace

MethodRoute transcript_route(Method method) {
  return {method, [](RequestContext& context) -> shell::Task<HandlerResult> {
            auto pending = answer_for_meeting(context, transcript_reply);
            co_return co_await std::move(pending);
          }};
}

MethodRoute summary_route(Method method) {
  return {method, [](RequestContext& context) -> shell::Task<HandlerResult> {
            auto pending = answer_for_meeting(context, summary_reply);
            co_return co_await std::move(pending);
          }};
}

MethodRoute export_route(Method method) {
  return {method, [](RequestContext& context) -> shell::Task<HandlerResult> {
            // The query is read before the credential is looked at, so a malformed one, such as
            // `format` given twice, is a 400 whoever asks.
            auto query = GwQuery<ExportQuery>::extract(context.request);
            if (!query) co_return std::unexpected(std::move(query.error()));
            // The format is captured by value because the reply runs later, on the pool. An absent
            // format is already "json" by then.
            MeetingReply reply = [format = export_format(query->format)](const GatewayState& state,
                                                                         const std::string& id) {
              return export_reply(state, id, format);
            };
            auto pending = answer_for_meeting(context, std::move(reply));
            co_return co_await std::move(pending);
          }};
}

}  // namespace corvane::gateway
