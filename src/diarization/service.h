// The engine side of a meeting's diarization run: the installed model files (resolve_model_paths), the cold path
// over the meeting's audio file (run_cold_batch_diarize) and the mapping of a result staged during the recording
// (staged_to_batch_result, the same mapping as the cold path's, so both roads give results of one shape).
//
// resolve_model_paths: <app data>/models/diarization with the six files checked in the order of traits.h; the
//   first that is not a regular file fails with "missing diarization model file '<name>' in <folder>".
// run_cold_batch_diarize, in order: the model files (their error ends the call before any stage is sent); Decode;
//   the meeting audio file (resolve_meeting_audio_path's error ends it); decoding on a blocking worker
//   (decode_meeting_waveform's error, or "audio decode task panicked: <what escaped>"); Segment; the engine through
//   a DiarizeCoreAdapter (forced count 0 = none, a copy of `progress`, `pausable`), whose error ends the call as
//   "speaker diarization failed" over the DiarizationError. Every stage is offered
//   without waiting and dropped when the channel is full. Asynchronous; the heavy steps run on the runtime's
//   blocking pool and nothing here holds a lock while it waits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "diarization/engine_flags.h"
#include "diarization/run_records.h"
#include "diarization/traits.h"
#include "diarize_core/diarization_result.h"
#include "shell/runtime.h"
#include "util/result.h"

namespace corvane::diarization {

util::Result<DiarizeCoreModelPaths> resolve_model_paths(const std::filesystem::path& app_data_dir);

BatchDiarizationResult staged_to_batch_result(const diarize_core::DiarizationResult& result);

// The cold path's failure: its outermost text ("speaker diarization failed" when the engine failed, with the
// adapter's error as its cause; otherwise the failing step's whole text and no cause).
struct ColdPathError {
  std::string message;
  std::optional<DiarizationError> cause;

  // The message followed by the cause's text, joined by ": ".
  std::string chain() const { return cause ? message + ": " + cause->text() : message; }

  bool operator==(const ColdPathError&) const = default;
};

struct ColdPathOptions {
  // Test seam: the engine the adapter builds (the real one when empty).
  EngineBuilder engine_builder;
};

shell::Task<std::expected<BatchDiarizationResult, ColdPathError>> run_cold_batch_diarize(
    shell::Runtime& runtime, std::optional<std::uint32_t> forced_speaker_count, std::filesystem::path app_data_dir,
    std::filesystem::path meeting_folder, CancelFlag cancel, std::optional<ProgressSender> progress, bool pausable,
    ColdPathOptions options = {});

}  // namespace corvane::diarization
