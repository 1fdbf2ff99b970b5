// The property sets that usage events carry. Each builder copies its text arguments unchanged (unless it says
// otherwise), writes numbers as unsigned decimal text and flags as "true" or "false", and stamps "timestamp" with
// the current UTC time in RFC 3339 form (offset +00:00, a fraction only when it is not zero). Pure apart from
// reading the clock: no state, no lock, no failure; any thread. The one exception is a diarization attempt, whose
// atomic flag lets exactly one of its ends be reported.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace corvane::util {

using UsageProperties = std::map<std::string, std::string>;

// The "timestamp" value: now, UTC, RFC 3339 with +00:00 and a fraction only when it is not zero.
std::string usage_timestamp();

// "outcome" ("completed" or "failed"), "model_provider".
UsageProperties summary_result_properties(std::string_view outcome, std::string_view provider);
// "model_provider", "model_name", "failure_reason", "timestamp".
UsageProperties summary_failed_properties(std::string_view provider, std::string_view model,
                                          std::string_view failure_reason);
// "model_provider", "model_name", "chunk_count", "dropped_chunks", "est_total_tokens", "timestamp".
UsageProperties summary_chunked_properties(std::string_view provider, std::string_view model,
                                           std::uint64_t chunk_count, std::uint64_t dropped_chunks,
                                           std::uint64_t est_total_tokens);
// "model_provider", "model_name", "est_transcript_tokens", "num_ctx_sent", "output_budget", "chunked",
// "timestamp".
UsageProperties summary_truncated_properties(std::string_view provider, std::string_view model,
                                             std::uint64_t est_transcript_tokens, std::uint64_t num_ctx_sent,
                                             std::uint64_t output_budget, bool chunked);

}  // namespace corvane::util

namespace corvane::util {

// ---------------------------------------------------------------------------------------------------------------
// Coarse wording of values that would otherwise be too exact to leave the machine.
// ---------------------------------------------------------------------------------------------------------------

// Speakers: none "unknown", 0, 1, 2 as themselves, "3-4", "5-8", "9+".
std::string small_count_bucket(std::optional<std::uint64_t> count);
// Segments and assignments: none "unknown", "0", "1-10", "11-50", "51-200", "201+".
std::string large_count_bucket(std::optional<std::uint64_t> count);

// The version unchanged when it is dot-separated ASCII digit groups with an optional "-" suffix of letters, digits
// and dots (one hyphen at most), 32 bytes at most; otherwise "invalid".
std::string bounded_version(std::string_view version);

// A setting's new value unchanged when it cannot carry a path, an address, a key or other personal text: at most
// 64 characters, none of '/', '\', '@', ':', and no run of 32 ASCII letters and digits; otherwise "redacted".
std::string bounded_setting_value(std::string_view value);

// "from_version", "to_version" (both bounded_version); no "timestamp".
UsageProperties app_updated_properties(std::string_view from_version, std::string_view to_version);
// "date" (today's UTC day, "%Y-%m-%d"), "timestamp".
UsageProperties daily_active_user_properties();
// "model_provider", "model_name", "success", "timestamp"; "duration_seconds", "error_code", "summary_language"
// each only when given.
UsageProperties summary_generation_completed_properties(std::string_view provider, std::string_view model,
                                                        bool success, std::optional<std::uint64_t> duration_seconds,
                                                        std::optional<std::string_view> error_code,
                                                        std::optional<std::string_view> summary_language);
// "setting_type" unchanged, "new_value" through bounded_setting_value, "timestamp".
UsageProperties settings_changed_properties(std::string_view setting_type, std::string_view new_value);

// The twelve values of one meeting's end.
struct MeetingEndedValues {
  std::string transcription_provider;
  std::string transcription_model;
  std::string summary_provider;
  std::string summary_model;
  std::optional<double> total_duration_seconds;
  double active_duration_seconds = 0.0;
  double pause_duration_seconds = 0.0;
  std::string microphone_device_type;
  std::string system_audio_device_type;
  std::uint64_t chunks_processed = 0;
  std::uint64_t transcript_segments_count = 0;
  bool had_fatal_error = false;
};
// "meeting_ended": the twelve values under their snake_case names ("total_duration_seconds" only when given),
// durations in the shortest decimal form without exponent (3600, 12.75), and "timestamp".
UsageProperties meeting_ended_properties(const MeetingEndedValues& values);

// ---------------------------------------------------------------------------------------------------------------
// How a Whisper model load was accelerated ("whisper_acceleration_resolved").
// ---------------------------------------------------------------------------------------------------------------

// The class of a GPU failure, from its text without regard to case: "out_of_memory", "device_lost", "no_device",
// "unsupported" or "gpu_init_failed". The text itself never leaves the machine.
std::string_view gpu_error_code(std::string_view error);

struct AccelerationFacts {
  std::string gpu_type;  // "unknown" (no GPU kind), "metal", "cuda", "vulkan", "opencl"
  std::string gpu_class;
  std::string perf_tier;  // "low", "medium", "high", "ultra"
  bool gpu_used = false;
  std::optional<std::string> gpu_error;
  std::string model;
};
// "feature_area" "whisper_acceleration", "backend" (the GPU type when it ran, else "cpu"), "gpu_class", "status"
// ("gpu", "cpu_fallback", "cpu_only"), "perf_tier", "model", and "error_code" whenever a GPU error is given.
UsageProperties acceleration_properties(const AccelerationFacts& facts);

// ---------------------------------------------------------------------------------------------------------------
// How a speaker-diarization run ended.
// ---------------------------------------------------------------------------------------------------------------

enum class DiarizationSource { Recording, Import, Retranscription };
enum class DiarizationAttemptKind { Initial, Retry, Rerun };
enum class DiarizationStatus { Success, Degraded, Failed, Cancelled, Timeout };
enum class DiarizationReason {
  Completed,
  NoSpeakersFound,
  PartialEmbeddingLoss,
  ArtifactWriteFailed,
  ReattributeFailed,
  DiarizationFailed,
  Deferred,
  Cancelled,
  Timeout
};

std::string_view to_text(DiarizationSource value);       // "recording", "import", "retranscription"
std::string_view to_text(DiarizationAttemptKind value);  // "initial", "retry", "rerun"
std::string_view to_text(DiarizationStatus value);       // "success" ... "timeout"
std::string_view to_text(DiarizationReason value);       // "completed", "no_speakers_found", ...

struct DiarizationExecutionSummary {
  std::string speaker_count_bucket;
  std::string assigned_segment_count_bucket;
  DiarizationStatus status = DiarizationStatus::Success;
  DiarizationReason reason = DiarizationReason::Completed;

  // The run's answer to the interface: to_json's object, compact.
  std::string body() const;
};

// {"status","reason","speakerCountBucket","assignedSegmentCountBucket"}, in this order.
OrderedJson to_json(const DiarizationExecutionSummary& summary);

// The end state of a run as the diarization service reports it.
struct DiarizationTerminalOutcome {
  std::optional<std::uint64_t> speaker_count;
  std::optional<std::uint64_t> assigned_segment_count;
  DiarizationStatus status = DiarizationStatus::Success;
  DiarizationReason reason = DiarizationReason::Completed;

  DiarizationExecutionSummary summary() const;
};

inline constexpr std::string_view DIARIZATION_FINISHED_EVENT = "speaker_diarization_session_finished";
inline constexpr std::string_view SPEAKER_EDITS_RESET_EVENT = "speaker_edits_reset";

// One diarization attempt, filled by the code that starts it. Shared between the paths that may end it; any
// thread.
struct DiarizationAnalyticsAttempt {
  std::optional<std::uint64_t> requested_speaker_count;
  DiarizationSource source = DiarizationSource::Recording;
  DiarizationAttemptKind attempt = DiarizationAttemptKind::Initial;
  std::atomic<bool> finished{false};

  // The properties of DIARIZATION_FINISHED_EVENT for the first call (which marks the attempt finished); none for
  // every later call, so an attempt is reported once however many paths reach its end.
  std::optional<UsageProperties> claim_finish(const DiarizationTerminalOutcome& outcome);
};

// SPEAKER_EDITS_RESET_EVENT's properties for `reset_count` assignments thrown away by a retranscription; none
// when the count is 0 (nothing is reported).
std::optional<UsageProperties> speaker_edits_reset_properties(std::uint64_t reset_count);

}  // namespace corvane::util
