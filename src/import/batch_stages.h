// The long blocking stages of a batch run, shared by import and retranscription: decode the file, check the
// size (an import in memory; the disk road needs no such memory), convert to 16 kHz mono, check the minimum
// length, detect speech with the batch thresholds, and plan the transcription units (coarse windows, or detector
// segments split at silence to at most 400,000 samples).
//
// Every stage follows one protocol: its opening report and the pause wait (decode waits first, the others report
// first), then the step on a blocking worker thread with the run's pause and cancel flags and a progress
// callback mapped into the stage's band. A step stopped by a pause logs "{Name}: <stage> paused, parking work
// loop", parks in the pause wait and starts again from its beginning with the same inputs (no second opening
// report); a cancel logs "{Name}: cancelled during <stage>" and ends the run with the cancellation text. While a
// conversion is parked the decoded buffer is moved to a spill file (when a spill folder is known) and read back
// when the step restarts; the buffer and its file are released as soon as the 16 kHz samples exist. On the disk
// road (`DiskRoad`) the samples are on disk from the start, so a parked step needs no spill.
//
// Errors end the run with their texts: the decoder's, "Audio file is too large to import: it decodes to more
// than {}GB in memory.", "Audio file contains no decodable audio.", "This recording is too large to import:
// preparing it for transcription would need more than {}GB of memory. Try importing a shorter recording.",
// "Failed to access decoded buffer: {}", the converter's, the minimum-length text, "VAD processing failed: {}",
// and the profile's texts of a worker that ended abnormally. Asynchronous: the stages run one after another in
// the awaiting task, their steps on the runtime's blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/decoder/audio_decoder.h"
#include "audio/decoder/sample_file.h"
#include "audio/decoder/whisper_format.h"
#include "audio/pipeline/offline_vad.h"
#include "config/batch_audio_slot.h"
#include "import/batch_profile.h"
#include "import/pause_wait.h"
#include "shell/runtime.h"
#include "speech/speech_segment.h"
#include "util/result.h"

namespace corvane::shell {
class Shell;
}

namespace corvane::import {

using speech::SpeechSegment;

// The run's progress reports: a stage word ("decoding", "resampling", "vad", "transcribing"), a percentage and
// a message. Called from the run's task and from the stages' worker threads.
using ProgressEmitter = std::function<void(std::string_view stage, std::uint32_t percent, std::string_view message)>;

inline constexpr std::uint32_t BATCH_REDEMPTION_MS = 2'000;
inline constexpr std::uint64_t BATCH_MIN_SPEECH_MS = 250;

// The blocking steps of the stages: the real decoder, converter and detector unless a test replaces them.
struct StageSteps {
  std::function<std::expected<audio::decoder::DecodedAudio, audio::decoder::DecodeError>(
      const std::filesystem::path& file, audio::decoder::ProgressCallback progress,
      const audio::decoder::AbortFlags* flags, std::optional<std::uint64_t> decoded_limit)>
      decode;
  std::function<std::expected<std::vector<float>, audio::decoder::ConversionError>(
      const audio::decoder::DecodedAudio& audio, const audio::decoder::ProgressCallback& progress,
      const audio::decoder::AbortFlags* flags)>
      convert;
  // Redemption 2,000 ms and minimum speech 250 ms; the sink carries the flags and the progress.
  std::function<util::Result<std::vector<SpeechSegment>>(std::span<const float> samples,
                                                         const audio::pipeline::VadProgressSink& sink,
                                                         float speech_threshold, float silence_threshold)>
      detect;
  std::function<std::pair<float, float>()> thresholds;

  static StageSteps real();
};

// The road of a long import: the decoded, down-mixed and 16 kHz samples live in unnamed scratch files in
// `scratch_dir` and every step reads them a block at a time, so memory does not follow the file's length. The
// samples, segment times and units are those of the in-memory road. With coarse windowing (the default) the
// detector's segments keep only their times and each unit names its range of the 16 kHz file, read when its turn
// comes (`unit_samples`); without it the segments keep their samples as on the in-memory road.
struct DiskRoad {
  std::filesystem::path scratch_dir;
};

// One run's surroundings: its profile, the runtime whose blocking pool runs the steps, the batch-audio slot of
// the pause wait, the progress emitter and what tests inject (periods, limits, the steps, the windowing switch).
struct BatchRun {
  const BatchRunProfile* profile = &import_profile();
  shell::Runtime* runtime = nullptr;
  config::BatchAudioSlot* slot = &config::batch_audio_slot();
  ProgressEmitter emit;
  PauseTiming pause;
  // The folder of spill files (`spill_dir`); none keeps a parked conversion's buffer in memory.
  std::optional<std::filesystem::path> spill_dir;
  std::uint64_t conversion_limit_samples = CONVERSION_LIMIT_SAMPLES;
  // None reads the coarse-windowing switch.
  std::optional<bool> coarse_windowing;
  // How often a remote call looks at the pause and cancel flags.
  std::chrono::milliseconds remote_watch{50};
  StageSteps steps = StageSteps::real();
  // None: the samples are held in memory through `steps`.
  std::optional<DiskRoad> disk;

  shell::Task<util::Status> wait() const { return wait_while_paused_or_cancelled(*profile, *slot, pause); }
  void report(std::string_view stage, std::uint32_t percent, std::string_view message) const {
    if (emit) emit(stage, percent, message);
  }
};

// A run on the shell's runtime and the process's batch-audio slot, with the spill folder of the application data
// (none when it cannot be named: a parked conversion then keeps its buffer in memory). With `on_disk` and a
// spill folder the run takes the disk road there.
BatchRun batch_run_for_shell(shell::Shell& shell, const BatchRunProfile& profile, ProgressEmitter emit,
                             bool on_disk = false);

// What the stages hand to engine preparation and the unit loop.
struct PlannedUnits {
  std::vector<SpeechSegment> units;
  std::size_t speech_segments = 0;  // as the detector found them, before windowing or splitting
  double duration_seconds = 0.0;    // of the decoded audio
  // The disk road's 16 kHz file and, unit by unit, the range [first, second) of it each unit transcribes; empty
  // when the units hold their samples.
  std::shared_ptr<const audio::decoder::SampleFile> samples_file;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
};

// The samples of unit `index`: read from the 16 kHz file when the units name ranges of it, else the unit's own.
util::Result<std::vector<float>> unit_samples(const PlannedUnits& planned, std::size_t index);

// What detection found, before planning: the detector's segments, the decoded duration and, only when coarse
// windowing is on (the windows are cut from them), the 16 kHz samples.
struct DetectedSpeech {
  std::vector<SpeechSegment> segments;
  std::shared_ptr<const std::vector<float>> samples;
  bool coarse_windowing = false;
  double duration_seconds = 0.0;
  // The disk road's 16 kHz samples (the segments keep only their times when coarse windowing is on).
  std::shared_ptr<const audio::decoder::SampleFile> samples_file;
};

// Decode, (import) size check, conversion, minimum length and detection, in this order.
shell::Task<util::Result<DetectedSpeech>> detect_speech_stages(const BatchRun& run, std::filesystem::path audio_file);

// The units of what was detected (`plan_units`), then the report "vad" "Found {} speech segment{}".
PlannedUnits plan_detected_units(const BatchRun& run, DetectedSpeech detected);

// The import's road: the detection stages, the pause wait, "transcribing" "Loading transcription engine...",
// the planning.
shell::Task<util::Result<PlannedUnits>> run_audio_stages(const BatchRun& run, std::filesystem::path audio_file);

// The import's size check: frames = samples / max(channels, 1); the need is frames at 16 kHz, otherwise frames +
// frames × 16,000 / rate (saturating); an error when it exceeds `limit_samples`.
util::Status check_conversion_size(const BatchRunProfile& profile, std::uint64_t sample_count, std::uint16_t channels,
                                   std::uint32_t sample_rate, std::uint64_t limit_samples);

// Detector segments to units: coarse windows over `samples` when `coarse_windowing`, else each segment of at most
// 400,000 samples as it is and longer ones split at silence.
std::vector<SpeechSegment> plan_units(std::vector<SpeechSegment> segments, std::span<const float> samples,
                                      bool coarse_windowing, double duration_seconds);

// "Found {} speech segment{}": "s" unless the count is exactly 1.
std::string found_segments_message(std::size_t count);

}  // namespace corvane::import
