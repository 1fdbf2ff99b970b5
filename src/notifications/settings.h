// The user's notification choices and the store of `notifications.json` that holds them.
//
// The file lies in "corvane" inside the user's configuration folder ($XDG_CONFIG_HOME, else ~/.config): not the
// application-data folder. It is the `NotificationSettings` record, pretty, keys in field order, the reminder
// minutes as an array. Reading needs every key of both records (extra keys are ignored and gone after the next
// save) and also accepts each record as an array of its values in field order.
//
// `ConsentManager` keeps nothing in memory: every operation reads or writes the file, on the shell runtime's
// blocking pool. Writes are durable and atomic (the file 0600, its folder 0700). Every operation of every store
// holds one process-wide lock, so two read-modify-writes at once both land. A file that cannot be read or parsed
// is copied aside as `notifications.json.bak` before a write replaces it.
//
// Errors: "Could not find config directory" without a configuration folder; otherwise the operating-system or
// parse error text. Log lines go to target corvane::notifications::settings at Debug.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/runtime.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::notifications {

struct NotificationPreferences {
  bool show_recording_started = false;
  bool show_recording_stopped = false;
  bool show_recording_paused = true;
  bool show_recording_resumed = true;
  bool show_transcription_complete = true;
  bool show_meeting_reminders = true;
  bool show_system_errors = true;
  std::vector<std::uint64_t> meeting_reminder_minutes{15, 5};
  bool operator==(const NotificationPreferences&) const = default;
};

struct NotificationSettings {
  bool recording_notifications = true;
  bool time_based_reminders = true;
  bool meeting_reminders = true;
  bool respect_do_not_disturb = true;
  bool notification_sound = true;
  bool system_permission_granted = false;
  bool consent_given = false;
  bool manual_dnd_mode = false;
  NotificationPreferences notification_preferences;
  bool operator==(const NotificationSettings&) const = default;
};

util::OrderedJson to_json(const NotificationSettings& settings);
// The file's bytes.
std::string settings_file_text(const NotificationSettings& settings);
util::Result<NotificationSettings> settings_from_json(const util::OrderedJson& value);
util::Result<NotificationSettings> settings_from_text(std::string_view text);

inline constexpr std::string_view SETTINGS_FOLDER = "corvane";
inline constexpr std::string_view SETTINGS_FILE = "notifications.json";
inline constexpr std::string_view SETTINGS_BACKUP = "notifications.json.bak";
inline constexpr std::string_view NO_CONFIG_DIRECTORY = "Could not find config directory";

// $XDG_CONFIG_HOME/corvane/notifications.json (else under ~/.config); NO_CONFIG_DIRECTORY without either.
util::Result<std::filesystem::path> settings_file_path();

class ConsentManager {
 public:
  // Resolves the file and creates its folder (0700) when missing.
  static util::Result<ConsentManager> create(shell::Shell& shell);

  const std::filesystem::path& path() const { return path_; }

  // The defaults when there is no file; an error when it exists but cannot be read or parsed.
  shell::Task<util::Result<NotificationSettings>> load_settings() const;
  shell::Task<util::Status> save_settings(NotificationSettings settings) const;
  // The file's record when a readable file exists; none when it is missing or unreadable.
  shell::Task<std::optional<NotificationSettings>> load_stored() const;
  // `consent_given` of the file; false when it cannot be loaded.
  shell::Task<bool> has_consent() const;
  // Read-modify-writes of one field, starting from the defaults when the file cannot be loaded.
  shell::Task<util::Status> set_consent(bool consent) const;
  shell::Task<util::Status> set_system_permission(bool granted) const;
  shell::Task<util::Status> set_manual_dnd(bool enabled) const;
  // The file's record (the defaults when unreadable), saved back so that the file holds every current key.
  shell::Task<util::Result<NotificationSettings>> get_settings_with_migration() const;

 private:
  ConsentManager(shell::Shell& shell, std::filesystem::path path) : shell_(&shell), path_(std::move(path)) {}
  shell::Shell* shell_;
  std::filesystem::path path_;
};

}  // namespace corvane::notifications
