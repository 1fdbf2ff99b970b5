/*
 * Turns the facts of a usage event into a map of text properties, and coarsens the values that
 * could say too much. Builders near the top copy their arguments as they come; later ones pass
 * versions, setting values, counts and GPU error texts through the helpers here, which answer with
 * a bucket, a fixed word or the checked text. Since the result is a sorted map, the order in which
 * a builder lists its keys has no effect. The only shared state is the flag of a diarization
 * attempt, which claim_finish sets before it builds anything.
 */
#include "util/usage_properties.h"

#include <initializer_list>

#include "util/json.h"
#include "util/number_format.h"
#include "util/time_format.h"
#include "util/utf8.h"

namespace corvane::util {
namespace {

std::string timestamp_now() { return usage_timestamp(); }

}  // namespace

std::string usage_timestamp() { return rfc3339(now_utc(), FractionDigits::Auto); }

UsageProperties summary_result_properties(std::string_view outcome, std::string_view provider) {
  // The explicit std::string is needed because a string_view does not convert to one implicitly;
  // it also makes the map own its text, so the caller's buffers may go away afterwards.
  return {{"outcome", std::string(outcome)}, {"model_provider", std::string(provider)}};
}

UsageProperties summary_failed_properties(std::string_view provider, std::string_view model,
                                          std::string_view failure_reason) {
  return {{"model_provider", std::string(provider)},
          {"model_name", std::string(model)},
          {"failure_reason", std::string(failure_reason)},
          {"timestamp", timestamp_now()}};
}

// Counts go out as exact numbers here, whereas the diarization builders further down pass theirs
// through the buckets.
UsageProperties summary_chunked_properties(std::string_view provider, std::string_view model,
                                           std::uint64_t chunk_count, std::uint64_t dropped_chunks,
                                           std::uint64_t est_total_tokens) {
  return {{"model_provider", std::string(provider)},
          {"model_name", std::string(model)},
          {"chunk_count", std::to_string(chunk_count)},
          {"dropped_chunks", std::to_string(dropped_chunks)},
          {"est_total_tokens", std::to_string(est_total_tokens)},
          {"timestamp", timestamp_now()}};
}

UsageProperties summary_truncated_properties(std::string_view provider, std::string_view model,
                                             std::uint64_t est_transcript_tokens, std::uint64_t num_ctx_sent,
                                             std::uint64_t output_budget, bool chunked) {
  return {{"model_provider", std::string(provider)},
          {"model_name", std::string(model)},
          {"est_transcript_tokens", std::to_string(est_transcript_tokens)},
          {"num_ctx_sent", std::to_string(num_ctx_sent)},
          {"output_budget", std::to_string(output_budget)},
          {"chunked", chunked ? "true" : "false"},
          {"timestamp", timestamp_now()}};
}

}  // namespace corvane::util

namespace corvane::util {
namespace {

// Plain range comparisons do not depend on the locale and are false for bytes of 0x80 and above
// whether char is signed or not, which std::isdigit does not promise for negative values.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The view points at a string literal, so it stays valid for the whole run of the program.
std::string_view flag(bool value) { return value ? "true" : "false"; }

}  // namespace

// The limits are tested in ascending order and the first match wins, so each test relies on the
// ones before it: 3 fails "<= 2" and becomes "3-4", 8 becomes "5-8", 9 falls through to "9+".
std::string small_count_bucket(std::optional<std::uint64_t> count) {
  if (!count) return "unknown";
  if (*count <= 2) return std::to_string(*count);
  if (*count <= 4) return "3-4";
  if (*count <= 8) return "5-8";
  return "9+";
}

// Zero has its own test because the next one would put it into "1-10". At the edges, 10 gives
// "1-10", 11 gives "11-50", 200 gives "51-200" and 201 gives "201+".
std::string large_count_bucket(std::optional<std::uint64_t> count) {
  if (!count) return "unknown";
  if (*count == 0) return "0";
  if (*count <= 10) return "1-10";
  if (*count <= 50) return "11-50";
  if (*count <= 200) return "51-200";
  return "201+";
}

std::string bounded_version(std::string_view version) {
  const std::string invalid = "invalid";
  if (version.size() > 32) return invalid;
  const auto hyphen = version.find('-');
  // Without a hyphen, find returns npos and substr takes the whole text as the core. "1.0-rc.1"
  // splits into core "1.0" and suffix "rc.1".
  const std::string_view core = version.substr(0, hyphen);
  if (core.empty()) return invalid;
  // Number of digits since the last dot. It must be above zero at every dot and at the end, which
  // rejects ".1", "1..2" and "1.2."; how many groups there are does not matter, so "7" passes.
  std::size_t component = 0;
  for (char c : core) {
    if (c == '.') {
      if (component == 0) return invalid;
      component = 0;
    } else if (is_ascii_digit(c)) {
      ++component;
    } else {
      return invalid;
    }
  }
  if (component == 0) return invalid;
  // A hyphen promises a suffix, so "1.2.3-" is invalid. The split was at the first hyphen, so a
  // second one lands in the suffix and fails the character test: "1.2.3-rc-1" is invalid.
  if (hyphen != std::string_view::npos) {
    const std::string_view suffix = version.substr(hyphen + 1);
    if (suffix.empty()) return invalid;
    for (char c : suffix) {
      if (!is_ascii_alnum(c) && c != '.') return invalid;
    }
  }
  return std::string(version);
}

// The length limit counts Unicode scalars while the loop walks bytes. That works because the four
// forbidden characters are ASCII and never occur inside a multi-byte UTF-8 sequence. An empty
// value comes back empty.
std::string bounded_setting_value(std::string_view value) {
  const std::string redacted = "redacted";
  if (utf8_scalar_count(value) > 64) return redacted;
  std::size_t run = 0;
  for (char c : value) {
    if (c == '/' || c == '\\' || c == '@' || c == ':') return redacted;
    // Any other byte, non-ASCII ones included, starts the run again. 31 letters, a "-" and 31 more
    // letters pass, but 32 letters in a row are redacted.
    run = is_ascii_alnum(c) ? run + 1 : 0;
    if (run >= 32) return redacted;
  }
  return std::string(value);
}

UsageProperties app_updated_properties(std::string_view from_version, std::string_view to_version) {
  return {{"from_version", bounded_version(from_version)}, {"to_version", bounded_version(to_version)}};
}

UsageProperties daily_active_user_properties() {
  // The clock is read once for both properties; two readings around midnight UTC could give a date
  // that disagrees with the timestamp.
  const auto now = now_utc();
  return {{"date", format_time(now, "%Y-%m-%d")}, {"timestamp", rfc3339(now, FractionDigits::Auto)}};
}

UsageProperties summary_generation_completed_properties(std::string_view provider, std::string_view model,
                                                        bool success, std::optional<std::uint64_t> duration_seconds,
                                                        std::optional<std::string_view> error_code,
                                                        std::optional<std::string_view> summary_language) {
  UsageProperties out{{"model_provider", std::string(provider)},
                      {"model_name", std::string(model)},
                      {"success", std::string(flag(success))},
                      {"timestamp", timestamp_now()}};
  // An absent optional leaves its key out instead of sending an empty value, while a given
  // duration of 0 is still sent as "0".
  if (duration_seconds) out["duration_seconds"] = std::to_string(*duration_seconds);
  if (error_code) out["error_code"] = std::string(*error_code);
  if (summary_language) out["summary_language"] = std::string(*summary_language);
  return out;
}

UsageProperties settings_changed_properties(std::string_view setting_type, std::string_view new_value) {
  return {{"setting_type", std::string(setting_type)},
          {"new_value", bounded_setting_value(new_value)},
          {"timestamp", timestamp_now()}};
}

UsageProperties meeting_ended_properties(const MeetingEndedValues& v) {
  UsageProperties out{{"transcription_provider", v.transcription_provider},
                      {"transcription_model", v.transcription_model},
                      {"summary_provider", v.summary_provider},
                      {"summary_model", v.summary_model},
                      {"active_duration_seconds", display_f64(v.active_duration_seconds)},
                      {"pause_duration_seconds", display_f64(v.pause_duration_seconds)},
                      {"microphone_device_type", v.microphone_device_type},
                      {"system_audio_device_type", v.system_audio_device_type},
                      {"chunks_processed", std::to_string(v.chunks_processed)},
                      {"transcript_segments_count", std::to_string(v.transcript_segments_count)},
                      {"had_fatal_error", std::string(flag(v.had_fatal_error))},
                      {"timestamp", timestamp_now()}};
  if (v.total_duration_seconds) out["total_duration_seconds"] = display_f64(*v.total_duration_seconds);
  return out;
}

std::string_view gpu_error_code(std::string_view error) {
  // The search words below are compared with this lowered copy, so they must be written in lower
  // case themselves.
  const std::string lower = utf8_to_lower(error);
  auto any = [&lower](std::initializer_list<std::string_view> words) {
    for (auto w : words) {
      if (lower.find(w) != std::string::npos) return true;
    }
    return false;
  };
  // Memory failures are tested first because the wordings overlap: "No device memory" also
  // contains "no device" and would otherwise be classed as "no_device". The stem "allocat" covers
  // "allocate" as well as "allocation".
  if (any({"out of memory", "out of device memory", "out_of_device_memory", "no device memory", "oom", "allocat"})) {
    return "out_of_memory";
  }
  if (any({"device lost", "device_lost"})) return "device_lost";
  if (any({"no device", "no usable", "not found"})) return "no_device";
  if (any({"unsupported", "not supported"})) return "unsupported";
  // Reached by a text that matches no word, an empty one included.
  return "gpu_init_failed";
}

// gpu_used decides backend and status before the error is looked at, so a run on the GPU that also
// carries an error reports status "gpu" together with an "error_code". Without the GPU, the mere
// presence of an error, even an empty text, turns "cpu_only" into "cpu_fallback".
UsageProperties acceleration_properties(const AccelerationFacts& f) {
  UsageProperties out{{"feature_area", "whisper_acceleration"},
                      {"backend", f.gpu_used ? std::string(f.gpu_type) : "cpu"},
                      {"gpu_class", f.gpu_class},
                      {"status", f.gpu_used ? "gpu" : f.gpu_error ? "cpu_fallback" : "cpu_only"},
                      {"perf_tier", std::string(f.perf_tier)},
                      {"model", f.model}};
  if (f.gpu_error) out["error_code"] = std::string(gpu_error_code(*f.gpu_error));
  return out;
}

std::string_view to_text(DiarizationSource value) {
  switch (value) {
    case DiarizationSource::Recording: return "recording";
    case DiarizationSource::Import: return "import";
    // The last enumerator shares the return after the switch, so every path returns a value. With
    // no default label, compilers that check switches over enums can point out a newly added
    // enumerator; the other to_text overloads follow the same pattern.
    case DiarizationSource::Retranscription: break;
  }
  return "retranscription";
}

std::string_view to_text(DiarizationAttemptKind value) {
  switch (value) {
    case DiarizationAttemptKind::Initial: return "initial";
    case DiarizationAttemptKind::Retry: return "retry";
    case DiarizationAttemptKind::Rerun: break;
  }
  return "rerun";
}

std::string_view to_text(DiarizationStatus value) {
  switch (value) {
    case DiarizationStatus::Success: return "success";
    case DiarizationStatus::Degraded: return "degraded";
    case DiarizationStatus::Failed: return "failed";
    case DiarizationStatus::Cancelled: return "cancelled";
    case DiarizationStatus::Timeout: break;
  }
  return "timeout";
}

std::string_view to_text(DiarizationReason value) {
  switch (value) {
    case DiarizationReason::Completed: return "completed";
    case DiarizationReason::NoSpeakersFound: return "no_speakers_found";
    case DiarizationReason::PartialEmbeddingLoss: return "partial_embedding_loss";
    case DiarizationReason::ArtifactWriteFailed: return "artifact_write_failed";
    case DiarizationReason::ReattributeFailed: return "reattribute_failed";
    case DiarizationReason::DiarizationFailed: return "diarization_failed";
    case DiarizationReason::Deferred: return "deferred";
    case DiarizationReason::Cancelled: return "cancelled";
    case DiarizationReason::Timeout: break;
  }
  return "timeout";
}

OrderedJson to_json(const DiarizationExecutionSummary& summary) {
  OrderedJson out = OrderedJson::object();
  out["status"] = std::string(to_text(summary.status));
  out["reason"] = std::string(to_text(summary.reason));
  out["speakerCountBucket"] = summary.speaker_count_bucket;
  out["assignedSegmentCountBucket"] = summary.assigned_segment_count_bucket;
  return out;
}

std::string DiarizationExecutionSummary::body() const { return to_compact(to_json(*this)); }

DiarizationExecutionSummary DiarizationTerminalOutcome::summary() const {
  // Filled by position in the field order of DiarizationExecutionSummary. The first two are both
  // strings, so swapping them would still compile.
  return {small_count_bucket(speaker_count), large_count_bucket(assigned_segment_count), status, reason};
}

std::optional<UsageProperties> DiarizationAnalyticsAttempt::claim_finish(const DiarizationTerminalOutcome& outcome) {
  bool expected = false;
  // Of several threads ending the attempt, only the one that changes the flag from false to true
  // goes on; the outcomes of the others are dropped. The strong form matters because the weak one
  // may fail spuriously, and without a loop the report would then be lost.
  if (!finished.compare_exchange_strong(expected, true)) return std::nullopt;
  std::string underproduced = "unknown";
  // Compares the exact counts, which shows what the buckets hide: 4 requested and 3 found both
  // read "3-4", yet this gives "true". Finding 4 or more gives "false", and if either count is
  // missing it stays "unknown".
  if (outcome.speaker_count && requested_speaker_count) {
    underproduced = std::string(flag(*outcome.speaker_count < *requested_speaker_count));
  }
  return UsageProperties{{"feature_area", "speaker_diarization"},
                         {"lifecycle_stage", "execution"},
                         {"source", std::string(to_text(source))},
                         {"attempt", std::string(to_text(attempt))},
                         {"status", std::string(to_text(outcome.status))},
                         {"reason", std::string(to_text(outcome.reason))},
                         {"speaker_count_bucket", small_count_bucket(outcome.speaker_count)},
                         {"requested_speaker_count_bucket", small_count_bucket(requested_speaker_count)},
                         {"requested_speaker_count_underproduced", underproduced},
                         {"assigned_segment_count_bucket", large_count_bucket(outcome.assigned_segment_count)}};
}

std::optional<UsageProperties> speaker_edits_reset_properties(std::uint64_t reset_count) {
  // Returning here means the bucket below is never "0"; a reset of 12 assignments reports "11-50".
  if (reset_count == 0) return std::nullopt;
  return UsageProperties{{"feature_area", "speaker_diarization"},
                         {"lifecycle_stage", "correction"},
                         {"source", "retranscription"},
                         {"reset_assignment_count_bucket", large_count_bucket(reset_count)}};
}

}  // namespace corvane::util
