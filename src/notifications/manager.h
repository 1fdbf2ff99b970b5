// The one gate through which the application shows a notification. The manager keeps the in-memory copy of the
// notification settings and, for every notification, decides whether it may be shown: it must be initialised,
// consent and permission must be recorded, do-not-disturb (the user's switch; the desktop's state is not read)
// lets only Critical ones through, and the kind's switch must be on (`Test` has none). A notification that does
// not pass is dropped with a Debug line and the show still succeeds. Those that pass go to the system handler
// (system.h) and the toast bridge.
//
// One manager lives per process, in the shared-state slot `NotificationManagerState`, filled at start-up or by an
// initialising command (commands.h). Consent, permission and settings changes are written to the file
// (settings.h) first; the in-memory copy changes only after the write succeeded.
//
// Concurrency: any task may call it; every wait is asynchronous. No operation holds the settings lock while it
// waits for the file or a show. `initialize` holds the initialised flag's write lock for its whole run, so shows
// arriving meanwhile wait for its outcome. Log lines go to target corvane::notifications::manager, titles and
// bodies only as "<title:{n} chars>".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "notifications/settings.h"
#include "notifications/system.h"
#include "notifications/types.h"
#include "shell/runtime.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::notifications {

inline constexpr std::uint64_t MAX_REMINDER_MINUTES = 1440;
inline constexpr std::string_view REMINDER_TOO_LONG = "Meeting reminder cannot be more than 24 hours (1440 minutes)";

struct NotificationStats {
  bool consent_given = false;
  bool system_permission_granted = false;
  bool manual_dnd_active = false;
  bool system_dnd_active = false;
  bool recording_notifications_enabled = false;
  bool meeting_reminders_enabled = false;
};
util::OrderedJson to_json(const NotificationStats& stats);

class NotificationManager {
 public:
  // Creates the store (its error fails the creation) and starts from the file's record, saved back with every
  // current key (the defaults when that fails). Not initialised yet.
  static shell::Task<util::Result<std::shared_ptr<NotificationManager>>> create(shell::Shell& shell);

  // Records the permission in the file when it is not recorded yet. Idempotent; a failed write leaves the
  // manager uninitialised (the next show tries again).
  shell::Task<util::Status> initialize();
  shell::Task<bool> is_initialized() const;

  // The gate and the hand-over; a refused notification is a success.
  shell::Task<util::Status> show_notification(Notification notification);
  shell::Task<bool> should_show_notification(const Notification& notification) const;
  shell::Task<bool> is_dnd_active() const;

  // Granted (always true once written); the file first, then memory.
  shell::Task<util::Result<bool>> request_permission();
  shell::Task<util::Status> set_consent(bool consent);
  // The user's do-not-disturb switch: the file first, then memory.
  shell::Task<util::Status> set_manual_dnd(bool enabled);

  // The fixed notices; each is a success without a notice when its switch is off.
  shell::Task<util::Status> show_recording_started(std::optional<std::string> meeting_name);
  shell::Task<util::Status> show_recording_stopped();
  shell::Task<util::Status> show_system_error(std::string message);
  // Bypasses initialisation and the gate.
  shell::Task<util::Status> show_test_notification();

  shell::Task<NotificationSettings> get_settings() const;
  // Refuses a reminder over 1440 minutes (REMINDER_TOO_LONG); then the file, then memory.
  shell::Task<util::Status> update_settings(NotificationSettings settings);
  shell::Task<NotificationStats> stats() const;

  const SystemNotificationHandler& system() const { return system_; }
  const ConsentManager& store() const { return store_; }

 private:
  NotificationManager(shell::Shell& shell, ConsentManager store, NotificationSettings settings);
  bool passes(const NotificationSettings& settings, const Notification& notification) const;

  SystemNotificationHandler system_;
  ConsentManager store_;
  mutable shell::AsyncRwLock settings_lock_;
  NotificationSettings settings_;  // guarded by settings_lock_
  mutable shell::AsyncRwLock initialized_lock_;
  bool initialized_ = false;  // guarded by initialized_lock_
};

// The shared-state slot, registered empty before any window; nothing empties it once filled.
struct NotificationManagerState {
  shell::AsyncRwLock lock;
  std::shared_ptr<NotificationManager> manager;  // guarded by `lock`
};

}  // namespace corvane::notifications
