// Speech detection over a whole decoded recording (16 kHz mono) for import and retranscription, and the speech
// and silence thresholds such runs use.
//
// Buffers up to 60 s are detected in one pass; longer ones in 10 s blocks, reporting progress after each block
// (stage "vad", percentage base + floor(p x 0.05), where p advances in steps of at least 5) and stopping with
// "VAD processing cancelled" when the job's pause or cancel flag is set (the segments found so far are dropped).
// Detector errors end the run with their message.
//
// The settings path ("vad_config.json" in the application-data folder) is recorded once at start-up and read
// from any thread (one mutex). A missing, unreadable or malformed settings file never fails: the live defaults
// are used and the log says so. Runs are independent and may happen on several threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/pipeline/continuous_vad.h"

namespace corvane::audio::pipeline {

struct VadProgressSink {
  std::function<void(std::string_view stage, std::uint32_t percent, std::string_view message)> report;
  const std::atomic<bool>* pause = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  std::uint32_t progress_base = 25;  // 25 for import, 20 for retranscription
};

inline constexpr std::uint32_t BATCH_REDEMPTION_MS = 2000;
inline constexpr std::uint64_t BATCH_MIN_SPEECH_MS = 250;

util::Result<std::vector<SpeechSegment>> get_speech_chunks_with_progress_params(
    std::span<const float> samples, std::uint32_t redemption_ms, std::uint64_t min_speech_ms,
    const VadProgressSink& progress, float positive_threshold, float negative_threshold,
    const VadRunnerFactory& runner_factory = default_vad_runner_factory());

// The same detection over samples that `read(at, out)` fills a block at a time (at most 60 s at once), for
// recordings kept on disk; a read error ends the run with its message. With `Drop` the segments carry only their
// times (the caller reads their samples from where it keeps them), so memory does not follow the speech found.
using SampleReader = std::function<util::Status(std::uint64_t at, std::span<float> out)>;
enum class SegmentSamples { Keep, Drop };
util::Result<std::vector<SpeechSegment>> get_speech_chunks_from_reader(
    std::uint64_t sample_count, const SampleReader& read, SegmentSamples keep, std::uint32_t redemption_ms,
    std::uint64_t min_speech_ms, const VadProgressSink& progress, float positive_threshold, float negative_threshold,
    const VadRunnerFactory& runner_factory = default_vad_runner_factory());

// (positive, negative): "speech_threshold" and "silence_threshold" of the settings file, each 0.3 / 0.2 when
// absent or not a number; the defaults when no file can be read as JSON.
std::pair<float, float> batch_vad_thresholds();

// Records `folder` / "vad_config.json" (replacing any earlier value).
void set_vad_config_path(const std::filesystem::path& app_data_folder);
std::optional<std::filesystem::path> get_vad_config_path();
// Forgets the recorded path (tests).
void clear_vad_config_path();

}  // namespace corvane::audio::pipeline
