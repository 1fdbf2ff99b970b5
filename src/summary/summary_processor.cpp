/*
 * Runs the model calls that turn a transcript into a report, all through call_with_retries, which
 * judges each reply and waits between attempts. generate_meeting_summary copies one base ChatCall
 * per stage and sets only the prompts, so provider, limits and token stay the same throughout.
 * Either the transcript or the reduced chunk summaries end up in source, and the report stage then
 * works the same way for both. The truncated flag gathers over the stages. Tasks hold references
 * to their arguments, so calls, sleepers and log callbacks stay in named objects until the task
 * has been awaited.
 */
#include "summary/summary_processor.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "summary/summary_prompts.h"
#include "summary/templates/loader.h"
#include "summary/token_estimate.h"
#include "util/log.h"

namespace corvane::summary {
namespace {

constexpr std::string_view kLogTarget = "corvane::summary::processor";

constexpr std::uint64_t MIN_BUDGET = 512;
constexpr std::uint64_t CHUNK_MARGIN = 300;
constexpr std::uint64_t CHUNK_OVERLAP = 100;
constexpr std::uint64_t BATCH_MARGIN = 200;
constexpr std::uint32_t NUM_CTX_HEADROOM = 6144;
constexpr std::string_view BATCH_SEPARATOR = "\n---\n";

// The test before the subtraction keeps the unsigned value from wrapping, and the floor keeps
// chunks and batches usable for tiny budgets. With margin 300, t = 4000 gives 3700, while t = 700
// gives 400 and is raised to 512. For a small t the result can exceed t itself.
std::uint64_t budget_after(std::uint64_t t, std::uint64_t margin) {
  return std::max(MIN_BUDGET, t > margin ? t - margin : 0);
}

// A refusal that a second attempt would only repeat.
bool is_permanent(const SummaryError& error) {
  // Errors without an API status, as well as 429 and 5xx, come out as false and are tried again;
  // call_with_retries deals with cancellation before it asks here.
  const auto* api = error.as_api();
  if (!api) return false;
  const auto s = api->status;
  return s == 400 || s == 401 || s == 403 || s == 404 || s == 422;
}

bool fired(const std::optional<shell::CancelToken>& token) { return token && token->cancelled(); }

std::string short_duration(std::chrono::milliseconds delay) { return fmt::format("{}ms", delay.count()); }

// Returns false instead of throwing when the token fires, so the retry loop has one test for a
// stop during the wait. An injected sleeper replaces the timers entirely and has to honour the
// token itself.
shell::Task<bool> wait_backoff(const BackoffSleeper& sleep, std::chrono::milliseconds delay,
                               const std::optional<shell::CancelToken>& token) {
  if (sleep) {
    auto waiting = sleep(delay, token);
    co_return co_await std::move(waiting);
  }
  if (!token) {
    co_await shell::sleep_for(delay);
    co_return true;
  }
  bool completed = true;
  try {
    co_await shell::sleep_for(*token, delay);
  } catch (const shell::TaskCancelled&) {
    completed = false;
  }
  co_return completed;
}

using RetryLog = std::function<void(int attempt, std::chrono::milliseconds delay, const SummaryError& error)>;

struct Attempted {
  LlmOutcome outcome;
  int attempts = 0;
};

// Up to MAX_ATTEMPTS calls, doubling the back-off from FIRST_BACKOFF. A token that fired after a failed attempt,
// or while waiting, ends with Cancelled.
shell::Task<Attempted> call_with_retries(const ChatCall& call, const BackoffSleeper& sleep, const RetryLog& on_retry) {
  for (int attempt = 1;; ++attempt) {
    auto pending = generate_summary(call);
    LlmOutcome reply = co_await std::move(pending);
    // Success is tested first, so a reply that arrived is kept even if the token fired during the
    // call; generate_meeting_summary tests the token again before its next chunk and before the
    // report.
    if (reply) co_return Attempted{std::move(reply), attempt};
    // A request cancelled under it (the quit cancels every request) is not tried again either.
    if (fired(call.cancellation_token) || reply.error().is_cancelled()) {
      co_return Attempted{std::unexpected(SummaryError::cancelled()), attempt};
    }
    if (is_permanent(reply.error()) || attempt == MAX_ATTEMPTS) co_return Attempted{std::move(reply), attempt};
    // The shift doubles the wait: attempt 1 gives 400 * 1 = 400 ms, attempt 2 gives 400 * 2 = 800
    // ms, and attempt 3 has already returned above with its own error.
    const auto delay = FIRST_BACKOFF * (1 << (attempt - 1));
    on_retry(attempt, delay, reply.error());
    auto waiting = wait_backoff(sleep, delay, call.cancellation_token);
    if (!co_await std::move(waiting)) {
      co_return Attempted{std::unexpected(SummaryError::cancelled()), attempt};
    }
  }
}

GenerationResult cancelled_run() {
  return std::unexpected(SummaryFailure{std::string(CANCELLED_MESSAGE), "other"});
}

ChatCall base_call(const MeetingSummaryRequest& req, std::optional<std::uint32_t> num_ctx) {
  ChatCall call;
  call.client = req.client;
  call.provider = req.provider;
  call.model = req.model;
  call.api_key = req.api_key;
  call.ollama_endpoint = req.ollama_endpoint;
  if (req.custom_settings) {
    call.custom_endpoint = req.custom_settings->endpoint;
    call.max_tokens = req.custom_settings->max_tokens;
    call.temperature = req.custom_settings->temperature;
    call.top_p = req.custom_settings->top_p;
  }
  call.num_ctx_hint = num_ctx;
  call.app_data_dir = req.app_data_dir;
  call.cancellation_token = req.cancellation_token;
  return call;
}

std::optional<std::uint32_t> num_ctx_hint(LLMProvider provider, std::uint64_t t) {
  if (provider != LLMProvider::Ollama) return std::nullopt;
  constexpr std::uint64_t max32 = std::numeric_limits<std::uint32_t>::max();
  // Clamping t first keeps the 64-bit sum from wrapping, and the outer clamp makes the narrowing
  // cast lossless. A budget of 8000 yields 8000 + 6144 = 14144; a budget at the 32-bit limit
  // yields that limit.
  return static_cast<std::uint32_t>(std::min(std::min(t, max32) + NUM_CTX_HEADROOM, max32));
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.append(separator);
    out += items[i];
  }
  return out;
}

}  // namespace

SummaryFailure summary_failure_from(const SummaryError& error) {
  // Statuses not listed below, such as 409, and errors that are neither cancelled nor from the API
  // keep this initial value.
  std::string reason = "other";
  if (error.is_cancelled()) {
    reason = "cancelled";
  } else if (const auto* api = error.as_api()) {
    const auto s = api->status;
    if (s == 400 || s == 404 || s == 422) {
      reason = "bad_request";
    } else if (s == 401 || s == 403) {
      reason = "auth_rejected";
    } else if (s == 429) {
      reason = "rate_limited";
    } else if (s >= 500 && s <= 599) {
      reason = "provider_5xx";
    }
  }
  return SummaryFailure{error.display(), std::move(reason)};
}

std::string all_chunks_failed_error(const std::optional<SummaryError>& last_error) {
  if (last_error) return last_error->display();
  return "Multi-level summarization failed: No chunks were processed successfully.";
}

shell::Task<LlmOutcome> generate_summary_with_retry(const ChatCall& call, const BackoffSleeper& sleep) {
  const RetryLog on_retry = [](int attempt, std::chrono::milliseconds delay, const SummaryError& error) {
    CZ_WARN("Summary call failed (attempt {} of {}), retrying in {}: {}", attempt, MAX_ATTEMPTS,
            short_duration(delay), error.display());
  };
  auto pending = call_with_retries(call, sleep, on_retry);
  Attempted attempted = co_await std::move(pending);
  co_return std::move(attempted.outcome);
}

shell::Task<LlmOutcome> generate_summary_with_retry(const ChatCall& call) {
  // Static because this function is not a coroutine: it returns the task at once, and the task
  // still refers to the sleeper after a local one would have been destroyed.
  static const BackoffSleeper timers;  // empty: the runtime's timers
  return generate_summary_with_retry(call, timers);
}

shell::Task<GenerationResult> generate_meeting_summary(const MeetingSummaryRequest& req) {
  const auto& token = req.cancellation_token;
  CZ_INFO("Generating summary in language: {}", req.language);
  if (fired(token)) co_return cancelled_run();
  CZ_INFO("Starting summary generation with provider: {}, model: {}", provider_debug(req.provider), req.model);

  const std::uint64_t t = req.token_budget;
  const std::uint64_t estimate = estimate_tokens(req.transcript);
  CZ_INFO("Transcript length: {} tokens", estimate);
  const auto num_ctx = num_ctx_hint(req.provider, t);
  const ChatCall base = base_call(req, num_ctx);
  bool truncated = false;
  std::optional<std::string> partial_note;
  std::uint64_t chunks_done = 1;
  std::uint64_t chunk_total = 1;
  std::string source;

  // The comparison is strict, so an estimate equal to the budget is split: with t = 4000, 3999
  // tokens go in one pass and 4000 take the chunk path.
  if (estimate < t) {
    CZ_INFO("Using single-pass summarization (tokens: {}, threshold: {})", estimate, t);
    source = req.transcript;
  } else {
    CZ_INFO("Using multi-level summarization (tokens: {} exceeds threshold: {})", estimate, t);
    const auto chunks = chunk_text(req.transcript, budget_after(t, CHUNK_MARGIN), CHUNK_OVERLAP);
    const std::size_t n = chunks.size();
    CZ_INFO("Split transcript into {} chunks", n);

    ChatCall chunk_call = base;
    chunk_call.system_prompt = chunk_system_prompt();
    const std::string chunk_template = chunk_prompt_template(req.language);
    std::vector<std::string> summaries;
    std::optional<SummaryError> last_error;
    for (std::size_t k = 1; k <= n; ++k) {
      if (fired(token)) {
        CZ_INFO("Summary generation cancelled during chunk {}/{}", k, n);
        co_return cancelled_run();
      }
      CZ_INFO("Processing chunk {}/{}", k, n);
      chunk_call.user_prompt = fill_prompt(chunk_template, chunks[k - 1]);
      const RetryLog on_retry = [k, n](int attempt, std::chrono::milliseconds delay, const SummaryError& error) {
        CZ_WARN("Chunk {}/{} failed (attempt {} of {}), retrying in {}: {}", k, n, attempt, MAX_ATTEMPTS,
                short_duration(delay), error.display());
      };
      auto pending = call_with_retries(chunk_call, req.sleep, on_retry);
      Attempted attempted = co_await std::move(pending);
      if (attempted.outcome) {
        truncated = truncated || attempted.outcome->truncated;
        summaries.push_back(std::move(attempted.outcome->text));
        CZ_INFO("Chunk {}/{} processed successfully", k, n);
      } else {
        // Without this test a stop during the last chunk would count as a dropped slice, and the
        // run would go on to combine what it has.
        if (fired(token)) co_return cancelled_run();
        CZ_ERROR("Failed processing chunk {}/{} after {} attempts, dropping this slice: {}", k, n,
                 attempted.attempts, attempted.outcome.error().display());
        last_error = attempted.outcome.error();
      }
      // Called for dropped chunks too, so progress reaches n of n even when some failed.
      if (req.progress) req.progress(k, n);
    }

    const std::size_t s = summaries.size();
    if (s == 0) {
      const std::string reason = last_error ? summary_failure_from(*last_error).reason : "all_chunks_failed";
      co_return std::unexpected(SummaryFailure{all_chunks_failed_error(last_error), reason});
    }
    chunks_done = s;
    chunk_total = n;
    if (s < n) {
      // The note is only built here and is appended by finalize_markdown after the last call, so
      // no model sees or rewords it. Five good chunks out of six give "summarized 5 of 6
      // sections".
      partial_note = fmt::format(
          "\n\n> _Note: summarized {} of {} sections; some content may be missing due to a transient error._", s, n);
      CZ_WARN("Partial summary: only {} of {} chunks succeeded; appending a partial marker", s, n);
    } else {
      CZ_INFO("Successfully processed {} out of {} chunks", s, n);
    }

    // A lone summary has nothing to be combined with and goes straight to the report, also when it
    // is the only survivor of several chunks.
    if (s == 1) {
      source = std::move(summaries.front());
    } else {
      CZ_INFO("Combining {} chunk summaries into cohesive summary", s);
      ChatCall combine_call = base;
      combine_call.system_prompt = combine_system_prompt();
      const std::string combine_template = combine_prompt_template(req.language);
      const std::uint64_t batch_budget = budget_after(t, BATCH_MARGIN);
      std::vector<std::string> current = std::move(summaries);
      std::string to_combine;
      // Each level must shrink the list, which is what makes the loop end: 10 summaries packed
      // into 4 batches become 4 texts, and if those fit one batch the loop leaves with it for the
      // final call. When packing yields as many batches as there are texts, another level would
      // gain nothing and could repeat without end, hence the second exit.
      while (true) {
        const auto batches = pack_into_batches(current, batch_budget, BATCH_SEPARATOR);
        if (batches.size() < 2) {
          to_combine = batches.empty() ? std::string() : batches.front();
          break;
        }
        if (batches.size() >= current.size()) {
          // Nothing could be merged: one last call over everything.
          to_combine = join(current, BATCH_SEPARATOR);
          break;
        }
        CZ_INFO("Combine level: reducing {} summaries into {} batches", current.size(), batches.size());
        std::vector<std::string> next;
        for (const auto& batch : batches) {
          combine_call.user_prompt = fill_prompt(combine_template, batch);
          auto pending = generate_summary_with_retry(combine_call, req.sleep);
          LlmOutcome reply = co_await std::move(pending);
          // Unlike a lost chunk, a failed batch ends the whole run; partial_note counts chunks
          // only and could not report the gap.
          if (!reply) co_return std::unexpected(summary_failure_from(reply.error()));
          truncated = truncated || reply->truncated;
          next.push_back(std::move(reply->text));
        }
        current = std::move(next);
      }
      // After the exit where nothing merged, the joined text may exceed the batch budget. The
      // outcome is then marked truncated even if the model reports a complete reply.
      const bool oversized = estimate_tokens(to_combine) > batch_budget;
      combine_call.user_prompt = fill_prompt(combine_template, to_combine);
      auto pending = generate_summary_with_retry(combine_call, req.sleep);
      LlmOutcome reply = co_await std::move(pending);
      if (!reply) co_return std::unexpected(summary_failure_from(reply.error()));
      truncated = truncated || reply->truncated || oversized;
      source = std::move(reply->text);
    }
  }

  CZ_INFO("Generating final markdown report with template: {}", req.template_id);
  auto report_template = templates::get_template(req.template_id);
  if (!report_template) {
    co_return std::unexpected(SummaryFailure{
        fmt::format("Failed to load template '{}': {}", req.template_id, report_template.error()), "other"});
  }
  ChatCall report_call = base;
  report_call.system_prompt = report_system_prompt(*report_template, req.language);
  // The roster is read from the full transcript rather than from source, since chunk summaries
  // need not keep the bracketed time and label at the start of a line.
  report_call.user_prompt =
      report_user_prompt(req.meeting_date, extract_speaker_roster(req.transcript), source, req.custom_prompt);
  if (fired(token)) {
    CZ_INFO("Summary generation cancelled before final summary");
    co_return cancelled_run();
  }
  auto pending = generate_summary_with_retry(report_call, req.sleep);
  LlmOutcome reply = co_await std::move(pending);
  if (!reply) co_return std::unexpected(summary_failure_from(reply.error()));
  truncated = truncated || reply->truncated;
  // Cleaning comes first because the fence test looks at the end of the text, which an appended
  // note would hide.
  auto markdown = finalize_markdown(clean_llm_markdown_output(reply->text), partial_note);
  if (!markdown) co_return std::unexpected(SummaryFailure{markdown.error(), "other"});
  CZ_INFO("Summary generation completed successfully");
  co_return GenerationOutcome{std::move(*markdown), chunks_done, chunk_total, estimate, num_ctx.value_or(0),
                              truncated};
}

}  // namespace corvane::summary
