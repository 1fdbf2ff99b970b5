/*
 * Reports a finished meeting from a background task, so the caller does not wait. The task reads
 * the transcription model, then the summary model, then sends, each step on the blocking pool and
 * raced against its own time limit. A read that is late or finds nothing leaves "unknown" in
 * place, so the report is still attempted; the whole task can wait about three times the limit.
 */
#include "analytics/meeting_end_report.h"

#include <memory>

#include "analytics/commands.h"
#include "util/log.h"

namespace corvane::analytics {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::session::stop_road";
const std::string UNKNOWN = "unknown";

// The first of two answers: the work's result from the blocking pool, or none when `limit` passed first.
template <class T>
struct Race {
  // An empty answer stands for the time limit, a filled one for the work's result.
  shell::Channel<std::optional<T>> answers;
};

// Whichever side answers first wins, as callers receive once. Losing does not cancel the work: it
// keeps its pool thread until it returns, and the shared pointer keeps the channel alive for the
// late answer.
template <class T>
std::shared_ptr<Race<T>> start_race(shell::Runtime& runtime, std::chrono::milliseconds limit,
                                    std::function<T()> work) {
  auto race = std::make_shared<Race<T>>();
  runtime.spawn_blocking_detached([race, work = std::move(work)] { race->answers.send(std::optional<T>(work())); });
  runtime.spawn_task([race, limit]() -> shell::Task<void> {
    co_await shell::sleep_for(limit);
    race->answers.send(std::nullopt);
  });
  return race;
}

}  // namespace

// Filled by position, so the order must match MeetingEndedValues; swapping neighbours of the same
// type would still compile.
util::MeetingEndedValues meeting_ended_values(const audio::session::MeetingEndedMetrics& metrics,
                                              std::string transcription_model, SummaryModel summary) {
  return {metrics.provider,
          std::move(transcription_model),
          std::move(summary.provider),
          std::move(summary.model),
          metrics.total_duration_s,
          metrics.active_duration_s,
          metrics.pause_duration_s,
          metrics.mic_device_type,
          metrics.system_device_type,
          metrics.chunks_processed,
          static_cast<std::uint64_t>(metrics.live_segments),
          metrics.had_fatal_error};
}

void report_meeting_ended(shell::Runtime& runtime, const audio::session::MeetingEndedMetrics& metrics,
                          MeetingEndServices services) {
  if (!services.send) services.send = track_meeting_ended;
  // Metrics and services are copied into the task, but the runtime is held by reference and must
  // outlive it.
  runtime.spawn_task([&runtime, metrics, services = std::move(services)]() -> shell::Task<void> {
    std::function<std::optional<std::string>()> read_transcription = services.transcription_model;
    if (!read_transcription) read_transcription = [] { return std::optional<std::string>(); };
    auto transcription_race = start_race<std::optional<std::string>>(runtime, services.limit, read_transcription);
    auto transcription_answer = transcription_race->answers.receive();
    // Two layers of optional remain: the outer is empty on a timeout, the inner when the read
    // finished without finding a model. Just the first is logged; both keep "unknown".
    auto transcription = (co_await std::move(transcription_answer)).value_or(std::nullopt);
    std::string transcription_model = UNKNOWN;
    if (!transcription) {
      CZ_WARN("[STOP] transcript config read timed out after 30 s");
    } else if (*transcription) {
      transcription_model = **transcription;
    }

    std::function<std::optional<SummaryModel>()> read_summary = services.summary_model;
    if (!read_summary) read_summary = [] { return std::optional<SummaryModel>(); };
    auto summary_race = start_race<std::optional<SummaryModel>>(runtime, services.limit, read_summary);
    auto summary_answer = summary_race->answers.receive();
    auto summary = (co_await std::move(summary_answer)).value_or(std::nullopt);
    SummaryModel summary_model{UNKNOWN, UNKNOWN};
    if (!summary) {
      CZ_WARN("[STOP] model config read timed out after 30 s");
    } else if (*summary) {
      summary_model = **summary;
    }

    const auto values = meeting_ended_values(metrics, std::move(transcription_model), std::move(summary_model));
    auto send = services.send;
    std::function<util::Status()> sending = [send, values] { return send(values); };
    auto send_race = start_race<util::Status>(runtime, services.limit, sending);
    auto send_answer = send_race->answers.receive();
    auto sent = (co_await std::move(send_answer)).value_or(std::nullopt);
    // A timeout here does not prove the event was lost, since the send goes on in the pool and may
    // still finish.
    if (!sent) {
      CZ_WARN("Metrics timeout - skipping to prevent hang");
    } else if (*sent) {
      CZ_INFO("Metrics tracked successfully for meeting end");
    } else {
      CZ_WARN("Failed to track metrics: {}", sent->error());
    }
  });
}

}  // namespace corvane::analytics
