// One saved meeting labelled with speakers: run_batch_diarization_with_words, the service's main road.
//
// In order: the staged result of the recording (taken, so a later run goes cold; ignored with an info line when a
// speaker count is forced, any count 0 included; a take error is a warning and the run goes cold); a cancel flag
// set by the end of the take ends the run with "speaker diarization cancelled"; otherwise the cold path over the
// meeting's audio (its error ends the run). An engine result without speakers writes nothing
// and answers speaker count 0, persisted false and `artifact_exists` = whether `diarization.json` was already
// there. Otherwise: the matchable voice profiles and the binding (profile_match.h); Align; the row plans (from
// the caller's words over the stored rows, or from each row's stored words); the cancel check (set: "speaker
// diarization cancelled", nothing written; later requests do not stop it); the
// artifact stamped with the audio hash and written durably (a failure is the warning "diarization artifact write
// failed for {} (persist still proceeds): {}"; a meeting folder outside `recordings_root`, when one is given,
// fails the write that way); Persist; persist_diarization (all or nothing; its error ends the run). After a
// failed artifact write and a stored persist, an earlier run's artifact is removed from a folder that passes the
// meeting-folder guard (a warning names one that stays), and the outcome says `artifact_exists` false, which
// callers report as degraded.
//
// Errors are RunError: `message` is the outermost text that callers show, `cause` what lies under it. The run
// never emits events and keeps no state; it reads the cancel flag, never clears it. Asynchronous on the given
// runtime; decoding, the engine, the staged take and the database and file steps run on its blocking pool. The
// pool must outlive the call.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "database/pool.h"
#include "diarization/engine_flags.h"
#include "diarization/run_records.h"
#include "diarization/traits.h"
#include "shell/runtime.h"
#include "speech/types.h"

namespace corvane::diarization::service {

struct RunError {
  std::string message;
  std::optional<std::string> cause;

  // The message followed by the cause, joined by ": ".
  std::string chain() const { return cause ? message + ": " + *cause : message; }

  bool operator==(const RunError&) const = default;
};

struct RunOptions {
  // When set, `diarization.json` is written only into a meeting folder under it.
  std::optional<std::filesystem::path> recordings_root;
  // Test seams: the engine the cold path builds (the real one when empty), and a call made after the row plans
  // and before the cancel check.
  EngineBuilder engine_builder;
  std::function<void()> after_planning;
};

using RunResult = std::expected<BatchDiarizationOutcome, RunError>;

shell::Task<RunResult> run_batch_diarization_with_words(
    shell::Runtime& runtime, std::optional<std::uint32_t> forced_speaker_count, const database::Pool& pool,
    std::string meeting_id, std::filesystem::path app_data_dir, std::filesystem::path meeting_folder,
    CancelFlag cancel, std::vector<speech::WordTiming> words, std::optional<ProgressSender> progress, bool pausable,
    RunOptions options = {});

}  // namespace corvane::diarization::service
