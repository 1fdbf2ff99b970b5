// The per-unit transcription loop of a batch run: every unit in order gets the pause wait, a progress report in
// the profile's band ("Transcribing segment {} of {} ({}s)..."), and at most two engine attempts between pauses.
// Units shorter than 1,600 samples (100 ms) are skipped.
//
// Each attempt arms the batch abort for the run's kind around the engine call (`BatchAbortArming`) and hands the
// engine a copy of the unit's samples, so a retry or a re-run starts from the same data. The local engines stop
// by themselves when the run is paused or cancelled (their abort checks); a remote call is raced against a
// watcher of the run's flags, and a pause or cancel seen first drops the request with "transcription aborted
// (pause/cancel requested)". A failed attempt while paused parks and runs the unit again with a fresh count; a
// cancel ends the run with its cancellation text; otherwise one retry, then the run ends with the profile's
// failure text ("Transcription failed on segment {}: {}", the unit's number from 1).
//
// Output: the kept segments (texts not empty after trimming, with the unit's start and end in milliseconds), the
// word list on the audio's timeline (also from units whose text came back empty), and the confidence sum.
// Without an engine the first unit long enough ends the run with "No transcription provider initialized".
// Asynchronous, in the awaiting task.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/common/transcription_audio.h"
#include "import/batch_stages.h"
#include "speech/types.h"
#include "transcription/providers/engine.h"

namespace corvane::import {

inline constexpr std::size_t MIN_UNIT_SAMPLES = 1'600;
inline constexpr float PARAKEET_CONFIDENCE = 0.9f;
inline constexpr std::string_view REMOTE_ABORTED = "transcription aborted (pause/cancel requested)";

struct TranscribedUnits {
  std::vector<audio::common::TimedText> segments;
  std::vector<speech::WordTiming> words;
  double confidence_sum = 0.0;
};

struct UnitLoopOptions {
  std::optional<std::string> language;
  // The text of a unit that failed twice; empty: the profile's.
  std::function<std::string(std::size_t unit_number, std::string_view error)> unit_failed;
  // Where unit `index`'s samples come from when the units do not hold them (the disk road's `unit_samples`); a
  // read error ends the run with its text.
  std::function<util::Result<std::vector<float>>(std::size_t index)> samples_of;
};

shell::Task<util::Result<TranscribedUnits>> transcribe_units(const BatchRun& run,
                                                             const std::vector<SpeechSegment>& units,
                                                             const std::optional<transcription::TranscriptionEngine>& engine,
                                                             UnitLoopOptions options = {});

// 30 + trunc(i / max(n, 1) × 50) for the import (the profile's base and span), in 32-bit floats.
std::uint32_t unit_percent(const BatchRunProfile& profile, std::size_t index, std::size_t count);

}  // namespace corvane::import
