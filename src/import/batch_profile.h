// What differs between the two batch runs that turn one audio file into timed transcript segments (an import
// and a retranscription): their process-wide pause, cancel and parked flags, the batch-audio slot kind, the word
// their log lines start with, the cancellation text, the label of the minimum-length check, the memory limits,
// the progress bands and the few rules of the unit loop that are their own. Everything else of the stages
// (batch_stages.h, unit_loop.h) is the same for both and reads only this record.
//
// The two records are constants of the process; the flags they point at live in config/batch_abort_flags.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/batch_audio_slot.h"

namespace corvane::import {

// Where one stage's percentages lie: the opening report, then open + trunc(p × scale) for the step's own p.
struct ProgressBand {
  std::uint32_t open = 0;
  float scale = 0.05f;

  // open + trunc(p × scale), computed in 32-bit floats.
  std::uint32_t at(std::uint32_t percent) const;
};

struct BatchRunProfile {
  config::BatchAudioJob kind = config::BatchAudioJob::Import;
  std::string_view name;         // "Import" / "Retranscription": the word the protocol's log lines start with
  std::string_view cancelled;    // "Import cancelled" / "Retranscription cancelled"
  std::string_view short_label;  // "Imported audio" / "Retranscription audio" (minimum-length check)
  std::atomic<bool>* paused = nullptr;
  std::atomic<bool>* cancel = nullptr;
  std::atomic<bool>* parked = nullptr;
  // Bytes of decoded samples the decoder may produce (none: no limit).
  std::optional<std::uint64_t> decoded_limit;
  // Whether the mono copy plus the 16 kHz output is checked against the conversion limit before converting.
  bool conversion_size_check = false;
  // The texts of a blocking stage's worker that ended abnormally ("{}" is the failure's text).
  std::string_view decode_join_error;
  std::string_view resample_join_error;
  std::string_view vad_join_error;
  // Whether the decode stage reports its opening before its pause wait (the other stages always do).
  bool decode_reports_first = false;
  ProgressBand decode;
  ProgressBand resample;
  ProgressBand vad;
  // "transcribing" "Loading transcription engine..." and "vad" "Found {} speech segment{}".
  std::uint32_t units_found = 30;
  // The unit loop's band: base + trunc(i / max(n, 1) × span), in 32-bit floats.
  std::uint32_t transcribe_base = 30;
  float transcribe_span = 50.0f;
  // The confidence given to a remote result that carries none.
  float remote_default_confidence = 0.85f;
  // With a Whisper engine: the word-timestamp counters are recorded after every result, and an empty word list is
  // recorded as degraded with this reason (empty: no counters).
  std::string_view whisper_degraded_reason;
  // The error of a unit that failed twice, from the unit's number (from 1) and the error.
  std::string (*unit_failed)(std::size_t unit_number, std::string_view error) = nullptr;

  bool is_paused() const { return paused->load(); }
  bool is_cancelled() const { return cancel->load(); }
};

// The import's values: IMPORT_PAUSED, IMPORT_CANCELLED, IMPORT_PARKED; slot kind Import; a 4 GiB decoded limit
// and the conversion check; bands 15, 20, 25 (× 0.05) and 30 to 80; "Transcription failed on segment {}: {}".
const BatchRunProfile& import_profile();
// The retranscription's values: its own flags and slot kind; no limits; bands 5 (× 0.1, reported before the
// decode's pause wait), 15, 20 and 25 to 80; remote results without a confidence get 0.9; Whisper's word counters.
const BatchRunProfile& retranscription_profile();

// The conversion limit of the size check: 2^30 samples (4 GiB of 32-bit floats).
inline constexpr std::uint64_t CONVERSION_LIMIT_SAMPLES = 1ULL << 30;

}  // namespace corvane::import
