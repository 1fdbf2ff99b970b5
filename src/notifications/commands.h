// The notification commands of the interface (area 30) and the routines the rest of the backend uses to build a
// manager and to show the recording notices.
//
// Commands (task mode; "null" is an empty success; errors are plain message strings):
//   show_notification ("notification")        the manager's gate, then the toast
//   request_notification_permission          true
//   set_notification_settings ("settings")    "Failed to update settings: {error}" (reminder over 1440 minutes,
//                                             failed write): file and memory unchanged
//   get_notification_settings                 the record, snake_case keys
//   get_notification_stats                    the six booleans
//   test_notification_with_auto_consent       builds a manager when needed, records consent and permission, shows
//                                             the test toast
//   initialize_notification_manager_manual    builds and stores a manager when the slot is empty (kept otherwise)
//   is_notification_system_ready              false without a manager, else whether it is initialised
//   clear_notifications                       null; toasts stay on screen
//   set_notification_consent ("consent"), set_manual_dnd ("enabled")   the file first, then memory
//   get_system_dnd_status                     false (the desktop's state is not read)
//   is_dnd_active                             the user's switch
//   show_test_notification                    the test toast, past the gate
// Every command that needs the manager answers "Notification manager not initialized" while the slot is empty.
//
// The recording notices never fail merely because no manager exists: they build and store one, or, when that
// fails, show a desktop notification (desktop_notifier.h) if the file's switch allows it. Only a failure to find
// the settings folder or to show that desktop notification is returned.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "notifications/manager.h"
#include "shell/dispatcher.h"
#include "shell/runtime.h"
#include "shell/shell.h"
#include "util/result.h"

namespace corvane::notifications {

inline constexpr std::string_view NOT_INITIALIZED = "Notification manager not initialized";

std::vector<shell::CommandEntry> notification_commands();

// The shell's slot, registered here when nobody registered it yet.
std::shared_ptr<NotificationManagerState> manager_slot(shell::Shell& shell);

// A created and initialised manager; not stored.
shell::Task<util::Result<std::shared_ptr<NotificationManager>>> initialize_notification_manager(shell::Shell& shell);
// Stores a new manager when the slot is empty; "Failed to initialize notification manager: {error}".
shell::Task<util::Status> initialize_notification_manager_manual(shell::Shell& shell, NotificationManagerState& slot);

shell::Task<util::Status> show_recording_started_notification(shell::Shell& shell,
                                                              std::optional<std::string> meeting_name);
shell::Task<util::Status> show_recording_stopped_notification(shell::Shell& shell);

// The start-up task: builds the manager and fills the slot. Consent is recorded as given only when no readable
// file held a choice before the manager was created (its creation writes the defaults); the permission always.
shell::Task<void> start_notification_system(shell::Shell& shell);

}  // namespace corvane::notifications
