/*
 * Turns the settings record into JSON text and back, and runs each file operation of the store as
 * one locked job on the blocking pool. A store method copies the path into a lambda and hands it
 * to spawn_blocking; the job takes the file mutex and then calls the _locked helpers. Reading goes
 * through parse_strict and settings_from_json, where record_fields picks the values by key or by
 * position. Writing goes through settings_file_text into an atomic replace. Jobs that write load
 * the file first, so that one that does not parse can be copied aside before it is replaced.
 */
#include "notifications/settings.h"

#include <array>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "config/app_paths.h"
#include "util/durable_write.h"
#include "util/json_fields.h"
#include "util/log.h"

namespace corvane::notifications {
namespace {

namespace fs = std::filesystem;
using util::OrderedJson;

constexpr std::string_view kLogTarget = "corvane::notifications::settings";

// Every store of the process works on the one file under this lock: a read-modify-write is never interleaved.
std::mutex& file_mutex() {
  // A function-local static is built once, at first use, even with several threads arriving
  // together. std::mutex is not recursive: the _locked helpers expect the caller to hold it and
  // must not lock it, and update_field, which does lock it, must not be called from a job that
  // already holds it.
  static std::mutex mutex;
  return mutex;
}

// The index of a key here is also the index at which settings_from_json reads its value: the eight
// flags at 0 to 7, the nested record at 8. A key added here is required at once, so a file written
// without it no longer loads as a record.
constexpr std::array<std::string_view, 9> SETTINGS_KEYS = {
    "recording_notifications", "time_based_reminders", "meeting_reminders",
    "respect_do_not_disturb",  "notification_sound",   "system_permission_granted",
    "consent_given",           "manual_dnd_mode",      "notification_preferences"};
// The same pairing for preferences_from_json: seven flags at 0 to 6, the minutes at 7.
constexpr std::array<std::string_view, 8> PREFERENCE_KEYS = {
    "show_recording_started",      "show_recording_stopped", "show_recording_paused", "show_recording_resumed",
    "show_transcription_complete", "show_meeting_reminders", "show_system_errors",    "meeting_reminder_minutes"};

// The values of a record in field order, from its object or its positional form.
template <std::size_t N>
util::Result<std::array<const OrderedJson*, N>> record_fields(const OrderedJson& value,
                                                             const std::array<std::string_view, N>& keys,
                                                             std::string_view record) {
  // These pointers lead into `value`, so it must outlive the returned array.
  std::array<const OrderedJson*, N> out{};
  if (value.is_array()) {
    // Without names to match, the length must be exact: an array of 8 values for the settings
    // record fails with "invalid length 8, expected struct NotificationSettings with 9 elements".
    if (value.size() != N) {
      return util::fail("invalid length " + std::to_string(value.size()) + ", expected struct " +
                        std::string(record) + " with " + std::to_string(N) + " elements");
    }
    for (std::size_t i = 0; i < N; ++i) out[i] = &value[i];
    return out;
  }
  if (!value.is_object()) return util::fail(util::invalid_type(value, "struct " + std::string(record)));
  // Keys are looked up in field order, so when several are missing the error names the first of
  // them in the list.
  for (std::size_t i = 0; i < N; ++i) {
    auto found = value.find(std::string(keys[i]));
    if (found == value.end()) return util::fail(util::missing_field(keys[i]));
    out[i] = &*found;
  }
  return out;
}

util::Result<NotificationPreferences> preferences_from_json(const OrderedJson& value) {
  auto fields = record_fields(value, PREFERENCE_KEYS, "NotificationPreferences");
  if (!fields) return util::fail(fields.error());
  NotificationPreferences p;
  // Must follow the order of PREFERENCE_KEYS, because the loop pairs flags[i] with fields[i]. Two
  // entries swapped here would still compile and exchange two of the user's switches.
  bool* flags[] = {&p.show_recording_started,      &p.show_recording_stopped, &p.show_recording_paused,
                   &p.show_recording_resumed,      &p.show_transcription_complete,
                   &p.show_meeting_reminders,      &p.show_system_errors};
  for (std::size_t i = 0; i < std::size(flags); ++i) {
    auto flag = util::read_bool(*(*fields)[i]);
    if (!flag) return util::fail(flag.error());
    *flags[i] = *flag;
  }
  const OrderedJson& minutes = *(*fields)[7];
  if (!minutes.is_array()) return util::fail(util::invalid_type(minutes, "a sequence"));
  // The record starts with the default minutes 15 and 5. Without the clear, a file holding [10]
  // would load as 15, 5, 10; with it, an empty array stays empty and means no minutes.
  p.meeting_reminder_minutes.clear();
  for (const auto& m : minutes) {
    auto n = util::read_u64(m);
    if (!n) return util::fail(n.error());
    p.meeting_reminder_minutes.push_back(*n);
  }
  return p;
}

util::Result<std::string> read_whole_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return util::fail(util::os_error_text(errno));
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return util::fail(util::os_error_text(errno));
  return text.str();
}

// What the file holds: nothing (no file), its record, or why it cannot be read.
struct Loaded {
  // False only when no file was found. `settings` then holds the defaults, so a caller that
  // ignores the flag sees a missing file as a default record.
  bool present = false;
  util::Result<NotificationSettings> settings = NotificationSettings{};
};

Loaded load_locked(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    CZ_DEBUG("No notification settings file found, using defaults");
    return {};
  }
  auto text = read_whole_file(file);
  // `present` is true even though the read failed: keep_unreadable needs it to tell a damaged
  // file, which is worth a copy, from a missing one.
  if (!text) return {true, util::fail(text.error())};
  auto settings = settings_from_text(*text);
  if (!settings) return {true, util::fail(settings.error())};
  CZ_DEBUG("Loaded notification settings from disk");
  return {true, std::move(*settings)};
}

// The caller holds file_mutex. The folder is made again on each save, since it may have been
// removed after the store was created. The debug line comes last, so it appears only for a write
// that succeeded.
util::Status save_locked(const fs::path& file, const NotificationSettings& settings) {
  if (auto made = util::create_private_dirs(file.parent_path()); !made) return made;
  if (auto written = util::durable_atomic_write(file, util::unique_temp_name(SETTINGS_FILE), settings_file_text(settings));
      !written) {
    return written;
  }
  CZ_DEBUG("Saved notification settings to disk");
  return util::ok();
}

// An unreadable file is kept beside the new one before it is replaced.
void keep_unreadable(const fs::path& file, const Loaded& loaded) {
  // Must run between the load and the save: after the save the old bytes are gone. A missing file
  // or one that loaded needs no copy.
  if (!loaded.present || loaded.settings) return;
  CZ_WARN("Notification settings file is unreadable ({}); keeping it as {}", loaded.settings.error(),
          SETTINGS_BACKUP);
  // A failed copy is only logged and does not stop the caller's write.
  if (auto copied = util::copy_file_private(file, file.parent_path() / SETTINGS_BACKUP, true); !copied) {
    CZ_WARN("Failed to keep the unreadable notification settings: {}", copied.error());
  }
}

enum class Field { Consent, Permission, ManualDnd };

// Load, change and save happen under one hold of the mutex. If consent and manual do-not-disturb
// are switched on at the same time, the second job loads the record the first one saved, and the
// file ends with both true. Releasing the lock between load and save would let the later save
// restore the other field's old value.
util::Status update_field(const fs::path& file, Field field, bool value) {
  std::lock_guard lock(file_mutex());
  auto loaded = load_locked(file);
  keep_unreadable(file, loaded);
  NotificationSettings settings = loaded.settings ? *loaded.settings : NotificationSettings{};
  switch (field) {
    case Field::Consent:
      settings.consent_given = value;
      break;
    case Field::Permission:
      settings.system_permission_granted = value;
      break;
    case Field::ManualDnd:
      settings.manual_dnd_mode = value;
      break;
  }
  if (auto saved = save_locked(file, settings); !saved) return saved;
  // A second switch after the save, so that a failed write leaves no line reporting the change.
  switch (field) {
    case Field::Consent:
      CZ_DEBUG("Updated notification consent: {}", value);
      break;
    case Field::Permission:
      CZ_DEBUG("Updated system notification permission: {}", value);
      break;
    case Field::ManualDnd:
      CZ_DEBUG("Set manual DND mode: {}", value);
      break;
  }
  return util::ok();
}

}  // namespace

// OrderedJson keeps insertion order, so the order of these assignments is the key order in the
// file. A new field needs its line here as well as its entry in the key list; otherwise the next
// saved file lacks the key and record_fields refuses it.
OrderedJson to_json(const NotificationSettings& s) {
  const auto& p = s.notification_preferences;
  OrderedJson prefs = OrderedJson::object();
  prefs["show_recording_started"] = p.show_recording_started;
  prefs["show_recording_stopped"] = p.show_recording_stopped;
  prefs["show_recording_paused"] = p.show_recording_paused;
  prefs["show_recording_resumed"] = p.show_recording_resumed;
  prefs["show_transcription_complete"] = p.show_transcription_complete;
  prefs["show_meeting_reminders"] = p.show_meeting_reminders;
  prefs["show_system_errors"] = p.show_system_errors;
  prefs["meeting_reminder_minutes"] = p.meeting_reminder_minutes;
  OrderedJson out = OrderedJson::object();
  out["recording_notifications"] = s.recording_notifications;
  out["time_based_reminders"] = s.time_based_reminders;
  out["meeting_reminders"] = s.meeting_reminders;
  out["respect_do_not_disturb"] = s.respect_do_not_disturb;
  out["notification_sound"] = s.notification_sound;
  out["system_permission_granted"] = s.system_permission_granted;
  out["consent_given"] = s.consent_given;
  out["manual_dnd_mode"] = s.manual_dnd_mode;
  out["notification_preferences"] = std::move(prefs);
  return out;
}

std::string settings_file_text(const NotificationSettings& settings) { return util::to_pretty(to_json(settings)); }

// Gives a complete record or the first error met, never a partly filled one.
util::Result<NotificationSettings> settings_from_json(const OrderedJson& value) {
  auto fields = record_fields(value, SETTINGS_KEYS, "NotificationSettings");
  if (!fields) return util::fail(fields.error());
  NotificationSettings s;
  // Paired by index with SETTINGS_KEYS, as in preferences_from_json.
  bool* flags[] = {&s.recording_notifications, &s.time_based_reminders,      &s.meeting_reminders,
                   &s.respect_do_not_disturb,  &s.notification_sound,        &s.system_permission_granted,
                   &s.consent_given,           &s.manual_dnd_mode};
  for (std::size_t i = 0; i < std::size(flags); ++i) {
    auto flag = util::read_bool(*(*fields)[i]);
    if (!flag) return util::fail(flag.error());
    *flags[i] = *flag;
  }
  // The nested record passes through record_fields on its own, so an outer object may hold the
  // preferences as an array, and the other way round.
  auto prefs = preferences_from_json(*(*fields)[8]);
  if (!prefs) return util::fail(prefs.error());
  s.notification_preferences = std::move(*prefs);
  return s;
}

util::Result<NotificationSettings> settings_from_text(std::string_view text) {
  // `parsed` owns the tree that the field pointers lead into and lives until settings_from_json
  // has copied the values out.
  auto parsed = util::parse_strict(text);
  if (!parsed) return util::fail(parsed.error());
  return settings_from_json(*parsed);
}

util::Result<fs::path> settings_file_path() {
  auto config = config::user_config_dir();
  if (!config) return util::fail(std::string(NO_CONFIG_DIRECTORY));
  return *config / SETTINGS_FOLDER / SETTINGS_FILE;
}

// The store keeps a pointer to the shell, not a copy, so the shell must outlive it.
util::Result<ConsentManager> ConsentManager::create(shell::Shell& shell) {
  auto file = settings_file_path();
  if (!file) return util::fail(file.error());
  if (auto made = util::create_private_dirs(file->parent_path()); !made) return util::fail(made.error());
  return ConsentManager(shell, std::move(*file));
}

// Folds a missing and an unreadable file into nullopt, where load_settings gives the defaults for
// the first and an error for the second. It writes nothing, so it keeps no backup either.
shell::Task<std::optional<NotificationSettings>> ConsentManager::load_stored() const {
  // The job runs on another thread; with its own copy of the path it does not touch the store.
  auto work = [file = path_]() -> std::optional<NotificationSettings> {
    std::lock_guard lock(file_mutex());
    auto loaded = load_locked(file);
    if (!loaded.present || !loaded.settings) return std::nullopt;
    return std::move(*loaded.settings);
  };
  co_return co_await shell_->runtime().spawn_blocking(std::move(work));
}

shell::Task<util::Result<NotificationSettings>> ConsentManager::load_settings() const {
  auto work = [file = path_] {
    std::lock_guard lock(file_mutex());
    return load_locked(file).settings;
  };
  co_return co_await shell_->runtime().spawn_blocking(std::move(work));
}

// Replaces the whole record, consent and permission included, so the caller must pass current
// values for the fields it does not mean to change. The load inside serves only keep_unreadable.
shell::Task<util::Status> ConsentManager::save_settings(NotificationSettings settings) const {
  auto work = [file = path_, settings = std::move(settings)] {
    std::lock_guard lock(file_mutex());
    auto loaded = load_locked(file);
    keep_unreadable(file, loaded);
    return save_locked(file, settings);
  };
  co_return co_await shell_->runtime().spawn_blocking(std::move(work));
}

// A missing file also answers false, because the defaults carry consent_given false.
shell::Task<bool> ConsentManager::has_consent() const {
  auto loaded = co_await load_settings();
  co_return loaded && loaded->consent_given;
}

// The lambda takes no lock here or in the two setters below, since update_field locks the mutex
// itself.
shell::Task<util::Status> ConsentManager::set_consent(bool consent) const {
  auto work = [file = path_, consent] { return update_field(file, Field::Consent, consent); };
  co_return co_await shell_->runtime().spawn_blocking(std::move(work));
}

shell::Task<util::Status> ConsentManager::set_system_permission(bool granted) const {
  auto work = [file = path_, granted] { return update_field(file, Field::Permission, granted); };
  co_return co_await shell_->runtime().spawn_blocking(std::move(work));
}

shell::Task<util::Status> ConsentManager::set_manual_dnd(bool enabled) const {
  auto work = [file = path_, enabled] { return update_field(file, Field::ManualDnd, enabled); };
  co_return co_await shell_->runtime().spawn_blocking(std::move(work));
}

// Writes even when the record was already complete, and creates the file when there is none. A
// file lacking one key counts as unreadable: it is copied aside and the defaults take its place.
// If the save fails the record is not returned, even when it was read, and the caller chooses what
// to go on with.
shell::Task<util::Result<NotificationSettings>> ConsentManager::get_settings_with_migration() const {
  auto work = [file = path_]() -> util::Result<NotificationSettings> {
    std::lock_guard lock(file_mutex());
    auto loaded = load_locked(file);
    keep_unreadable(file, loaded);
    NotificationSettings settings = loaded.settings ? *loaded.settings : NotificationSettings{};
    if (auto saved = save_locked(file, settings); !saved) return util::fail(saved.error());
    return settings;
  };
  co_return co_await shell_->runtime().spawn_blocking(std::move(work));
}

}  // namespace corvane::notifications
