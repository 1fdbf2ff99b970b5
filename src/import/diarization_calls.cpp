/*
 * Implements the diarization interface of the batch runs by forwarding to the diarization code
 * with one shell and one database pool. Most methods pass straight through; re-attribution is put
 * together here, as a blocking-pool step handed to the service's non-fatal wrapper. One free
 * function returns the implementation behind its interface, another makes the attempt record.
 */
#include "import/diarization_calls.h"

#include "diarization/analytics.h"
#include "diarization/artifact_lock.h"
#include "diarization/service/outcome_signal.h"

namespace corvane::import {
namespace {

namespace svc = diarization::service;

class ServiceDiarizationCalls final : public DiarizationCalls {
 public:
  ServiceDiarizationCalls(shell::Shell& shell, database::Pool pool) : shell_(shell), pool_(std::move(pool)) {}

  std::optional<diarization::DiarizationArtifact> try_load_locked_artifact(
      const std::filesystem::path& meeting_folder) override {
    // The namespace is needed: the bare name would find this method and recurse without end.
    return diarization::try_load_locked_artifact(meeting_folder);
  }

  // This coroutine and the next reach the members through the object, so it must outlive their
  // tasks.
  shell::Task<util::Result<svc::ReattributeOutcome>> reattribute_from_locked_artifact(
      std::string meeting_id, diarization::DiarizationArtifact artifact, std::string step_label) override {
    // Built in its own statement because the evaluation order of arguments is unspecified: inside
    // the call below, the id might already have been moved from when it is copied here.
    auto step = reattribute_step(shell_.runtime(), pool_, meeting_id, std::move(artifact));
    co_return co_await svc::run_nonfatal_diarization_step(std::move(meeting_id), std::move(step_label),
                                                          std::move(step));
  }

  shell::Task<svc::RunResult> diarize_batch_meeting(std::string meeting_id, std::filesystem::path meeting_folder,
                                                    std::vector<speech::WordTiming> words,
                                                    diarization::ProgressSender progress, diarization::CancelFlag stop,
                                                    std::string step_label) override {
    std::optional<diarization::ProgressSender> sender(std::move(progress));
    auto run = svc::diarize_batch_meeting_blocking_with_cancellation(shell_, pool_, std::move(meeting_id),
                                                                     std::move(meeting_folder), std::move(stop),
                                                                     std::move(words), std::move(sender),
                                                                     std::move(step_label));
    co_return co_await std::move(run);
  }

  void emit_diarization_degraded(std::string_view meeting_id, std::string_view reason) override {
    svc::emit_diarization_degraded(shell_, meeting_id, reason);
  }

  void finish_attempt(util::DiarizationAnalyticsAttempt& attempt,
                      const util::DiarizationTerminalOutcome& outcome) override {
    diarization::finish_attempt(attempt, outcome);
  }

 private:
  // Static, so the step does not depend on the calls object; its arguments come by value except
  // the runtime, which has to outlive the step.
  static shell::Task<util::Result<svc::ReattributeOutcome>> reattribute_step(shell::Runtime& runtime,
                                                                           database::Pool pool,
                                                                           std::string meeting_id,
                                                                           diarization::DiarizationArtifact artifact) {
    // The closure has its own pool copy, id and artifact, so the worker thread touches nothing in
    // the coroutine's frame.
    auto work = [pool, meeting_id, artifact = std::move(artifact)] {
      return svc::reattribute_from_locked_artifact(pool, meeting_id, artifact);
    };
    co_return co_await runtime.spawn_blocking(std::move(work));
  }

  // Held by reference: the shell must outlive this object.
  shell::Shell& shell_;
  database::Pool pool_;
};

}  // namespace

// Sets source and kind and leaves the other fields at the record's defaults. Shared ownership lets
// several holders keep the same attempt alive.
std::shared_ptr<util::DiarizationAnalyticsAttempt> start_diarization_attempt(util::DiarizationSource source,
                                                                             util::DiarizationAttemptKind kind) {
  auto attempt = std::make_shared<util::DiarizationAnalyticsAttempt>();
  attempt->source = source;
  attempt->attempt = kind;
  return attempt;
}

std::shared_ptr<DiarizationCalls> service_diarization_calls(shell::Shell& shell, database::Pool pool) {
  return std::make_shared<ServiceDiarizationCalls>(shell, std::move(pool));
}

}  // namespace corvane::import
