/*
 * Answers a request to regenerate a meeting's summary, and cleans up after a run that ends badly.
 * `regenerate` checks the request, records the run in the database, hands it to the host and
 * answers 202 without waiting for the summary; `supervise_summary_task` awaits the job and handles
 * its end. The operation id made for each run links these steps: a failure is written under it, so
 * an older run cannot overwrite the state of a newer one. Database work is sent to blocking
 * threads, with copies of what it needs.
 */
#include "gateway/routes/summary_regenerate.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "database/settings_repository.h"
#include "database/summary_processes_repository.h"
#include "gateway/analytics.h"
#include "gateway/auth/meeting_scope.h"
#include "gateway/routes/extract.h"
#include "gateway/routes/handler_support.h"
#include "gateway/routes/meeting_loaders.h"
#include "gateway/routes/meetings_edit.h"
#include "gateway/types/requests.h"
#include "gateway/types/responses.h"
#include "llm/models.h"
#include "summary/commands.h"
#include "summary/llm_provider.h"
#include "summary/summary_service.h"
#include "summary/templates/defaults.h"
#include "summary/templates/loader.h"
#include "util/log.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace corvane::gateway {
namespace {

constexpr std::string_view kLogTarget = "app_lib::gateway::routes::summary_regenerate";
constexpr std::string_view DEFAULT_LANGUAGE = "auto-translate";

using analytics::RunOutcome;

// What the checks settled: everything the run needs but its operation id.
struct RunChoice {
  std::string transcript;
  std::string provider;
  std::string model_name;
  std::string template_id;
  std::string language;
};

bool is_known_template(const std::string& id) {
  const auto ids = summary::templates::list_template_ids();
  // The second test accepts a default template even when the listing does not contain it.
  return std::ranges::find(ids, id) != ids.end() || summary::templates::is_default_template(id);
}

// Steps after the import guard up to the template check; blocking (database and the templates folder).
GwResult<RunChoice> settle_run(const GatewayState& state, const std::string& id, RegenerateSummaryRequest request) {
  auto details = load_meeting_content(state, id);
  if (!details) return std::unexpected(std::move(details.error()));
  RunChoice choice;
  choice.transcript = build_transcript_text(*details);
  // Trimming serves the test alone; the run receives the transcript untrimmed.
  if (util::utf8_trim(choice.transcript).empty()) {
    return std::unexpected(GatewayError::invalid_request(std::string(NO_TRANSCRIPT_MESSAGE)));
  }
  // The two fields are filled independently: a request with just `model` keeps it and takes
  // `model_name` from the settings. The settings are not read when both are given, so a missing
  // configuration then does no harm.
  if (!request.model || !request.model_name) {
    auto settings = database::SettingsRepository::get_model_config(state.deps->pool());
    if (!settings) return std::unexpected(GatewayError::internal(settings.error().text()));
    // The outer result reports a database error, the inner one that no configuration is stored.
    if (!*settings) return std::unexpected(GatewayError::internal("no model configuration found"));
    if (!request.model) request.model = (*settings)->provider;
    if (!request.model_name) request.model_name = (*settings)->model;
  }
  choice.provider = std::move(*request.model);
  choice.model_name = std::move(*request.model_name);
  choice.template_id = request.template_id.value_or(std::string(summary::DEFAULT_SUMMARY_TEMPLATE));
  // An empty language counts as absent, and "EN" becomes "en". An empty template id, by contrast,
  // is not replaced and goes on to the template check.
  choice.language = request.language && !request.language->empty() ? util::utf8_to_lower(*request.language)
                                                                   : std::string(DEFAULT_LANGUAGE);
  // Tested after the settings were applied, so an unknown provider stored there is refused in the
  // same way as one from the request.
  if (!summary::provider_from_str(choice.provider)) {
    return std::unexpected(
        GatewayError::invalid_request(fmt::format("unknown summary provider '{}'", choice.provider)));
  }
  if (!is_known_template(choice.template_id)) {
    return std::unexpected(
        GatewayError::invalid_request(fmt::format("unknown summary template '{}'", choice.template_id)));
  }
  return choice;
}

GwResult<void> prepare_run(const database::Pool& pool, const std::string& id, const std::string& operation_id,
                           const RunChoice& choice) {
  // Template and language are not part of this record; they reach the run through
  // `RegenerateSummaryRun`.
  const summary::SummaryStart start{id,
                                    operation_id,
                                    choice.transcript,
                                    choice.provider,
                                    choice.model_name,
                                    summary::DEFAULT_CHUNK_SIZE,
                                    summary::DEFAULT_CHUNK_OVERLAP};
  if (auto prepared = summary::prepare_summary_processing(pool, start); !prepared) {
    return std::unexpected(GatewayError::internal(
        fmt::format("summary preparation failed (operation {}): {}", operation_id, prepared.error().text())));
  }
  return {};
}

// The run was prepared but no job took it: it ends failed under its own attempt, so the row does not stay
// 'PENDING' (refusing every summary overwrite) until another regeneration.
void fail_unstarted_run(const database::Pool& pool, const std::string& id, const std::string& operation_id) {
  auto failed = database::SummaryProcessesRepository::update_process_failed(pool, id, operation_id,
                                                                            std::string(HAND_OVER_FAILED_MESSAGE));
  // Three results: a database error, no value when a newer attempt owns the row, or a value when
  // the failure was written. None of them changes the answer, which stays the hand-over error.
  if (!failed) {
    CZ_ERROR("gateway summary regenerate: failed to mark meeting {} summary failed after the hand-over failed: {}",
             id, failed.error().text());
  } else if (!*failed) {
    CZ_INFO("gateway summary regenerate: hand-over failure of meeting {} left to a newer attempt than {}", id,
            operation_id);
  }
}

// The order of the checks matters. Whether the caller may see the meeting is settled before the
// import guard, the transcript and the settings, so those refusals go to callers who have it in
// scope. Everything that can refuse the request's content comes before `prepare_run`, so a refused
// request leaves no pending row behind.
shell::Task<HandlerResult> regenerate(RequestContext& context) {
  auto who = caller(context);
  if (!who) co_return std::unexpected(std::move(who.error()));
  // A copy, since the closures below carry the state to other threads.
  const GatewayState state = context.state;
  const std::string id(context.path_param("id"));
  auto body = co_await GwJson<RegenerateSummaryRequest>::extract(context.request);
  if (!body) co_return std::unexpected(std::move(body.error()));

  auto scope = [state, token = who->token_id, id] {
    return meeting_scope::require_in_scope(state.deps->pool(), token, id);
  };
  if (auto visible = co_await on_blocking_pool(state, std::move(scope)); !visible) {
    co_return std::unexpected(std::move(visible.error()));
  }
  if (auto guarded = co_await refuse_if_import_live(state, id, "regenerate_summary"); !guarded) {
    co_return std::unexpected(std::move(guarded.error()));
  }
  // `mutable` lets the closure move the request out, so it can be run just once.
  auto settle = [state, id, request = std::move(*body)]() mutable { return settle_run(state, id, std::move(request)); };
  auto choice = co_await on_blocking_pool(state, std::move(settle));
  if (!choice) co_return std::unexpected(std::move(choice.error()));
  // Unlike the refusals above, this one is also counted as a failed run.
  if (auto model = validate_builtin_model(choice->provider, choice->model_name); !model) {
    analytics::emit_summary_run_outcome(RunOutcome::Failed, 1);
    co_return std::unexpected(std::move(model.error()));
  }

  // The same id goes to the database row, the host and the client's answer.
  const std::string operation_id = util::random_uuid_v4();
  // Copies the choice, because its fields are moved into `run` further down.
  auto prepare = [state, id, operation_id, settled = *choice] {
    return prepare_run(state.deps->pool(), id, operation_id, settled);
  };
  if (auto prepared = co_await on_blocking_pool(state, std::move(prepare)); !prepared) {
    co_return std::unexpected(std::move(prepared.error()));
  }

  RegenerateSummaryRun run{id,
                           std::move(choice->transcript),
                           std::move(choice->provider),
                           std::move(choice->model_name),
                           std::move(choice->template_id),
                           std::move(choice->language),
                           operation_id};
  auto host = state.deps->host();
  // Awaits the hand-over, not the finished summary. From here on a failure has to be undone in the
  // database, as the row is already prepared.
  if (auto started = co_await host->regenerate_summary(std::move(run)); !started) {
    auto unwind = [state, id, operation_id] { fail_unstarted_run(state.deps->pool(), id, operation_id); };
    co_await on_blocking_pool(state, std::move(unwind));
    co_return std::unexpected(std::move(started.error()));
  }
  co_return json_response(http::status::accepted, util::to_compact(to_json(regenerate_response(id, operation_id))));
}

// Sends an interface event; a failed send is ignored.
void send_event(shell::Shell& app, std::string_view event, const util::OrderedJson& payload) {
  (void)app.emit(event, payload);
}

util::OrderedJson meeting_payload(const std::string& id) {
  util::OrderedJson payload = util::OrderedJson::object();
  payload["meetingId"] = id;
  return payload;
}

// Step 6 of a thrown end: the fenced failed write and its event. Blocking.
void write_panicked_run(shell::Shell& app, const database::Pool& pool, const std::string& id,
                        const std::string& operation_id) {
  // The result nests three levels: a database error, no value when a newer attempt owns the row,
  // and a flag that selects the event to send.
  auto failed =
      database::SummaryProcessesRepository::update_process_failed(pool, id, operation_id,
                                                                  std::string(SUMMARY_TASK_PANICKED));
  if (!failed) {
    CZ_ERROR("gateway summary regenerate: failed to mark meeting {} summary failed after panic: {}", id,
             failed.error().text());
    // Sent although the write failed; otherwise the interface would not hear from here that the
    // run is over.
    send_event(app, "summary-failed", meeting_payload(id));
    return;
  }
  // Closes the gap left by the registration check in `supervise_summary_task`: a newer run may
  // start between that check and this write. Its row and its events are then left alone.
  if (!*failed) {
    CZ_INFO("gateway summary regenerate: skipping panic failed-write for meeting {} (attempt {} superseded at the DB "
            "fence)",
            id, operation_id);
    return;
  }
  if (**failed) {
    send_event(app, "summary-failed", meeting_payload(id));
    return;
  }
  auto payload = meeting_payload(id);
  // A false flag is reported as a completed summary with this mark, not as "summary-failed".
  payload["regenerationFailed"] = true;
  send_event(app, "summary-completed", payload);
}

}  // namespace

GwResult<void> validate_builtin_model(std::string_view provider, std::string_view model_name) {
  auto parsed = summary::provider_from_str(provider);
  // An unknown provider passes here, because `settle_run` has already refused it for a request;
  // other providers' model names are not checked either.
  if (!parsed || *parsed != summary::LLMProvider::BuiltInAI) return {};
  if (!llm::get_model_by_name(model_name)) {
    return std::unexpected(GatewayError::invalid_request(fmt::format("unknown summary model '{}'", model_name)));
  }
  return {};
}

// Tells three ends apart: completed, cancelled and thrown. `watch` is taken by value, so the app,
// pool and ids stay alive in the coroutine across its awaits.
shell::Task<void> supervise_summary_task(SummaryTaskWatch watch) {
  const shell::JoinOutcome end = co_await watch.job.join();
  if (end.completed()) {
    analytics::emit_summary_run_outcome(RunOutcome::Succeeded, 1);
    co_return;
  }
  CZ_WARN("gateway summary regenerate: background summary task for meeting {} did not complete cleanly: {}",
          watch.meeting_id, end.cancelled() ? std::string("task cancelled") : end.failure);
  // A cancelled job gets the warning above but no failed write, no event and no outcome count.
  if (end.cancelled()) co_return;

  // Read after the join, so a number stored while the job ran is seen; without a registration, 0
  // is compared.
  const std::uint64_t registration = watch.registration ? watch.registration->load() : 0;
  // If a newer run has registered for the meeting, this one writes nothing and sends no event.
  if (!summary::SummaryService::is_still_active_registration(watch.meeting_id, registration)) {
    CZ_INFO("gateway summary regenerate: skipping panic failed-write for meeting {} (registration #{} superseded by a "
            "newer regenerate)",
            watch.meeting_id, registration);
  } else {
    // Holds its own copies, since it runs on a blocking thread.
    auto write = [app = watch.app, pool = watch.pool, id = watch.meeting_id, operation = watch.operation_id] {
      write_panicked_run(*app, pool, id, operation);
    };
    co_await watch.app->runtime().spawn_blocking(std::move(write));
  }
  // Outside the branch, so a superseded run that threw is counted as failed as well.
  analytics::emit_summary_run_outcome(RunOutcome::Failed, 1);
}

MethodRoute regenerate_summary_route(Method method) { return {method, regenerate}; }

}  // namespace corvane::gateway
