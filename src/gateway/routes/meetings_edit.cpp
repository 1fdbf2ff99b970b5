/*
 * Carries out the four requests that change a meeting: rename, speaker labels, summary overwrite
 * and delete. A handler runs as a coroutine that collects the call's inputs, passes its guards and
 * then sends the database work to the blocking pool as closures owning their data. Scope is
 * settled before any guard that answers 409, so a conflict does not give away a meeting the caller
 * may not see. The guards stop edits from colliding with an import, a live recording or a folder
 * transfer. Delete is the strictest, since it must keep files and rows in step.
 */
#include "gateway/routes/meetings_edit.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "audio/common/meeting_rename.h"
#include "audio/recordings_location/delete.h"
#include "audio/session/meeting_name.h"
#include "audio/session/facade.h"
#include "audio/session/transfer_guard.h"
#include "database/meetings_repository.h"
#include "database/summary_processes_repository.h"
#include "gateway/auth/meeting_scope.h"
#include "gateway/routes/extract.h"
#include "gateway/routes/handler_support.h"
#include "gateway/routes/meeting_loaders.h"
#include "gateway/types/requests.h"
#include "gateway/types/responses.h"
#include "summary/summary_service.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/meeting_folder_path.h"
#include "util/utf8.h"

namespace corvane::gateway {
namespace {

namespace fs = std::filesystem;
namespace location = audio::recordings_location;

constexpr std::string_view kLogTarget = "app_lib::gateway::routes::meetings";

// Shared by all operations that `refuse_if_import_live` guards, so the wording names none of them;
// the operation goes only into the tracked event.
constexpr std::string_view IMPORT_LIVE_MESSAGE =
    "cannot modify a meeting while an import is in progress; retry after it completes";
constexpr std::string_view SUMMARY_GENERATING_MESSAGE =
    "a summary is generating for this meeting; retry after it completes";
constexpr std::string_view RECORDING_BLOCKS_DELETE_MESSAGE =
    "cannot delete a meeting while a recording is active or just finished; retry shortly";
constexpr std::string_view TRANSFER_BLOCKS_DELETE_MESSAGE =
    "cannot delete a meeting while recordings are being moved, copied or purged; retry after it completes";

// The caller's token, the meeting id, and the scope step on the blocking pool.
struct MeetingCall {
  // Held by value so that pool closures can copy from here without touching the request.
  GatewayState state;
  std::string token;
  std::string id;
};

// Fails only when the caller cannot be established. The id is taken from the path as text; an
// unknown one shows up later, as a 404 from the scope step or the database work.
GwResult<MeetingCall> meeting_call(const RequestContext& context) {
  auto who = caller(context);
  if (!who) return std::unexpected(std::move(who.error()));
  return MeetingCall{context.state, who->token_id, std::string(context.path_param("id"))};
}

// Takes `call` by reference, so it must stay alive until the task has been awaited; the handlers
// keep it in their own frame. The closure takes copies because it runs on the pool.
shell::Task<GwResult<void>> in_scope(const MeetingCall& call) {
  auto work = [state = call.state, token = call.token, id = call.id] {
    return meeting_scope::require_in_scope(state.deps->pool(), token, id);
  };
  co_return co_await on_blocking_pool(call.state, std::move(work));
}

// The scope step, then the import guard.
shell::Task<GwResult<void>> scope_and_import_guard(const MeetingCall& call, std::string_view operation) {
  // In the other order, the import's 409 would reveal that a meeting outside the scope exists.
  if (auto visible = co_await in_scope(call); !visible) co_return visible;
  co_return co_await refuse_if_import_live(call.state, call.id, operation);
}

// Body and title are checked before any database work, so a bad title is answered with 400 even
// when the meeting does not exist.
shell::Task<HandlerResult> rename(RequestContext& context) {
  auto call = meeting_call(context);
  if (!call) co_return std::unexpected(std::move(call.error()));
  auto body = co_await GwJson<RenameMeetingRequest>::extract(context.request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The title as sent has to pass as well: one over the limit is refused even if cleaning would
  // have brought it under.
  if (auto checked = check_title(body->title); !checked) co_return std::unexpected(std::move(checked.error()));
  // What is kept is the cleaned title (control characters dropped); one that is left with nothing is refused.
  if (auto checked = check_title(audio::session::clean_meeting_name(body->title)); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  if (auto guarded = co_await scope_and_import_guard(*call, "rename"); !guarded) {
    co_return std::unexpected(std::move(guarded.error()));
  }
  // Awaited here because the closure below is a plain function on the pool and cannot suspend.
  const fs::path root = co_await call->state.deps->host()->recordings_root();
  auto work = [state = call->state, id = call->id, title = std::move(body->title), root]() -> HandlerResult {
    auto updated = audio::common::rename_meeting(state.deps->pool(), root, id, title);
    if (!updated) return std::unexpected(GatewayError::internal(updated.error()));
    // The statement can succeed without finding a meeting, for instance when it was deleted after
    // the scope step; that is a 404, not a success.
    if (!updated->renamed) return std::unexpected(GatewayError::not_found());
    // The row is read again so that the reply shows what is stored rather than what was sent. An
    // error at this point does not undo the rename.
    auto details = load_meeting(state, id);
    if (!details) return std::unexpected(std::move(details.error()));
    return ok_json(meeting_dto(*details));
  };
  co_return co_await on_blocking_pool(call->state, std::move(work));
}

// The body is read first but parsed last, so a missing, hidden or recording meeting and a live
// import are reported ahead of malformed labels. Rename and overwrite do it the other way round
// and parse before they look at the meeting.
shell::Task<HandlerResult> set_speaker_labels(RequestContext& context) {
  auto call = meeting_call(context);
  if (!call) co_return std::unexpected(std::move(call.error()));
  auto read = co_await read_body_text(context.request);
  if (!read) co_return std::unexpected(std::move(read.error()));
  std::string bytes = std::move(*read);
  auto checked = [state = call->state, token = call->token, id = call->id]() -> GwResult<void> {
    if (auto visible = meeting_scope::require_in_scope(state.deps->pool(), token, id); !visible) return visible;
    // Loaded only for its verdict, 404 or 409 while recording; the details are dropped.
    auto details = load_meeting_content(state, id);
    if (!details) return std::unexpected(std::move(details.error()));
    return {};
  };
  if (auto meeting = co_await on_blocking_pool(call->state, std::move(checked)); !meeting) {
    co_return std::unexpected(std::move(meeting.error()));
  }
  if (auto guarded = co_await refuse_if_import_live(call->state, call->id, "set_speaker_labels"); !guarded) {
    co_return std::unexpected(std::move(guarded.error()));
  }
  auto request = read_speaker_labels(bytes);
  if (!request) co_return std::unexpected(GatewayError::invalid_request(request.error().text));
  // The map has no order of its own; the host gets the keys in ascending order, so a repeat is applied alike.
  std::vector<diarization::MeetingSpeakerTagPayload> tags;
  tags.reserve(request->labels.size());
  // A map's key is const and has to be copied; the name can be moved, as `request` is not used
  // again.
  for (auto& [key, name] : request->labels) tags.push_back({key, std::move(name)});
  std::ranges::sort(tags, {}, &diarization::MeetingSpeakerTagPayload::group_key);
  auto host = call->state.deps->host();
  if (auto applied = co_await host->apply_speaker_tags(call->id, std::move(tags)); !applied) {
    co_return std::unexpected(std::move(applied.error()));
  }
  co_return empty_response(http::status::ok);
}

// Works in two pool jobs, the write and then the read for the reply, with the update event between
// them. The event therefore follows only a successful write, and goes out even if the read then
// fails.
shell::Task<HandlerResult> overwrite_summary(RequestContext& context) {
  auto call = meeting_call(context);
  if (!call) co_return std::unexpected(std::move(call.error()));
  auto body = co_await GwJson<OverwriteSummaryRequest>::extract(context.request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  if (auto guarded = co_await scope_and_import_guard(*call, "overwrite_summary"); !guarded) {
    co_return std::unexpected(std::move(guarded.error()));
  }
  auto write = [state = call->state, id = call->id, text = std::move(body->text)]() -> GwResult<void> {
    util::Json result = util::Json::object();
    // This is the shape `summary_to_human_text` returns unchanged, so a later export shows the
    // text exactly as it was written here.
    result["markdown"] = text;
    auto outcome = database::SummaryProcessesRepository::upsert_meeting_summary(state.deps->pool(), id, result);
    if (!outcome) return std::unexpected(GatewayError::internal(outcome.error().text()));
    // There is no default case: an outcome added to the enum would fall out of the switch and
    // count as written unless it gets a case of its own.
    switch (*outcome) {
      case database::UpsertSummaryOutcome::MeetingMissing: return std::unexpected(GatewayError::not_found());
      case database::UpsertSummaryOutcome::RunInProgress:
        return std::unexpected(GatewayError::conflict(std::string(SUMMARY_GENERATING_MESSAGE)));
      case database::UpsertSummaryOutcome::Written: break;
    }
    return {};
  };
  if (auto written = co_await on_blocking_pool(call->state, std::move(write)); !written) {
    co_return std::unexpected(std::move(written.error()));
  }
  call->state.deps->emit_summary_updated(call->id);
  auto read = [state = call->state, id = call->id]() -> HandlerResult {
    auto summary = load_summary(state, id);
    if (!summary) return std::unexpected(std::move(summary.error()));
    // The row was written a moment ago, but a delete can land between the two jobs.
    if (!*summary) return std::unexpected(GatewayError::not_found());
    return ok_json(**summary);
  };
  co_return co_await on_blocking_pool(call->state, std::move(read));
}

// The order carries the meaning. Scope, recording, import and transfer may refuse while nothing
// has been touched; then the summary is cancelled, the folder looked up, the files removed if
// asked for, and the rows deleted last.
shell::Task<HandlerResult> delete_meeting(RequestContext& context) {
  auto call = meeting_call(context);
  if (!call) co_return std::unexpected(std::move(call.error()));
  auto query = GwQuery<DeleteQuery>::extract(context.request);
  if (!query) co_return std::unexpected(std::move(query.error()));
  const bool delete_files = query->delete_files;
  if (auto visible = co_await in_scope(*call); !visible) co_return std::unexpected(std::move(visible.error()));
  if (call->state.deps->recording().blocks_meeting_delete()) {
    co_return std::unexpected(GatewayError::conflict(std::string(RECORDING_BLOCKS_DELETE_MESSAGE)));
  }
  if (auto guarded = co_await refuse_if_import_live(call->state, call->id, "delete"); !guarded) {
    co_return std::unexpected(std::move(guarded.error()));
  }
  // Held until the rows are gone: a transfer copying the folder now would bring the meeting back in the new root.
  auto deleting = audio::session::MeetingDeleteGuard::try_enter();
  // This is the last of the refusals, so a delete turned away by any of them leaves a running
  // summary alone. The guard lives in the coroutine's frame and is released on every way out,
  // errors included.
  if (!deleting) co_return std::unexpected(GatewayError::conflict(std::string(TRANSFER_BLOCKS_DELETE_MESSAGE)));
  // Cancelled whatever happens next: a summary of a meeting being deleted is not wanted.
  if (summary::SummaryService::cancel_summary(call->id)) {
    CZ_INFO("gateway delete: cancelled in-flight summary for meeting {}", call->id);
  }

  auto lookup = [state = call->state, id = call->id] {
    return database::MeetingsRepository::get_meeting_folder_path(state.deps->pool(), id);
  };
  auto stored = co_await on_blocking_pool(call->state, std::move(lookup));
  if (!stored) {
    // Without its folder known the meeting is kept whole: deleting only the rows would orphan the folder.
    CZ_WARN("gateway delete: could not retrieve folder path for {}: {}; keeping DB row{}", call->id, stored.error(),
            delete_files ? " so no files are orphaned" : "");
    co_return std::unexpected(GatewayError::internal(
        fmt::format("could not determine the recording folder for meeting {}: {}", call->id, stored.error())));
  }
  std::optional<fs::path> folder;
  fs::path root;
  // No stored folder is not an error: `folder` stays empty, no files are removed, and the row
  // deletion below decides between 200 and 404.
  if (*stored) {
    auto host = call->state.deps->host();
    root = co_await host->recordings_root();
    folder = util::RawFolderPath{**stored}.resolve(root).path;
  }

  auto remove = [state = call->state, id = call->id, folder, root, delete_files]() -> HandlerResult {
    // Files go before rows. If the folder cannot be removed, the row still names it and the delete
    // can be repeated; with the rows gone first, nothing would lead to the files any more.
    if (delete_files && folder) {
      if (auto removed = location::remove_meeting_tree_for_explicit_delete(*folder, root); !removed) {
        CZ_WARN("gateway delete: refusing/failed to delete folder {}: {}; keeping DB row so no files are orphaned",
                util::redact_path(*folder), util::redact_paths_in_text(removed.error()));
        return std::unexpected(GatewayError::internal("failed to delete meeting recording folder: " + removed.error()));
      }
    }
    // The folder is handed on only when it stays on disk: with `delete_files` false and a stored
    // folder, `kept` is that folder; with `delete_files` true it is empty.
    const std::optional<fs::path> kept = delete_files ? std::nullopt : folder;
    auto deleted = location::delete_meeting_marked(state.deps->pool(), id, kept, audio::session::owner().cells());
    if (!deleted) return std::unexpected(GatewayError::internal(deleted.error()));
    // False means there was no meeting left to delete, for example after a concurrent delete.
    if (!*deleted) return std::unexpected(GatewayError::not_found());
    return empty_response(http::status::ok);
  };
  co_return co_await on_blocking_pool(call->state, std::move(remove));
}

template <shell::Task<HandlerResult> (*Handle)(RequestContext&)>
MethodRoute route_of(Method method) {
  // The handler is a template argument, not a capture. A lambda coroutine reaches its captures
  // through the closure object, which may be gone by the time it resumes; without captures there
  // is nothing to outlive.
  return {method, [](RequestContext& context) -> shell::Task<HandlerResult> { co_return co_await Handle(context); }};
}

}  // namespace

// `meeting_id` is taken by value, but `operation` is a view that is read after the suspension, so
// its text must outlive the await; the callers here pass string literals.
shell::Task<GwResult<void>> refuse_if_import_live(const GatewayState& state, std::string meeting_id,
                                                  std::string_view operation) {
  auto deps = state.deps;
  auto live = co_await deps->has_live_import_for_meeting(std::move(meeting_id));
  // When the check itself fails, the edit is refused with that error rather than let through.
  if (!live) co_return std::unexpected(std::move(live.error()));
  if (!*live) co_return GwResult<void>{};
  deps->host()->track_event("import_guard_rejected", {{"route", std::string(operation)}});
  co_return std::unexpected(GatewayError::conflict(std::string(IMPORT_LIVE_MESSAGE)));
}

// Emptiness is judged on the trimmed title, length on the whole one, so surrounding spaces count.
// The limit is inclusive and counts Unicode scalars, not bytes: a precomposed "é" is one character
// though it takes two bytes.
GwResult<void> check_title(std::string_view title) {
  if (util::utf8_trim(title).empty()) return std::unexpected(GatewayError::bad_request("title must not be empty"));
  if (util::utf8_scalar_count(title) > MAX_TITLE_CHARS) {
    return std::unexpected(
        GatewayError::bad_request(fmt::format("title too long (max {} characters)", MAX_TITLE_CHARS)));
  }
  return {};
}

std::expected<DeleteQuery, std::string> DeleteQuery::from_query(const QueryFields& fields) {
  auto delete_files = fields.optional_bool("delete_files");
  if (!delete_files) return std::unexpected(std::move(delete_files.error()));
  // Without the parameter the recording files stay on disk; removing them has to be asked for. A
  // value that is not a boolean has already been refused above and does not count as false.
  return DeleteQuery{delete_files->value_or(false)};
}

MethodRoute rename_meeting_route(Method method) { return route_of<rename>(method); }
MethodRoute speaker_labels_route(Method method) { return route_of<set_speaker_labels>(method); }
MethodRoute overwrite_summary_route(Method method) { return route_of<overwrite_summary>(method); }
MethodRoute delete_meeting_route(Method method) { return route_of<delete_meeting>(method); }

}  // namespace corvane::gateway
