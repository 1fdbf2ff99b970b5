// The records of the job system, shared by the job manager, the job commands, the job events and the gateway:
// kinds, states, resource classes and origins, the snapshot of one job, the data a retry needs, the outcome of
// a succeeded job, the failure of a run, one progress message, and the test for local speech providers.
//
// Every record has one exact JSON form (key order, value texts, null for an absent value) written by the
// to_json functions here; nothing of it is stored on disk. Plain values: copies own their texts; no locking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/json.h"
#include "util/time_format.h"

namespace corvane::jobs {

enum class JobKind : std::uint8_t { Import, Retranscription, Diarization };

// The order matters: the states before Succeeded are live, the rest terminal.
enum class JobState : std::uint8_t { Queued, Running, Pausing, Paused, Resuming, Cancelling, Succeeded, Failed, Cancelled };

enum class ResourceClass : std::uint8_t { LocalWhisper, Cloud, None };

enum class JobOrigin : std::uint8_t { Desktop, Agent };

// JSON texts ("import", "queued", "local-whisper", "desktop") and the log forms ("Import", "Queued").
std::string_view to_text(JobKind kind);
std::string_view to_text(JobState state);
std::string_view to_text(ResourceClass resource);
std::string_view to_text(JobOrigin origin);
std::string_view log_form(JobKind kind);
std::string_view log_form(JobState state);

constexpr bool is_live(JobState state) { return state < JobState::Succeeded; }
constexpr bool is_terminal(JobState state) { return !is_live(state); }

// Whether a provider name stands for a speech engine on this device: "local", "parakeet", "localwhisper" or
// "local-whisper" after lower-casing A-Z only; nothing is trimmed.
bool is_local_whisper_provider(std::string_view name);

struct ImportManifest {
  std::string source_path;
  std::string title;
  std::optional<std::string> language;
  std::optional<std::string> model;
  std::optional<std::string> provider;
};

struct RetranscriptionManifest {
  std::string meeting_id;
  std::string meeting_folder_path;
  std::optional<std::string> language;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> display_title;
  std::optional<double> span_start_s;  // absent: the whole meeting (the key is left out)
};

// What a retry needs to build a fresh job of the same kind.
using JobRetryManifest = std::variant<ImportManifest, RetranscriptionManifest>;

struct ImportResult {
  std::string meeting_id;
  std::uint64_t segments_count = 0;
};

struct RetranscriptionResult {
  std::string meeting_id;
  std::uint64_t segments_count = 0;
  std::uint64_t speaker_label_restore_dropped_count = 0;
  // The words of rows saved whose folder files could not be written ("folderCopyUnwritten", only when so).
  std::optional<std::string> folder_copy_unwritten;
};

struct DiarizationResult {
  std::string meeting_id;
  std::optional<std::uint64_t> requested_speaker_count;  // absent: counted automatically
  std::uint64_t speaker_count = 0;
  std::uint64_t assigned_row_count = 0;
};

// The outcome of a succeeded job.
using JobResult = std::variant<ImportResult, RetranscriptionResult, DiarizationResult>;
const std::string& result_meeting_id(const JobResult& result);

// Why a run (or a wait for a job to park) did not succeed. Not written as JSON.
struct JobError {
  enum class Kind { Cancelled, Failed };
  Kind kind = Kind::Cancelled;
  std::string message;  // Failed only

  static JobError cancelled() { return {Kind::Cancelled, {}}; }
  static JobError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  bool is_cancelled() const { return kind == Kind::Cancelled; }
  // "job was cancelled", or the failure text.
  std::string text() const;
};

// One progress message from a running job.
struct JobProgress {
  std::string stage;
  std::optional<std::string> message;
  float progress = 0;
};

struct JobSnapshot {
  std::string id;
  JobKind kind = JobKind::Import;
  JobState state = JobState::Queued;
  ResourceClass resource_class = ResourceClass::None;
  std::string display_title;
  std::string provider;
  std::optional<std::string> model;
  std::optional<std::string> meeting_id;
  std::string stage = "queued";
  float progress = 0;
  std::optional<std::string> message;
  std::optional<std::string> error;
  util::TimePoint created_at{};
  std::optional<util::TimePoint> started_at;
  std::optional<util::TimePoint> finished_at;
  std::optional<JobRetryManifest> retry_manifest;
  std::optional<std::string> superseded_by;
  bool is_retryable = false;
  JobOrigin origin = JobOrigin::Desktop;
  std::optional<std::uint64_t> requested_speaker_count;
};

// RFC 3339 in UTC ending in Z, with 3, 6 or 9 fraction digits only when the fraction is not zero.
std::string job_time(util::TimePoint t);

// A progress value as a command answer or event carries it: its shortest f32 form; a non-finite value as null.
util::OrderedJson progress_json(float progress);

util::OrderedJson to_json(const JobRetryManifest& manifest);
util::OrderedJson to_json(const JobResult& result);
util::OrderedJson to_json(const JobSnapshot& snapshot);

}  // namespace corvane::jobs
