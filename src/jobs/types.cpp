/*
 * Turns job records into the texts and JSON objects that clients and logs see. The to_json
 * overloads fill an ordered object key by key, so the order of the assignments is the order of the
 * output. They draw on to_text for enum values and on small helpers that write null for an absent
 * value, and the snapshot nests the manifest's own form. Nothing here keeps state between calls.
 */
#include "jobs/types.h"

#include <cmath>

namespace corvane::jobs {

using util::OrderedJson;

// The returned view points at a string literal, so it stays valid for the whole run. The return
// after the switch is reached only by a value outside the named enumerators, such as one cast from
// an integer.
std::string_view to_text(JobKind kind) {
  switch (kind) {
    case JobKind::Import: return "import";
    case JobKind::Retranscription: return "retranscription";
    case JobKind::Diarization: return "diarization";
  }
  return "import";
}

std::string_view to_text(JobState state) {
  switch (state) {
    case JobState::Queued: return "queued";
    case JobState::Running: return "running";
    case JobState::Pausing: return "pausing";
    case JobState::Paused: return "paused";
    case JobState::Resuming: return "resuming";
    case JobState::Cancelling: return "cancelling";
    case JobState::Succeeded: return "succeeded";
    case JobState::Failed: return "failed";
    case JobState::Cancelled: return "cancelled";
  }
  return "queued";
}

std::string_view to_text(ResourceClass resource) {
  switch (resource) {
    case ResourceClass::LocalWhisper: return "local-whisper";
    case ResourceClass::Cloud: return "cloud";
    case ResourceClass::None: return "none";
  }
  return "none";
}

// Tests for Agent alone, so any other value reads as "desktop".
std::string_view to_text(JobOrigin origin) { return origin == JobOrigin::Agent ? "agent" : "desktop"; }

std::string_view log_form(JobKind kind) {
  switch (kind) {
    case JobKind::Import: return "Import";
    case JobKind::Retranscription: return "Retranscription";
    case JobKind::Diarization: return "Diarization";
  }
  return "Import";
}

std::string_view log_form(JobState state) {
  switch (state) {
    case JobState::Queued: return "Queued";
    case JobState::Running: return "Running";
    case JobState::Pausing: return "Pausing";
    case JobState::Paused: return "Paused";
    case JobState::Resuming: return "Resuming";
    case JobState::Cancelling: return "Cancelling";
    case JobState::Succeeded: return "Succeeded";
    case JobState::Failed: return "Failed";
    case JobState::Cancelled: return "Cancelled";
  }
  return "Queued";
}

// Lower-cases a copy and compares it whole. The explicit A-Z range keeps the locale out of it and
// leaves UTF-8 bytes alone: 'L' (76) becomes 76 - 65 + 97 = 108, 'l'.
bool is_local_whisper_provider(std::string_view name) {
  std::string lowered(name);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered == "local" || lowered == "parakeet" || lowered == "localwhisper" || lowered == "local-whisper";
}

const std::string& result_meeting_id(const JobResult& result) {
  // The explicit reference return type matters: plain deduction would copy the string and leave
  // the caller with a dangling reference. The result refers into the variant passed in, so it must
  // not outlive it. A new alternative needs a meeting_id member to compile.
  return std::visit([](const auto& r) -> const std::string& { return r.meeting_id; }, result);
}

// For a cancelled error the message is ignored, even if one was set.
std::string JobError::text() const { return is_cancelled() ? std::string("job was cancelled") : message; }

std::string job_time(util::TimePoint t) { return util::rfc3339(t, util::FractionDigits::Auto, true); }

OrderedJson progress_json(float progress) {
  // JSON has no NaN or infinity, so these are caught before the number conversion.
  if (!std::isfinite(progress)) return nullptr;
  return util::f32_for_answer(progress);
}

namespace {

// Tests presence, not content: an empty string stays "". Both branches build an OrderedJson
// because the conditional operator needs one common type.
OrderedJson optional_text(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// A stored 0 is written as 0; only an absent count gives null.
OrderedJson optional_count(const std::optional<std::uint64_t>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

OrderedJson optional_time(const std::optional<util::TimePoint>& value) {
  return value ? OrderedJson(job_time(*value)) : OrderedJson(nullptr);
}

}  // namespace

OrderedJson to_json(const JobRetryManifest& manifest) {
  OrderedJson out = OrderedJson::object();
  if (const auto* m = std::get_if<ImportManifest>(&manifest)) {
    out["kind"] = "import";
    out["sourcePath"] = m->source_path;
    out["title"] = m->title;
    out["language"] = optional_text(m->language);
    out["model"] = optional_text(m->model);
    out["provider"] = optional_text(m->provider);
    return out;
  }
  // Relies on the variant having just two alternatives. A third one would arrive here and make
  // std::get throw std::bad_variant_access.
  const auto& m = std::get<RetranscriptionManifest>(manifest);
  out["kind"] = "retranscription";
  out["meetingId"] = m.meeting_id;
  out["meetingFolderPath"] = m.meeting_folder_path;
  out["language"] = optional_text(m.language);
  out["model"] = optional_text(m.model);
  out["provider"] = optional_text(m.provider);
  out["displayTitle"] = optional_text(m.display_title);
  // Three outcomes: no start leaves the key out, 12.5 is written as 12.5, and a non-finite start
  // keeps the key with null.
  if (m.span_start_s) {
    out["spanStartS"] = std::isfinite(*m.span_start_s) ? OrderedJson(*m.span_start_s) : OrderedJson(nullptr);
  }
  return out;
}

OrderedJson to_json(const JobResult& result) {
  OrderedJson out = OrderedJson::object();
  if (const auto* r = std::get_if<ImportResult>(&result)) {
    out["kind"] = "import";
    out["meetingId"] = r->meeting_id;
    out["segmentsCount"] = r->segments_count;
  } else if (const auto* r = std::get_if<RetranscriptionResult>(&result)) {
    out["kind"] = "retranscription";
    out["meetingId"] = r->meeting_id;
    out["segmentsCount"] = r->segments_count;
    out["speakerLabelRestoreDroppedCount"] = r->speaker_label_restore_dropped_count;
    // Added only when the text is present, so a reader must treat this key as optional, unlike the
    // null-valued ones.
    if (r->folder_copy_unwritten) out["folderCopyUnwritten"] = *r->folder_copy_unwritten;
  } else {
    // The last branch assumes a diarization result; a fourth alternative needs its own test above,
    // or std::get throws.
    const auto& d = std::get<DiarizationResult>(result);
    out["kind"] = "diarization";
    out["meetingId"] = d.meeting_id;
    out["requestedSpeakerCount"] = optional_count(d.requested_speaker_count);
    out["speakerCount"] = d.speaker_count;
    out["assignedRowCount"] = d.assigned_row_count;
  }
  return out;
}

// Writes all twenty keys unconditionally, so the shape is the same for every job state. Fields are
// copied as they stand, with no check that state, stage and times agree. Moving a line changes the
// output order.
OrderedJson to_json(const JobSnapshot& s) {
  OrderedJson out = OrderedJson::object();
  out["id"] = s.id;
  out["kind"] = to_text(s.kind);
  out["state"] = to_text(s.state);
  out["resourceClass"] = to_text(s.resource_class);
  out["displayTitle"] = s.display_title;
  out["provider"] = s.provider;
  out["model"] = optional_text(s.model);
  out["meetingId"] = optional_text(s.meeting_id);
  out["stage"] = s.stage;
  out["progress"] = progress_json(s.progress);
  out["message"] = optional_text(s.message);
  out["error"] = optional_text(s.error);
  out["createdAt"] = job_time(s.created_at);
  out["startedAt"] = optional_time(s.started_at);
  out["finishedAt"] = optional_time(s.finished_at);
  out["retryManifest"] = s.retry_manifest ? to_json(*s.retry_manifest) : OrderedJson(nullptr);
  out["supersededBy"] = optional_text(s.superseded_by);
  out["isRetryable"] = s.is_retryable;
  out["origin"] = to_text(s.origin);
  out["requestedSpeakerCount"] = optional_count(s.requested_speaker_count);
  return out;
}

}  // namespace corvane::jobs
