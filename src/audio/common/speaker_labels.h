// Per-meeting names of the two audio sides: `host_label` (microphone) and `guest_label` (system audio) in the
// meeting folder's `metadata.json`, overriding the global labels of speaker identification for one meeting. A
// stored label is never blank: saving an absent or blank text removes the key; any other text is stored exactly
// as received, surrounding white space included. The rest of `metadata.json` belongs to the meeting folder
// writer and is carried through unchanged; a save holds the file's metadata lock for its whole
// read-modify-write.
//
// The commands of the interface are the handler functions at the bottom: decoded arguments in, answer or error
// text out; `speaker_label_commands` gives their table entries.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/common/meeting_metadata_lock.h"
#include "database/pool.h"
#include "shell/dispatcher.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::audio::common {

// The two optional per-meeting labels as stored.
struct MeetingSpeakerLabels {
  std::optional<std::string> host_label;
  std::optional<std::string> guest_label;
  bool operator==(const MeetingSpeakerLabels&) const = default;
};
// {"host_label": text or null, "guest_label": text or null}
util::OrderedJson to_json(const MeetingSpeakerLabels& labels);

// The labels in effect for a meeting.
struct ResolvedSpeakerLabels {
  bool enabled = true;
  std::string host_label;
  std::string guest_label;
  bool operator==(const ResolvedSpeakerLabels&) const = default;
};
// {"enabled", "host_label", "guest_label"} in that order.
util::OrderedJson to_json(const ResolvedSpeakerLabels& labels);

// The labels of `metadata.json` in the folder: each the stored string (blank ones included), or absent when the
// key is missing or not a string; both absent when the file is missing or its root is not an object. Errors:
// "Failed to read metadata.json: {}", "Failed to parse metadata.json: {}".
util::Result<MeetingSpeakerLabels> read_overrides_from_metadata(const std::filesystem::path& folder);

// Sets `key` to the text when it holds a non-white-space character, otherwise removes the key.
void apply_override(util::Json& object, std::string_view key, const std::optional<std::string>& value);

// "Saved per-meeting speaker labels for meeting={} (host={}, guest={})", labels as None or Some(<title token>).
std::string saved_labels_line(std::string_view meeting_id, const std::optional<std::string>& host_label,
                              const std::optional<std::string>& guest_label);

// The meeting's folder from its row. Errors: "meeting_id cannot be empty", "Failed to query meeting folder_path:
// {}", "Meeting {} not found", "Meeting {} has no folder_path; per-meeting speaker labels are unavailable",
// "Meeting {} folder_path lies outside the recordings root" (and "recordings root is not an absolute path").
util::Result<std::filesystem::path> get_meeting_folder(const database::Pool& pool,
                                                       const std::filesystem::path& recordings_root,
                                                       const std::string& meeting_id,
                                                       FolderAccess access = FolderAccess::Read);

// Reads, changes and replaces `metadata.json` under the folder's lock; a missing file starts as
// {"version": "1.0", "meeting_id": id}. Errors: the read and parse errors above, "metadata.json root is not an
// object", "Failed to serialize metadata.json: {}", "Failed to write metadata.json: {}". Nothing is written on
// any error.
util::Status write_label_overrides(const std::filesystem::path& folder, const std::string& meeting_id,
                                   const std::optional<std::string>& host_label,
                                   const std::optional<std::string>& guest_label);

// ---------------------------------------------------------------------------------------------------------------
// Commands of the interface (blocking: the table runs them on the blocking pool)
// ---------------------------------------------------------------------------------------------------------------

// get_meeting_speaker_labels (meetingId): MeetingSpeakerLabels, or the folder or read error.
util::Result<util::OrderedJson> get_meeting_speaker_labels(const database::Pool& pool,
                                                           const std::filesystem::path& recordings_root,
                                                           const std::string& meeting_id);
// save_meeting_speaker_labels (meetingId, hostLabel, guestLabel; a missing label counts as null): null.
util::Status save_meeting_speaker_labels(const database::Pool& pool, const std::filesystem::path& recordings_root,
                                         const std::string& meeting_id, const std::optional<std::string>& host_label,
                                         const std::optional<std::string>& guest_label);
// get_resolved_speaker_labels (meetingId): never fails; unreadable overrides or global settings fall back.
ResolvedSpeakerLabels resolve_speaker_labels(const database::Pool& pool, const std::filesystem::path& recordings_root,
                                             const std::string& meeting_id);

// The three commands as table entries (task mode, area 2), using AppState's pool and the recordings root.
std::vector<shell::CommandEntry> speaker_label_commands();

}  // namespace corvane::audio::common
