/*
 * Forwards the registration, cancelling and queries of runs to the shared cancellation registry,
 * and records the end of a failed run. The failure path passes two fences, first the registration
 * id in memory and then the attempt id in the database, and only then sends events and usage
 * counts. The registry state is process-wide, so these static methods keep nothing of their own.
 */
#include "summary/summary_service.h"

#include "database/summary_processes_repository.h"
#include "finalize/analytics_events.h"
#include "util/log.h"
#include "util/usage_properties.h"

namespace corvane::summary {
namespace {

constexpr std::string_view kLogTarget = "corvane::summary::service";

}  // namespace

RunRegistration SummaryService::register_cancellation_token(std::string_view meeting_id) {
  return cancellation_registry().register_run(meeting_id);
}

void SummaryService::cleanup_cancellation_token(std::string_view meeting_id, std::uint64_t registration_id) {
  cancellation_registry().cleanup(meeting_id, registration_id);
}

bool SummaryService::cancel_summary(std::string_view meeting_id) { return cancellation_registry().cancel(meeting_id); }

bool SummaryService::is_summary_generating(std::string_view meeting_id) {
  return cancellation_registry().is_generating(meeting_id);
}

bool SummaryService::is_still_active_registration(std::string_view meeting_id, std::uint64_t registration_id) {
  return cancellation_registry().is_still_active(meeting_id, registration_id);
}

void SummaryService::update_process_failed_if_active(shell::Shell& app, const database::Pool& pool,
                                                     const FailedRun& run) {
  // The cheap fence in memory: a run replaced by a newer registration leaves before it logs an
  // error or touches the row.
  if (!is_still_active_registration(run.meeting_id, run.registration_id)) {
    CZ_DEBUG("Skipping update_process_failed for {} (registration #{} superseded)", run.meeting_id,
             run.registration_id);
    return;
  }
  CZ_ERROR("Processing failed for meeting_id {}: {}", run.meeting_id, run.message);

  // Stays false when the write fails, so a database error goes on to the "summary-failed" event
  // below.
  bool restored = false;
  auto written = database::SummaryProcessesRepository::update_process_failed(pool, run.meeting_id, run.attempt_id,
                                                                             run.message);
  if (!written) {
    CZ_ERROR("Failed to update DB status to failed for {}: {}", run.meeting_id, written.error().text());
  } else if (!written->has_value()) {
    // An empty answer means that the row belongs to another attempt. Returning here also keeps the
    // event and the usage counts of this run from being sent.
    CZ_DEBUG("Skipping summary-failed emit for {} (attempt {} superseded at the DB fence)", run.meeting_id,
             run.attempt_id);
    return;
  } else {
    // The answer is true when the row was marked failed and false when the previous summary was
    // put back, hence the negation.
    restored = !**written;
  }

  finalize::track_event_best_effort(
      "summary_failed", util::summary_failed_properties(run.provider_label, run.model_name, run.failure_reason));
  const auto emitted =
      restored ? app.emit("summary-completed", util::OrderedJson{{"meetingId", run.meeting_id},
                                                                  {"regenerationFailed", true}})
               : app.emit("summary-failed", util::OrderedJson{{"meetingId", run.meeting_id},
                                                               {"failureReason", run.failure_reason}});
  // A failed emit is only logged: the row is already settled, and the result count below is still
  // sent.
  if (!emitted) CZ_DEBUG("Could not emit the summary failure of {}: {}", run.meeting_id, emitted.error());
  finalize::track_event_best_effort("summary_generation_result",
                                    util::summary_result_properties("failed", run.provider_label));
}

}  // namespace corvane::summary
