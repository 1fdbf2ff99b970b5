/*
 * Holds the two constant records that steer an import and a retranscription, and the arithmetic
 * that maps a step's own percent onto the run's. Each accessor builds its record on the first call
 * and returns the same object afterwards, so the stages can keep pointers to it. The records point
 * at process-wide flags, so runs of one kind share their pause, cancel and parked state.
 */
#include "import/batch_profile.h"

#include <fmt/format.h>

#include <cmath>

#include "audio/decoder/audio_decoder.h"
#include "config/batch_abort_flags.h"

namespace corvane::import {
namespace {

std::string import_unit_failed(std::size_t unit_number, std::string_view error) {
  return fmt::format("Transcription failed on segment {}: {}", unit_number, error);
}

}  // namespace

// With the import's decode band {15, 0.05}, 50 gives 15 + trunc(2.5) = 17 and 100 gives 20, where
// the resample band opens. The percent is not clamped, so 200 would give 25.
std::uint32_t ProgressBand::at(std::uint32_t percent) const {
  return open + static_cast<std::uint32_t>(std::trunc(static_cast<float>(percent) * scale));
}

const BatchRunProfile& import_profile() {
  static const BatchRunProfile profile{
      .kind = config::BatchAudioJob::Import,
      .name = "Import",
      .cancelled = "Import cancelled",
      .short_label = "Imported audio",
      .paused = &config::IMPORT_PAUSED,
      .cancel = &config::IMPORT_CANCELLED,
      .parked = &config::IMPORT_PARKED,
      .decoded_limit = audio::decoder::IMPORT_MAX_DECODED_BYTES,
      .conversion_size_check = true,
      .decode_join_error = "Decode task join error: {}",
      .resample_join_error = "Resample task join error: {}",
      .vad_join_error = "VAD task panicked: {}",
      .decode = {15, 0.05f},
      .resample = {20, 0.05f},
      .vad = {25, 0.05f},
      .units_found = 30,
      .transcribe_base = 30,
      .transcribe_span = 50.0f,
      .remote_default_confidence = 0.85f,
      .unit_failed = &import_unit_failed,
  };
  return profile;
}

const BatchRunProfile& retranscription_profile() {
  // The wider decode scale fills the gap to the next band: 5 + 100 × 0.1 = 15, where resampling
  // opens, and 15 + 100 × 0.05 = 20, where detection does.
  static const BatchRunProfile profile{
      .kind = config::BatchAudioJob::Retranscription,
      .name = "Retranscription",
      .cancelled = "Retranscription cancelled",
      .short_label = "Retranscription audio",
      .paused = &config::RETRANSCRIPTION_PAUSED,
      .cancel = &config::RETRANSCRIPTION_CANCELLED,
      .parked = &config::RETRANSCRIPTION_PARKED,
      .decoded_limit = std::nullopt,
      .conversion_size_check = false,
      .decode_join_error = "Decode task panicked: {}",
      .resample_join_error = "Resample task panicked: {}",
      .vad_join_error = "VAD task panicked: {}",
      .decode_reports_first = true,
      .decode = {5, 0.1f},
      .resample = {15, 0.05f},
      .vad = {20, 0.05f},
      .units_found = 25,
      .transcribe_base = 25,
      .transcribe_span = 55.0f,
      .remote_default_confidence = 0.9f,
      .whisper_degraded_reason = "DTW 0 words for non-empty text (retranscription)",
      // The retranscription's failure names its provider: the run passes its own text to the unit loop.
      .unit_failed = &import_unit_failed,
  };
  return profile;
}

}  // namespace corvane::import
