// The summary run of one meeting (SummaryService::process_transcript_background): configuration, the token
// budget, one of three roads, the title, the result record and the fenced terminal write.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "database/meetings_repository.h"
#include "database/settings_repository.h"
#include "database/summary_processes_repository.h"
#include "finalize/analytics_events.h"
#include "summary/builtin_pause_guard.h"
#include "summary/context_window.h"
#include "summary/hosted_summary.h"
#include "summary/llm_provider.h"
#include "summary/local_models.h"
#include "summary/summary_processor.h"
#include "summary/summary_prompts.h"
#include "summary/summary_result.h"
#include "summary/summary_service.h"
#include "summary/templates/defaults.h"
#include "summary/templates/loader.h"
#include "summary/templates/template.h"
#include "util/exit_cancel.h"
#include "util/log.h"
#include "util/usage_properties.h"
#include "util/utf8.h"

namespace corvane::summary {
namespace {

constexpr std::string_view kLogTarget = "corvane::summary::service";
using database::MeetingsRepository;
using database::SettingsRepository;
using database::SummaryProcessesRepository;

constexpr std::uint64_t BUDGET_RESERVE = 2560;       // prompts and the answer of a chat model
// Taken off the context size in `local_budget`, after the cap for Ollama. With the cap of 16384 an
// Ollama model gets at most 16384 - 6144 = 10240 tokens, however large its own context is.
constexpr std::uint64_t LOCAL_BUDGET_RESERVE = 6144;  // the same for Ollama and the built-in model
constexpr std::uint32_t OLLAMA_CONTEXT_CAP = 16384;
constexpr std::uint64_t OLLAMA_FALLBACK_BUDGET = 4000;
constexpr std::uint64_t BUILTIN_FALLBACK_BUDGET = 1748;
// Only reported in the "summary_truncated" usage event here; it takes no part in working out the
// token budget.
constexpr std::uint64_t OUTPUT_BUDGET = 4096;

// Subtraction that stops at zero. The operands are unsigned, so a plain 4096 - 6144 would wrap
// round to a huge budget instead of giving 0.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// What the configuration steps found.
struct RunSettings {
  // Stays empty for the built-in, hosted and Ollama providers, and for a custom endpoint that has
  // no stored key.
  std::string api_key;
  std::optional<std::string> ollama_endpoint;
  // Filled for the custom OpenAI provider only, which cannot get past `resolve_settings` without
  // it.
  std::optional<CustomCallSettings> custom;
};

// Runs blocking work on the runtime's blocking pool. A plain function: the work is moved straight into
// spawn_blocking.
template <class Work>
auto blocking(shell::Shell& app, Work work) {
  return app.runtime().spawn_blocking(std::move(work));
}

// Steps 4 to 6: the key and the provider's settings, or the failure (message, reason).
std::expected<RunSettings, SummaryFailure> resolve_settings(const database::Pool& pool, LLMProvider provider,
                                                            const std::string& provider_name) {
  RunSettings settings;
  switch (provider) {
    case LLMProvider::BuiltInAI:
    case LLMProvider::Hosted:
    case LLMProvider::Ollama: break;
    case LLMProvider::CustomOpenAI: {
      // The key is optional for a custom endpoint: a failed read, a missing key and an empty key
      // all leave `api_key` empty and the run goes on. The default case below treats the same
      // three as failures.
      auto key = SettingsRepository::get_api_key(pool, provider_name);
      if (key && *key && !(*key)->empty()) settings.api_key = **key;
      break;
    }
    default: {
      auto key = SettingsRepository::get_api_key(pool, provider_name);
      if (!key) {
        return std::unexpected(SummaryFailure{
            fmt::format("Failed to retrieve API key for {}: {}", provider_name, key.error().text()), "config"});
      }
      // A stored but empty key counts as missing. The reason "no_api_key" keeps this case apart
      // from a failed read, which is reported as "config".
      if (!*key || (*key)->empty()) {
        return std::unexpected(SummaryFailure{fmt::format("API key not found for {}", provider_name), "no_api_key"});
      }
      settings.api_key = **key;
    }
  }
  if (provider == LLMProvider::Ollama) {
    // The endpoint is a preference and not a requirement. When the read fails or no endpoint is
    // stored, the optional stays empty and is handed on like that to the context lookup and the
    // request.
    auto config = SettingsRepository::get_model_config(pool);
    if (!config) {
      CZ_WARN("Failed to retrieve Ollama endpoint: {}, using default", config.error().text());
    } else if (*config && (*config)->ollamaEndpoint) {
      settings.ollama_endpoint = (*config)->ollamaEndpoint;
    }
  }
  if (provider == LLMProvider::CustomOpenAI) {
    auto config = SettingsRepository::get_custom_openai_config(pool);
    if (!config) {
      CZ_ERROR("Failed to retrieve Custom OpenAI configuration: {}", config.error().text());
      return std::unexpected(SummaryFailure{"Failed to load Custom OpenAI configuration", "config"});
    }
    // The outer result tells whether the read worked, the inner optional whether a configuration
    // exists. Both failures end the run with the reason "config", but with different messages.
    if (!*config) return std::unexpected(SummaryFailure{"Custom OpenAI endpoint not configured", "config"});
    const auto& c = **config;
    CustomCallSettings custom{c.endpoint, std::nullopt, c.temperature, c.topP};
    // A negative limit is treated as not set. The check has to come before the cast, since -1 as
    // an unsigned 32-bit number would become 4294967295.
    if (c.maxTokens && *c.maxTokens >= 0) custom.max_tokens = static_cast<std::uint32_t>(*c.maxTokens);
    settings.custom = std::move(custom);
  }
  return settings;
}

// Step 7 for the two local providers; the hooks may reach a local server, so this runs on the blocking pool.
std::uint64_t local_budget(LLMProvider provider, const std::string& model,
                           const std::optional<std::string>& ollama_endpoint) {
  // Either hook may be unset, so each is tested before it is called. An unset hook takes the same
  // way as a failed lookup and ends in the fallback budget of its provider.
  const LocalModelHooks hooks = local_model_hooks();
  if (provider == LLMProvider::Ollama) {
    util::Result<std::uint32_t> context =
        hooks.ollama_context_length ? hooks.ollama_context_length(model, ollama_endpoint)
                                    : util::Result<std::uint32_t>(util::fail("Ollama model metadata is not available"));
    if (!context) {
      CZ_WARN("Failed to fetch context for {}: {}. Using default 4000", model, context.error());
      return OLLAMA_FALLBACK_BUDGET;
    }
    // A context of 32768 is first cut to 16384 and gives 10240; one of 8192 gives 2048; one of
    // 6144 or less gives 0. The log line below shows the context before the cap, so its two
    // numbers need not differ by the reserve.
    const std::uint64_t t = minus(std::min(*context, OLLAMA_CONTEXT_CAP), LOCAL_BUDGET_RESERVE);
    CZ_INFO("Using dynamic context for {}: {} tokens (chunk size: {})", model, *context, t);
    return t;
  }
  std::optional<std::uint32_t> context = hooks.builtin_context_size ? hooks.builtin_context_size(model) : std::nullopt;
  if (!context) {
    CZ_WARN("Unknown model: {}, using default 2048", model);
    return BUILTIN_FALLBACK_BUDGET;
  }
  // No cap applies to the built-in model: a context of 32768 gives 32768 - 6144 = 26624 tokens.
  const std::uint64_t t = minus(*context, LOCAL_BUDGET_RESERVE);
  CZ_INFO("Using BuiltInAI context size: {} tokens (chunk size: {})", *context, t);
  return t;
}

// Step 9: the meeting's local date, for grounding the prompts.
std::optional<std::string> meeting_date(const database::Pool& pool, const std::string& meeting_id) {
  // The date is a help for the prompts and not a condition of the run. A failed connection, a
  // failed query, a missing row, an empty column and an unreadable timestamp all end as "no date",
  // and the summary is made without it.
  auto conn = pool.acquire();
  if (!conn) {
    CZ_WARN("Failed to fetch meeting date for grounding (meeting {}): {}", meeting_id, conn.error().text());
    return std::nullopt;
  }
  std::vector<database::Value> params{meeting_id};
  auto created = (*conn)->query_optional<std::optional<std::string>>(
      "SELECT created_at FROM meetings WHERE id = ?", params,
      [](database::Statement& row) { return row.get_opt_text(0); });
  if (!created) {
    CZ_WARN("Failed to fetch meeting date for grounding (meeting {}): {}", meeting_id, created.error().text());
    return std::nullopt;
  }
  // There are two layers to test: the outer optional is empty when no meeting has this id, the
  // inner one when its `created_at` is NULL. Only after both may the text be reached through the
  // three dereferences below.
  if (!*created || !**created) return std::nullopt;
  return date_in_local(***created);
}

// Step 12: a custom template's record for the hosted service; none for a built-in one or when it cannot load.
std::optional<util::OrderedJson> hosted_template_content(const std::string& template_id) {
  // A built-in template needs no record, as the call carries the template id in any case. An empty
  // answer therefore does not tell a built-in template from one that failed to load; only the log
  // does.
  if (templates::is_default_template(template_id)) return std::nullopt;
  auto loaded = templates::get_template(template_id);
  if (!loaded) {
    CZ_WARN("[HostedSummary] Failed to load custom template '{}': {}. Edge function will use fallback.", template_id,
            loaded.error());
    return std::nullopt;
  }
  try {
    auto content = templates::to_json(*loaded);
    CZ_INFO("[HostedSummary] Loaded custom template '{}' for hosted provider", template_id);
    return content;
  } catch (const std::exception&) {
    // A conversion that throws ends like a failed load: the hosted call goes out without template
    // content instead of ending the run.
    return std::nullopt;
  }
}

// Step 21: a default title gives way to the summary's; answers the Markdown without its title line, or the
// failure when nothing is left.
util::Result<std::string> apply_title(shell::Shell& app, const database::Pool& pool, const std::string& meeting_id,
                                      const std::string& markdown) {
  auto title = extract_meeting_name_from_markdown(markdown);
  // Without a title there is no title line to cut, so the Markdown goes back whole and the stored
  // meeting title is not looked at.
  if (!title || title->empty()) return markdown;
  const std::size_t new_chars = util::utf8_scalar_count(*title);
  // None of the outcomes of this block stops the run. Whether the title was read, replaced, kept
  // or could not be written, the title line is still cut from the summary at the end.
  auto current = MeetingsRepository::get_meeting_title(pool, meeting_id);
  if (!current) {
    CZ_ERROR("Failed to get meeting title for {}: {}", meeting_id, current.error());
  } else if (!*current) {
    CZ_WARN("Meeting not found when trying to update title for meeting_id: {}", meeting_id);
  } else if (is_default_title(**current)) {
    CZ_INFO(
        "Updating meeting name from default title (old_title_chars={}) to AI-generated (new_title_chars={}) for "
        "meeting_id: {}",
        util::utf8_scalar_count(**current), new_chars, meeting_id);
    // Only while the title is still the default one read: a rename by the user in between is kept.
    auto changed = MeetingsRepository::replace_title_if_unchanged(pool, meeting_id, *title, **current,
                                                                  MeetingsRepository::TitleStamp::Touch);
    if (!changed) {
      // Three outcomes are told apart here: an error, zero changed rows because the title was no
      // longer the one read above, and a change. Only a real change is announced with
      // "meeting-title-updated", so listeners never hear of a title that was not stored.
      CZ_ERROR("Failed to update meeting name for {}: {}", meeting_id, changed.error());
    } else if (*changed == 0) {
      CZ_INFO("Preserving meeting title renamed meanwhile for meeting_id: {}", meeting_id);
    } else if (auto emitted = app.emit("meeting-title-updated",
                                       util::OrderedJson{{"meetingId", meeting_id}, {"title", *title}});
               !emitted) {
      CZ_WARN("Failed to emit meeting-title-updated event: {}", emitted.error());
    }
  } else {
    CZ_INFO(
        "Preserving custom meeting title (old_title_chars={}, not updating to AI-generated new_title_chars={}) for "
        "meeting_id: {}",
        util::utf8_scalar_count(**current), new_chars, meeting_id);
  }
  CZ_INFO("Stripping title from final_markdown");
  return body_after_title_strip(markdown);
}

// The end of a finished road (steps 17 to 25), on the blocking pool. A failure comes back for the failure write.
std::optional<SummaryFailure> finish_run(shell::Shell& app, const database::Pool& pool, const SummaryRunInput& in,
                                         const GenerationOutcome& outcome, std::uint64_t registration,
                                         double processing_time) {
  // Blank output is caught ahead of the content test, which would refuse it too, so that it gets
  // its own message. Both checks stand before the title step, so a summary without content cannot
  // rename the meeting.
  if (util::utf8_trim(outcome.markdown).empty()) {
    return SummaryFailure{"Summary generation failed: No content was processed.", "no_content"};
  }
  if (!has_real_content(outcome.markdown)) {
    CZ_WARN("Summary for {} has no substantive content (headings/note only); marking failed", in.meeting_id);
    return SummaryFailure{"Summary generation failed: no usable content", "no_content"};
  }
  // Only a summary made from several chunks is counted. The difference passed on is the number of
  // chunks left out: with 5 in total and 4 done it is 1.
  if (outcome.chunk_total >= 2) {
    finalize::track_event_best_effort(
        "summary_chunked",
        util::summary_chunked_properties(in.provider_name, in.model_name, outcome.chunk_total,
                                         minus(outcome.chunk_total, outcome.chunks_done), outcome.estimated_tokens));
  }
  if (outcome.truncated) {
    finalize::track_event_best_effort(
        "summary_truncated",
        util::summary_truncated_properties(in.provider_name, in.model_name, outcome.estimated_tokens,
                                           outcome.context_sent, OUTPUT_BUDGET, outcome.chunk_total > 1));
  }
  CZ_INFO("Successfully processed {} chunks for meeting_id: {}. Duration: {:.2f}s", outcome.chunks_done,
          in.meeting_id, processing_time);

  // The record is built from what this answers, so the stored Markdown has lost its title line if
  // it had one. A title with nothing after it comes back as an error and fails the run.
  auto markdown = apply_title(app, pool, in.meeting_id, outcome.markdown);
  if (!markdown) {
    CZ_WARN("Summary for {} is empty after title extraction; marking failed", in.meeting_id);
    return SummaryFailure{std::string(NO_CONTENT_AFTER_TITLE), "no_content"};
  }
  const util::Json record =
      build_summary_result_json(*markdown, static_cast<std::int64_t>(outcome.chunks_done),
                                static_cast<std::int64_t>(outcome.chunk_total), outcome.truncated);
  // An early way out for a run that was replaced while it worked. The registry can change right
  // after this check, so the attempt id in the write below is what finally protects the row of a
  // newer run.
  if (!SummaryService::is_still_active_registration(in.meeting_id, registration)) {
    CZ_INFO("Skipping update_process_completed for {} (registration #{} superseded)", in.meeting_id, registration);
    return std::nullopt;
  }
  auto written = SummaryProcessesRepository::update_process_completed(
      pool, in.meeting_id, in.attempt_id, record, static_cast<std::int64_t>(outcome.chunks_done), processing_time);
  if (!written) {
    CZ_ERROR("Failed to save completed process for {}: {}", in.meeting_id, written.error().text());
    // Handing the failure back makes the caller try the failure write, so a lost save is reported
    // to the user instead of leaving the run without an outcome.
    return SummaryFailure{fmt::format("failed to persist completed summary: {}", written.error().text()),
                          "persist_failed"};
  }
  if (!*written) {
    CZ_INFO("Skipping update_process_completed for {} (attempt {} superseded at the DB fence)", in.meeting_id,
            in.attempt_id);
    // An empty answer stands for two endings, saved and superseded. Neither leaves the caller
    // anything to do, and a superseded run must not report a failure, since the row is no longer
    // its own.
    return std::nullopt;
  }
  CZ_INFO("Summary saved successfully for meeting_id: {}", in.meeting_id);
  (void)app.emit("summary-completed", util::OrderedJson{{"meetingId", in.meeting_id}});
  // Reached only after the row was written, so the "completed" event and this count never stand
  // for a summary that was not stored.
  finalize::track_event_best_effort("summary_generation_result",
                                    util::summary_result_properties("completed", in.provider_name));
  return std::nullopt;
}

// Step 15: the token fired; the row becomes cancelled unless a newer run owns the meeting.
void write_cancelled(const database::Pool& pool, const SummaryRunInput& in, std::uint64_t registration) {
  CZ_INFO("Summary generation was cancelled for meeting_id: {}", in.meeting_id);
  // The same two fences as for a completed run, first the registration and then the attempt.
  // Without them a late cancellation could mark the row of a newer run as cancelled. This path
  // emits no event, and a database error is only logged.
  if (!SummaryService::is_still_active_registration(in.meeting_id, registration)) {
    CZ_INFO("Skipping update_process_cancelled for {} (registration #{} superseded — new run is active)",
            in.meeting_id, registration);
    return;
  }
  auto written = SummaryProcessesRepository::update_process_cancelled(pool, in.meeting_id, in.attempt_id);
  if (!written) {
    CZ_ERROR("Failed to update DB status to cancelled for {}: {}", in.meeting_id, written.error().text());
  } else if (!*written) {
    CZ_INFO("Skipping update_process_cancelled for {} (attempt {} superseded at the DB fence)", in.meeting_id,
            in.attempt_id);
  }
}

}  // namespace

// Runs on the task itself and sends the database steps to the blocking pool one after another.
// `pool` and `in` are taken by value, so they live in the coroutine across every suspension; `app`
// is a reference and must outlive the run. Each path after registration has to clean the
// registration up, either through `fail_config` or at the common point after generation.
shell::Task<void> SummaryService::process_transcript_background(shell::Shell& app, database::Pool pool,
                                                                SummaryRunInput in) {
  const auto started = std::chrono::steady_clock::now();
  CZ_INFO("Starting background processing for meeting_id: {} with language: {}", in.meeting_id, in.language);
  const RunRegistration run = register_cancellation_token(in.meeting_id);
  if (in.run_id_cell) in.run_id_cell->store(run.id, std::memory_order_seq_cst);

  auto parsed = provider_from_str(in.provider_name);
  // An unknown provider name has no analytics label, so the name is used as it was given. The
  // label is needed even then, because the failure report below sends it.
  std::string provider_label = parsed ? std::string(analytics_label(*parsed)) : in.provider_name;
  // The fenced failure write of every failing path, on the blocking pool.
  auto report_failure = [&](const SummaryFailure& failure) -> shell::Task<void> {
    // A copy of everything the write needs, so that the job on the blocking pool does not depend
    // on `failure`, which is only a reference to the caller's value.
    FailedRun failed{in.meeting_id,    in.attempt_id,  failure.message, provider_label,
                     in.model_name, failure.reason, run.id};
    shell::Shell* shell = &app;
    auto work = [shell, pool, failed] { update_process_failed_if_active(*shell, pool, failed); };
    co_await blocking(app, std::move(work));
  };
  auto fail_config = [&](const SummaryFailure& failure) -> shell::Task<void> {
    // The early exits return before the common cleanup further down, so they do it here. Otherwise
    // the registration of a run that has ended would stay behind.
    cleanup_cancellation_token(in.meeting_id, run.id);
    co_await report_failure(failure);
  };

  if (!parsed) {
    const SummaryFailure failure{parsed.error(), "config"};
    co_await fail_config(failure);
    co_return;
  }
  const LLMProvider provider = *parsed;
  const std::string provider_name = in.provider_name;
  // The pool, provider and name are captured by value, so the job owns what it reads while it runs
  // on another thread.
  auto resolve = [pool, provider, provider_name] { return resolve_settings(pool, provider, provider_name); };
  auto settings = co_await blocking(app, std::move(resolve));
  if (!settings) {
    co_await fail_config(settings.error());
    co_return;
  }

  // Stays 0 for the hosted service, whose call is given no budget. The local providers are looked
  // up on the blocking pool; the others subtract the smaller reserve, so a window of 128000 tokens
  // would give 125440.
  std::uint64_t budget = 0;
  if (provider == LLMProvider::Ollama || provider == LLMProvider::BuiltInAI) {
    const std::string model = in.model_name;
    const auto endpoint = settings->ollama_endpoint;
    auto look_up = [provider, model, endpoint] { return local_budget(provider, model, endpoint); };
    budget = co_await blocking(app, std::move(look_up));
  } else if (provider != LLMProvider::Hosted) {
    budget = minus(model_context_window(provider, in.model_name), BUDGET_RESERVE);
  }

  std::optional<std::filesystem::path> app_data;
  // A missing folder is no failure yet: the hosted road refuses to start without it, while the
  // other road passes the empty optional on.
  if (auto dir = app.app_data_dir()) app_data = *dir;
  const std::string meeting_id = in.meeting_id;
  auto read_date = [pool, meeting_id] { return meeting_date(pool, meeting_id); };
  const std::optional<std::string> date = co_await blocking(app, std::move(read_date));

  auto client = net::HttpClient::create();
  if (!client) {
    const SummaryFailure failure{client.error(), "other"};
    co_await fail_config(failure);
    co_return;
  }

  GenerationResult result;
  if (provider == LLMProvider::Hosted && !app_data) {
    // Its settings live in the app-data folder; nothing else may stand in for it.
    result = std::unexpected(SummaryFailure{std::string(HOSTED_NOT_CONFIGURED), "other"});
  } else if (provider == LLMProvider::Hosted) {
    HostedCall call;
    call.client = *client;
    call.cancellation_token = run.token;
    call.text = in.text;
    call.meeting_id = in.meeting_id;
    call.template_id = in.template_id;
    call.custom_prompt = in.custom_prompt;
    call.language = in.language;
    call.template_content = hosted_template_content(in.template_id);
    call.app_data_dir = *app_data;
    // This road sends the text as a whole, with no budget, meeting date or progress callback. An
    // error from it is always reported with the reason "other".
    auto markdown = co_await generate_hosted_summary(call);
    if (markdown) {
      result = GenerationOutcome{*markdown, 1, 1, 0, 0, false};
    } else {
      result = std::unexpected(SummaryFailure{markdown.error(), "other"});
    }
  } else {
    // Stays empty for other providers than the built-in model. It is declared outside the inner
    // block so that it is held for the whole generation and not just while it is being acquired.
    std::unique_ptr<BuiltinPauseGuard> guard;
    if (provider == LLMProvider::BuiltInAI) {
      guard = co_await BuiltinPauseGuard::acquire(app, run.token);
      if (!guard) {
        CZ_INFO(
            "BuiltinPauseGuard: cancelled during acquire — proceeding to summary (which will observe the same "
            "cancel token and return immediately)");
      }
    }
    MeetingSummaryRequest request;
    request.client = *client;
    request.provider = provider;
    request.model = in.model_name;
    request.api_key = settings->api_key;
    request.transcript = in.text;
    request.custom_prompt = in.custom_prompt;
    request.template_id = in.template_id;
    request.language = in.language;
    shell::Shell* shell = &app;
    // The callback owns copies of both ids and holds the shell by pointer, so it does not depend
    // on `in`. The result of the emit is dropped, since a lost progress event must not disturb the
    // summary.
    request.progress = [shell, meeting_id = in.meeting_id, process_id = in.process_id](std::uint64_t current,
                                                                                      std::uint64_t total) {
      (void)shell->emit("summary-progress", util::OrderedJson{{"meetingId", meeting_id},
                                                              {"processId", process_id},
                                                              {"current", current},
                                                              {"total", total}});
    };
    request.token_budget = budget;
    request.ollama_endpoint = settings->ollama_endpoint;
    request.app_data_dir = app_data;
    request.custom_settings = settings->custom;
    request.meeting_date = date;
    request.cancellation_token = run.token;
    // Awaited in place, so `request` and the guard both stay alive until the answer is there.
    result = co_await generate_meeting_summary(request);
    guard.reset();  // released before any result handling
  }

  // Counted from the start of the run, so it covers the settings, the date lookup and any wait for
  // the guard as well as the generation.
  const double processing_time =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Comes ahead of every terminal write, for success, failure and cancellation alike. The fences
  // after it still ask about `run.id`, so the registry must go on accepting the id of a run that
  // was cleaned up, as long as no newer run took its place.
  cleanup_cancellation_token(in.meeting_id, run.id);

  // A request the quit cancelled is no provider's failure: the run stays as it is, for the next launch's repair to
  // mark it interrupted by the restart.
  if (!result && util::cancelled_for_exit()) {
    // Only a run without a result ends here. A summary that was finished before the quit goes on
    // to the checks below and can still be stored.
    CZ_INFO("Summary generation for meeting_id: {} was ended by the quit; left for the next launch", in.meeting_id);
    co_return;
  }

  // The token decides: a reply that arrived after the user cancelled (the request could no longer be stopped)
  // must not overwrite the cancelled row with a summary nobody wants any more.
  if (run.token.cancelled()) {
    // Whatever was generated is dropped here, a finished summary as well as an error, so a
    // cancelled run is never reported as failed.
    auto work = [pool, in, id = run.id] { write_cancelled(pool, in, id); };
    co_await blocking(app, std::move(work));
    co_return;
  }
  if (!result) {
    co_await report_failure(result.error());
    co_return;
  }
  shell::Shell* shell = &app;
  // The outcome is moved into the job, so `result` must not be read after this. The whole end of
  // the run shares one job, because its title, fence and save steps go to the database in order.
  auto finish = [shell, pool, in, outcome = std::move(*result), id = run.id, processing_time] {
    return finish_run(*shell, pool, in, outcome, id, processing_time);
  };
  auto failure = co_await blocking(app, std::move(finish));
  // A failure from the finishing step gets its own fenced write, the same one that a failed
  // generation uses. An empty answer needs nothing more.
  if (failure) co_await report_failure(*failure);
}

void SummaryService::start_transcript_background(shell::Shell& app, database::Pool pool, SummaryRunInput input) {
  shell::Shell* shell = &app;
  // The closure is a plain function that returns the task and is no coroutine itself. Its call
  // copies the pool and input into the parameters of the run, so the run does not lean on the
  // closure's captures. The shell is kept by pointer and has to outlive the task.
  app.runtime().spawn_task([shell, pool = std::move(pool), input = std::move(input)]() {
    return process_transcript_background(*shell, pool, input);
  });
}

}  // namespace corvane::summary
