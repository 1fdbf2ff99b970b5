// The user's recording preferences and the recordings root, the folder under which every meeting folder lives.
// The record is kept under "preferences" in the shell's key-value store file recording_preferences.json; nothing
// is cached, every load reads the store anew. Loading never fails (a missing or unreadable record gives the
// defaults, with a warning that names the file and its fault); saving refuses a relative recordings root, creates the root, writes the store, then selects the
// capture backend and restricts the local audio server to the saved root through the installed hooks.
//
// The commands of the interface are the *_command functions: they take their decoded arguments and answer the
// JSON value or the error text; the command table wires them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/dispatcher.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/meeting_folder_guard.h"
#include "util/result.h"

namespace corvane::config {

inline constexpr std::string_view RECORDING_PREFERENCES_STORE = "recording_preferences.json";
inline constexpr std::string_view PREFERENCES_KEY = "preferences";
inline constexpr std::string_view BACKEND_MIGRATION_KEY = "system_audio_backend_migration_v1";
inline constexpr std::string_view RECORDINGS_FOLDER_NAME = util::RECORDINGS_FOLDER_NAME;

enum class RetentionMode { AudioOnly, WholeMeeting };
std::string_view retention_mode_name(RetentionMode mode);  // "audio_only", "whole_meeting"
// The mode named by a JSON text; "unknown variant `x`, expected `audio_only` or `whole_meeting`" otherwise.
util::Result<RetentionMode> parse_retention_mode(const util::OrderedJson& value);

struct RecordingPreferences {
  std::filesystem::path save_folder;      // set and read by the interface only
  std::filesystem::path recordings_root;  // must be absolute when saved
  bool auto_save = true;
  std::string file_format = "mp4";
  std::optional<std::string> preferred_mic_device;
  std::optional<std::string> preferred_system_device;
  std::optional<std::string> system_audio_backend = std::string("coreaudio");
  std::optional<std::uint32_t> audio_retention_days;
  RetentionMode retention_mode = RetentionMode::AudioOnly;
  std::optional<std::string> retention_ack;  // "<days>:<mode>" the user last confirmed

  // Both folders at the default recordings folder, the other fields as initialised above.
  static RecordingPreferences defaults();
  bool operator==(const RecordingPreferences&) const = default;
};

// The strict reader of a stored or sent record: an object; `save_folder`, `auto_save` and `file_format`
// required; a missing `recordings_root` is the default folder, a missing `retention_mode` "audio_only", missing
// optionals none; a value of the wrong kind fails the whole record; unknown keys are ignored.
util::Result<RecordingPreferences> recording_preferences_from_json(const util::OrderedJson& value);
// The same from text; a key given twice fails as well.
util::Result<RecordingPreferences> parse_recording_preferences(std::string_view text);
// The written form: all ten keys in field order, absent optionals as null.
util::OrderedJson recording_preferences_to_json(const RecordingPreferences& preferences);

// For the command layer's argument decoding and answer encoding (throws the reader's error text).
void from_json(const util::OrderedJson& value, RecordingPreferences& preferences);
void to_json(util::OrderedJson& value, const RecordingPreferences& preferences);

// ---------------------------------------------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------------------------------------------

// The XDG Videos folder + "corvane-recordings", else Documents + it, else the home folder + it (never relative
// to the working folder; empty only when no home folder can be found). Computed on each call, creates nothing.
std::filesystem::path get_default_recordings_folder();

// Reads the record from an open store, running the one-time migration of a stored "screencapturekit" backend;
// never fails. The returned record always names "coreaudio" as its backend.
RecordingPreferences read_preferences(shell::KvStore& store);

// Opens the store and reads the record; the defaults when the store cannot be opened.
RecordingPreferences load_recording_preferences(shell::KvStores& stores);

// `recordings_root` of the loaded record. Never fails; does not create the folder.
std::filesystem::path get_recordings_root(shell::KvStores& stores);

// Validates and stores a whole record (under the lock), then applies its side effects. A failed save changes
// nothing; a store file that is not a JSON object is kept as "recording_preferences.json.bak" and replaced. Errors: "recordings_root must be an
// absolute path, got \"...\"", the folder creation error, "Failed to access store: {}", "Failed to serialize
// preferences: {}", "Failed to save store to disk: {}".
util::Status save_recording_preferences(shell::KvStores& stores, const RecordingPreferences& preferences);

// The one process-wide lock of the record. save_recording_preferences, update_recording_preferences and
// set_recordings_root take it themselves; a unit whose change spans several steps (retention, the recordings
// transfer) holds it across them. Recursive, so the holder may call those operations.
std::unique_lock<std::recursive_mutex> lock_recording_preferences();

// Loads the record, applies `change` and saves the result, all under the lock: no save that loaded earlier can
// write an older record over it. Fails with the save's error.
util::Status update_recording_preferences(shell::KvStores& stores,
                                          const std::function<RecordingPreferences(RecordingPreferences)>& change);

// Loads the record, replaces only `recordings_root` and saves it (the recordings transfer calls this after it
// moved every recording), under the lock. Fails with the save's error.
util::Status set_recordings_root(shell::KvStores& stores, const std::filesystem::path& root);

// The record that the interface's save stores: save folder, auto save, format, devices and backend from the
// incoming record; recordings root and retention settings from the stored one.
RecordingPreferences merge_frontend_preferences(const RecordingPreferences& stored,
                                                const RecordingPreferences& incoming);

// Creates the folder with its missing parents (owner-only) when nothing exists at the path (a file or folder,
// following links, counts as existing). Errors: "recordings folder must be an absolute path, got \"...\"" for an
// empty or relative path (never created relative to the working folder), else the operating-system error.
util::Status ensure_recordings_directory(const std::filesystem::path& path);

// Side effects of a successful save, installed by the application at start-up (none installed: skipped).
// Selects the system-audio capture backend when the saved record names one.
void set_capture_backend_selector(std::function<void()> select);
// Restricts the local audio server to the saved recordings root.
void set_audio_server_restrictor(std::function<void(const std::filesystem::path&)> restrict_to);

// ---------------------------------------------------------------------------------------------------------------
// Commands of the interface
// ---------------------------------------------------------------------------------------------------------------

// get_recording_preferences: the loaded record.
shell::CommandOutcome get_recording_preferences_command(shell::KvStores& stores);
// set_recording_preferences (argument "preferences"): merges with the stored record and saves; null, or
// "Failed to save recording preferences: {}".
shell::CommandOutcome set_recording_preferences_command(shell::KvStores& stores,
                                                        const RecordingPreferences& preferences);
// get_default_recordings_folder_path: the default folder as text (invalid UTF-8 replaced).
shell::CommandOutcome get_default_recordings_folder_path_command();
// select_recording_folder: the shell's folder picker; the chosen folder as text, null when cancelled. Stores
// nothing.
shell::Task<shell::CommandOutcome> select_recording_folder_command(shell::Shell& shell);
// open_recordings_folder: creates the recordings root when missing and shows it in the file manager; null, or
// "Failed to create directory: {}" / "Failed to open folder: {}".
shell::CommandOutcome open_recordings_folder_command(shell::Shell& shell);

// The five commands above as table entries (task mode, area 2).
std::vector<shell::CommandEntry> recording_preferences_commands();

}  // namespace corvane::config
