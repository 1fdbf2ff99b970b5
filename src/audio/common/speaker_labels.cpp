/*
 * Reads, saves and resolves the two speaker labels of a meeting. Each of these starts in
 * get_meeting_folder, which goes from the meeting id through its row to a folder. A read then
 * parses metadata.json without a lock, while a save goes through write_label_overrides, which
 * locks before it reads. resolve_speaker_labels layers the stored labels over the global ones and
 * absorbs failures that the get and save functions return. The command table at the end connects
 * all three to the application's pool and recordings root.
 */
#include "audio/common/speaker_labels.h"

#include <fmt/format.h>

#include <exception>

#include "config/config_files.h"
#include "util/bounded_read.h"
#include "config/recording_preferences.h"
#include "config/speaker_identification.h"
#include "database/app_state.h"
#include "database/meetings_repository.h"
#include "audio/common/meeting_row_query.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::audio::common {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "corvane::audio::speaker_labels";

// Trimming serves the test only and leaves the value as it is: an absent value, "" and "  " have
// no visible text, while " Host " has.
bool has_visible_text(const std::optional<std::string>& value) {
  return value && !util::utf8_trim(*value).empty();
}

// A missing key, a value that is not a string and a root that is not an object all read as absent,
// so an odd value under one key does not cost the meeting its other label.
std::optional<std::string> string_key(const util::OrderedJson& doc, std::string_view key) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The first of the candidates with a non-white-space character, as stored; else the fallback.
std::string first_visible(const std::optional<std::string>& override_label, const std::string& global_label,
                          std::string_view fallback) {
  // With the override "  " and the global label "Me" the answer is "Me"; with both blank it is the
  // fallback. The chosen label is returned untrimmed.
  if (has_visible_text(override_label)) return *override_label;
  if (!util::utf8_trim(global_label).empty()) return global_label;
  return std::string(fallback);
}

}  // namespace

util::OrderedJson to_json(const MeetingSpeakerLabels& labels) {
  util::OrderedJson out = util::OrderedJson::object();
  // The key is written even without a label, so the interface gets null instead of a missing key.
  // Both branches build an OrderedJson because the conditional needs one common type.
  out["host_label"] = labels.host_label ? util::OrderedJson(*labels.host_label) : util::OrderedJson(nullptr);
  out["guest_label"] = labels.guest_label ? util::OrderedJson(*labels.guest_label) : util::OrderedJson(nullptr);
  return out;
}

util::OrderedJson to_json(const ResolvedSpeakerLabels& labels) {
  util::OrderedJson out = util::OrderedJson::object();
  out["enabled"] = labels.enabled;
  out["host_label"] = labels.host_label;
  out["guest_label"] = labels.guest_label;
  return out;
}

util::Result<MeetingSpeakerLabels> read_overrides_from_metadata(const fs::path& folder) {
  auto text = util::read_meeting_file(folder / METADATA_FILE_NAME);
  if (!text) return util::fail("Failed to read metadata.json: " + text.error());
  // The read succeeded but found no file, which simply means that no labels were saved.
  if (!*text) return MeetingSpeakerLabels{};
  auto doc = config::parse_config_value(**text);
  if (!doc) return util::fail("Failed to parse metadata.json: " + doc.error());
  return MeetingSpeakerLabels{string_key(*doc, "host_label"), string_key(*doc, "guest_label")};
}

// Expects a JSON object; write_label_overrides makes sure of that before it calls.
void apply_override(util::Json& object, std::string_view key, const std::optional<std::string>& value) {
  if (has_visible_text(value)) {
    object[std::string(key)] = *value;
  } else {
    object.erase(std::string(key));
  }
}

std::string saved_labels_line(std::string_view meeting_id, const std::optional<std::string>& host_label,
                              const std::optional<std::string>& guest_label) {
  // The labels are redacted because they are text the user typed; the meeting id is logged as it
  // is.
  return fmt::format("Saved per-meeting speaker labels for meeting={} (host={}, guest={})", meeting_id,
                     util::redact_title(host_label), util::redact_title(guest_label));
}

util::Result<fs::path> get_meeting_folder(const database::Pool& pool, const fs::path& recordings_root,
                                          const std::string& meeting_id, FolderAccess access) {
  if (database::is_blank(meeting_id)) return util::fail("meeting_id cannot be empty");
  // One row or none, and a row may hold NULL: the query tells the two apart.
  auto rows = query_meeting_text(pool, "SELECT folder_path FROM meetings WHERE id = ?", meeting_id);
  if (!rows) return util::fail("Failed to query meeting folder_path: " + rows.error());
  if (rows->empty()) return util::fail(fmt::format("Meeting {} not found", meeting_id));
  const std::optional<std::string>& stored = rows->front();
  // NULL and blank are refused alike. An empty path would otherwise resolve to the recordings root
  // itself, and such meetings would share one metadata.json there.
  if (!stored || database::is_blank(*stored)) {
    return util::fail(
        fmt::format("Meeting {} has no folder_path; per-meeting speaker labels are unavailable", meeting_id));
  }
  auto folder = resolve_meeting_folder(recordings_root, *stored, access);
  // The resolver's texts are worded to continue this one, as in "Meeting m1 folder_path lies
  // outside the recordings root".
  if (!folder) return util::fail(fmt::format("Meeting {} {}", meeting_id, folder.error()));
  return folder;
}

util::Status write_label_overrides(const fs::path& folder, const std::string& meeting_id,
                                   const std::optional<std::string>& host_label,
                                   const std::optional<std::string>& guest_label) {
  const fs::path file = folder / METADATA_FILE_NAME;
  // Taken before the read, not just before the write: a save working from an older read would put
  // back values another writer had changed since. It is held until the function returns, on the
  // error paths too.
  auto lock = lock_meeting_metadata(folder);

  auto text = util::read_meeting_file(file);
  if (!text) return util::fail("Failed to read metadata.json: " + text.error());
  util::Json doc;
  if (!*text) {
    doc = util::Json::object();
    doc["version"] = "1.0";
    doc["meeting_id"] = meeting_id;
  } else {
    auto parsed = config::parse_config_value(**text);
    // A file that cannot be parsed stops the save. Starting afresh here would replace the whole
    // file and lose its other keys.
    if (!parsed) return util::fail("Failed to parse metadata.json: " + parsed.error());
    if (!parsed->is_object()) return util::fail("metadata.json root is not an object");
    doc = util::Json(*parsed);
  }

  apply_override(doc, "host_label", host_label);
  apply_override(doc, "guest_label", guest_label);

  std::string out;
  // The full text is built before the file is touched, so an exception from the serializer becomes
  // an error and leaves the old file in place.
  try {
    out = util::to_pretty(doc);
  } catch (const std::exception& e) {
    return util::fail(std::string("Failed to serialize metadata.json: ") + e.what());
  }
  if (auto written = util::durable_atomic_write(file, METADATA_TEMP_NAME, out); !written) {
    return util::fail("Failed to write metadata.json: " + written.error());
  }
  return util::ok();
}

util::Result<util::OrderedJson> get_meeting_speaker_labels(const database::Pool& pool, const fs::path& recordings_root,
                                                           const std::string& meeting_id) {
  // Uses the default Read access, so labels in an absolute folder outside the recordings root can
  // still be shown.
  auto folder = get_meeting_folder(pool, recordings_root, meeting_id);
  if (!folder) return util::fail(folder.error());
  auto labels = read_overrides_from_metadata(*folder);
  if (!labels) return util::fail(labels.error());
  return to_json(*labels);
}

util::Status save_meeting_speaker_labels(const database::Pool& pool, const fs::path& recordings_root,
                                         const std::string& meeting_id, const std::optional<std::string>& host_label,
                                         const std::optional<std::string>& guest_label) {
  // Write access refuses an absolute folder outside the root, so a meeting whose labels can be
  // read may still fail to save.
  auto folder = get_meeting_folder(pool, recordings_root, meeting_id, FolderAccess::Write);
  if (!folder) return util::fail(folder.error());
  if (auto written = write_label_overrides(*folder, meeting_id, host_label, guest_label); !written) return written;
  CZ_INFO("{}", saved_labels_line(meeting_id, host_label, guest_label));
  return util::ok();
}

ResolvedSpeakerLabels resolve_speaker_labels(const database::Pool& pool, const fs::path& recordings_root,
                                             const std::string& meeting_id) {
  namespace si = config::speaker_identification;
  auto global = si::get_speaker_identification_config();
  if (!global) {
    CZ_WARN("Failed to load global speaker config (falling back to defaults): {}", global.error());
    // From here on the result holds a value, which the dereferences in the return below rely on.
    global = si::SpeakerIdentificationConfig{};
  }
  MeetingSpeakerLabels overrides;
  // A failure to find the folder or to read its file leaves both overrides absent, and the global
  // labels apply.
  if (auto folder = get_meeting_folder(pool, recordings_root, meeting_id)) {
    if (auto read = read_overrides_from_metadata(*folder)) overrides = std::move(*read);
  }
  // The sides are resolved separately: with a host override "Lead", no guest override and the
  // global guest label "Client", the answer is "Lead" and "Client". Whether labels are enabled
  // comes from the global settings alone.
  return ResolvedSpeakerLabels{
      global->enabled,
      first_visible(overrides.host_label, global->host_label, si::CANONICAL_HOST_LABEL),
      first_visible(overrides.guest_label, global->guest_label, si::CANONICAL_GUEST_LABEL),
  };
}

std::vector<shell::CommandEntry> speaker_label_commands() {
  using shell::CommandMode;
  using AppStatePtr = std::shared_ptr<database::AppState>;
  using ShellRef = std::reference_wrapper<shell::Shell>;
  std::vector<shell::CommandEntry> out;

  // The descriptors after each handler stand in the order of its parameters, so a parameter added
  // or moved in one place must change in the other.
  out.push_back(shell::command(
      "get_meeting_speaker_labels", CommandMode::Task, 2,
      [](const std::string& meeting_id, const AppStatePtr& app, ShellRef shell) {
        return get_meeting_speaker_labels(app->database_manager.pool(),
                                          config::get_recordings_root(shell.get().stores()), meeting_id);
      },
      shell::Arg<std::string>{"meetingId"}, shell::StateParam<database::AppState>{"state"}, shell::AppParam{}));

  // Both labels are saved on every call: leaving out guestLabel removes a stored guest_label, so a
  // caller changing one side must send the other along.
  out.push_back(shell::command(
      "save_meeting_speaker_labels", CommandMode::Task, 2,
      [](const std::string& meeting_id, const std::optional<std::string>& host,
         const std::optional<std::string>& guest, const AppStatePtr& app, ShellRef shell) {
        return save_meeting_speaker_labels(app->database_manager.pool(),
                                           config::get_recordings_root(shell.get().stores()), meeting_id, host, guest);
      },
      shell::Arg<std::string>{"meetingId"}, shell::OptArg<std::string>{"hostLabel"},
      shell::OptArg<std::string>{"guestLabel"}, shell::StateParam<database::AppState>{"state"}, shell::AppParam{}));

  out.push_back(shell::command(
      "get_resolved_speaker_labels", CommandMode::Task, 2,
      [](const std::string& meeting_id, const AppStatePtr& app, ShellRef shell) {
        // Returns plain JSON instead of a result, since resolving falls back and has no error to
        // report.
        return to_json(resolve_speaker_labels(app->database_manager.pool(),
                                              config::get_recordings_root(shell.get().stores()), meeting_id));
      },
      shell::Arg<std::string>{"meetingId"}, shell::StateParam<database::AppState>{"state"}, shell::AppParam{}));
  return out;
}

}  // namespace corvane::audio::common
