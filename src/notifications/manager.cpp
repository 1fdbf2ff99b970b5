/*
 * Decides whether a notification may appear and passes the allowed ones to system_, while keeping
 * the settings in step between the file and memory. The recording and error notices check their
 * own switch, then go through show_notification, which initializes on first use and applies the
 * full gate. Setters write through store_ first and change settings_ only after that succeeded, so
 * a failed write leaves memory as it was. settings_lock_ covers the copy in memory, and
 * initialized_lock_ covers the one-time setup.
 */
#include "notifications/manager.h"

#include <algorithm>

#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::notifications {
namespace {
constexpr std::string_view kLogTarget = "corvane::notifications::manager";
}

util::OrderedJson to_json(const NotificationStats& s) {
  util::OrderedJson out = util::OrderedJson::object();
  out["consent_given"] = s.consent_given;
  out["system_permission_granted"] = s.system_permission_granted;
  out["manual_dnd_active"] = s.manual_dnd_active;
  out["system_dnd_active"] = s.system_dnd_active;
  out["recording_notifications_enabled"] = s.recording_notifications_enabled;
  out["meeting_reminders_enabled"] = s.meeting_reminders_enabled;
  return out;
}

NotificationManager::NotificationManager(shell::Shell& shell, ConsentManager store, NotificationSettings settings)
    : system_(shell), store_(std::move(store)), settings_(std::move(settings)) {}

// A store that cannot be created ends the build with its error, whereas settings that cannot be
// prepared only cause a warning and leave the default-constructed record in use. The manager
// returned is not initialized yet.
shell::Task<util::Result<std::shared_ptr<NotificationManager>>> NotificationManager::create(shell::Shell& shell) {
  auto store = ConsentManager::create(shell);
  if (!store) co_return util::fail(store.error());
  auto migrated = co_await store->get_settings_with_migration();
  NotificationSettings settings;
  if (migrated) {
    settings = std::move(*migrated);
  } else {
    CZ_WARN("Failed to prepare notification settings, using defaults: {}", migrated.error());
  }
  std::shared_ptr<NotificationManager> manager(new NotificationManager(shell, std::move(*store), std::move(settings)));
  CZ_DEBUG("NotificationManager created successfully");
  co_return manager;
}

shell::Task<util::Status> NotificationManager::initialize() {
  // The write lock is held until the function returns, across its awaits. Of two callers arriving
  // together, the second waits here, then finds the flag set and leaves without asking for
  // permission twice. Calling is_initialized from inside would wait on this same lock.
  auto guard = co_await initialized_lock_.write();
  if (initialized_) co_return util::ok();
  CZ_INFO("Initializing notification system...");
  // Missing consent is only logged; setup goes on, and the gate in passes holds notifications back
  // until consent is given.
  if (!co_await store_.has_consent()) {
    CZ_INFO("First launch detected, notification consent will be requested by UI");
  }
  auto loaded = co_await store_.load_settings();
  // An unreadable file counts like a missing permission, so the system is asked again and the
  // answer recorded.
  if (!loaded || !loaded->system_permission_granted) {
    const bool granted = system_.request_permission();
    // Returning here leaves initialized_ false, so the next show_notification tries the whole
    // setup again. A refused permission, by contrast, still completes it.
    if (auto recorded = co_await store_.set_system_permission(granted); !recorded) co_return recorded;
    if (granted) {
      CZ_INFO("System notification permission granted");
    } else {
      CZ_WARN("System notification permission was not granted");
    }
  }
  initialized_ = true;
  CZ_DEBUG("Notification system initialized successfully");
  co_return util::ok();
}

shell::Task<bool> NotificationManager::is_initialized() const {
  auto guard = co_await initialized_lock_.read();
  co_return initialized_;
}

// The full gate, in order: consent and permission, do-not-disturb, then the switch for the kind.
// It takes no lock itself, so a caller passing settings_ must hold settings_lock_.
bool NotificationManager::passes(const NotificationSettings& s, const Notification& n) const {
  if (!s.consent_given || !s.system_permission_granted) return false;
  // The user's own switch counts regardless of respect_do_not_disturb, which only decides whether
  // the desktop's state is considered.
  const bool dnd = s.manual_dnd_mode || (s.respect_do_not_disturb && system_.is_system_dnd_active());
  // Critical priority gets past do-not-disturb but not past the other checks. With manual_dnd_mode
  // on, a recording-started notice of ordinary priority stops here, while a Critical system error
  // goes on to show_system_errors.
  if (dnd && n.priority != NotificationPriority::Critical) return false;
  const auto& p = s.notification_preferences;
  switch (n.notification_type.kind) {
    case NotificationKind::RecordingStarted:
      return p.show_recording_started;
    case NotificationKind::RecordingStopped:
      return p.show_recording_stopped;
    case NotificationKind::RecordingPaused:
      return p.show_recording_paused;
    case NotificationKind::RecordingResumed:
      return p.show_recording_resumed;
    case NotificationKind::TranscriptionComplete:
      return p.show_transcription_complete;
    // These four kinds share one switch, so turning reminders off also silences detected and ended
    // meetings and failed automatic starts.
    case NotificationKind::MeetingReminder:
    case NotificationKind::MeetingDetected:
    case NotificationKind::MeetingEnded:
    case NotificationKind::AutoStartFailed:
      return p.show_meeting_reminders;
    case NotificationKind::SystemError:
      return p.show_system_errors;
    // A test has no switch of its own, but on this path it has already needed consent, permission
    // and the do-not-disturb check.
    case NotificationKind::Test:
      return true;
  }
  // Reached only by a kind that no case names; such a notification is held back.
  return false;
}

shell::Task<bool> NotificationManager::should_show_notification(const Notification& notification) const {
  auto guard = co_await settings_lock_.read();
  co_return passes(settings_, notification);
}

// Uses the same rule as the gate and returns early when the manual switch is on. True does not
// mean silence, since Critical notifications still pass.
shell::Task<bool> NotificationManager::is_dnd_active() const {
  auto guard = co_await settings_lock_.read();
  if (settings_.manual_dnd_mode) co_return true;
  co_return settings_.respect_do_not_disturb && system_.is_system_dnd_active();
}

// A notification held back by the gate returns ok, just like one that was shown, so callers cannot
// tell the two apart. Errors come only from setup or from system_.
shell::Task<util::Status> NotificationManager::show_notification(Notification notification) {
  // is_initialized has released its read lock by the time initialize asks for the write lock. If
  // another caller finishes setup in between, initialize simply returns ok.
  if (!co_await is_initialized()) {
    if (auto ready = co_await initialize(); !ready) co_return ready;
  }
  if (!co_await should_show_notification(notification)) {
    CZ_DEBUG("Skipping notification due to settings: {}", util::title_token(notification.title));
    co_return util::ok();
  }
  CZ_INFO("Showing notification: {} - {}", util::title_token(notification.title), util::title_token(notification.body));
  co_return co_await system_.show_notification(notification);
}

// A refusal is a successful result holding false; an error means that the answer could not be
// recorded, and then settings_ keeps its old value.
shell::Task<util::Result<bool>> NotificationManager::request_permission() {
  const bool granted = system_.request_permission();
  if (auto recorded = co_await store_.set_system_permission(granted); !recorded) co_return util::fail(recorded.error());
  // The lock is taken only after the file write, so readers of the settings do not wait on the
  // disk.
  auto guard = co_await settings_lock_.write();
  settings_.system_permission_granted = granted;
  co_return granted;
}

shell::Task<util::Status> NotificationManager::set_consent(bool consent) {
  if (auto recorded = co_await store_.set_consent(consent); !recorded) co_return recorded;
  auto guard = co_await settings_lock_.write();
  settings_.consent_given = consent;
  CZ_DEBUG("User consent set to: {}", consent);
  co_return util::ok();
}

shell::Task<util::Status> NotificationManager::set_manual_dnd(bool enabled) {
  if (auto recorded = co_await store_.set_manual_dnd(enabled); !recorded) co_return recorded;
  auto guard = co_await settings_lock_.write();
  settings_.manual_dnd_mode = enabled;
  CZ_DEBUG("Manual DND mode set to: {}", enabled);
  co_return util::ok();
}

shell::Task<util::Status> NotificationManager::show_recording_started(std::optional<std::string> meeting_name) {
  bool enabled = false;
  {
    auto guard = co_await settings_lock_.read();
    enabled = settings_.notification_preferences.show_recording_started;
  }
  CZ_DEBUG("Checking notification settings - show_recording_started: {}", enabled);
  if (!enabled) {
    CZ_DEBUG("Recording started notification is disabled, skipping");
    co_return util::ok();
  }
  CZ_DEBUG("Recording started notification is enabled, showing notification");
  auto pending = show_notification(Notification::recording_started(meeting_name));
  co_return co_await std::move(pending);
}

shell::Task<util::Status> NotificationManager::show_recording_stopped() {
  bool enabled = false;
  {
    auto guard = co_await settings_lock_.read();
    enabled = settings_.notification_preferences.show_recording_stopped;
  }
  if (!enabled) co_return util::ok();
  auto notice = Notification::make(std::string(PRODUCT_TITLE), "Recording has been stopped and saved",
                                   NotificationType::of(NotificationKind::RecordingStopped));
  notice.timeout = NotificationTimeout::after(3);
  auto pending = show_notification(std::move(notice));
  co_return co_await std::move(pending);
}

// Shown even during do-not-disturb and kept without a timeout, but still subject to
// show_system_errors, consent and permission.
shell::Task<util::Status> NotificationManager::show_system_error(std::string message) {
  bool enabled = false;
  {
    auto guard = co_await settings_lock_.read();
    enabled = settings_.notification_preferences.show_system_errors;
  }
  if (!enabled) co_return util::ok();
  // The message is used twice, as the visible body and as the text carried by the notification
  // type.
  auto notice = Notification::make("Corvane Error", message,
                                   NotificationType::with_text(NotificationKind::SystemError, message));
  notice.priority = NotificationPriority::Critical;
  notice.timeout = NotificationTimeout::never();
  auto pending = show_notification(std::move(notice));
  co_return co_await std::move(pending);
}

shell::Task<util::Status> NotificationManager::show_test_notification() {
  auto notice = Notification::make(std::string(PRODUCT_TITLE),
                                   "This is a test notification to verify the system is working correctly",
                                   NotificationType::of(NotificationKind::Test));
  notice.timeout = NotificationTimeout::after(5);
  // Goes straight to system_, so it neither triggers initialization nor reads any settings.
  co_return co_await system_.show_notification(notice);
}

shell::Task<NotificationSettings> NotificationManager::get_settings() const {
  auto guard = co_await settings_lock_.read();
  co_return settings_;
}

// Replaces the whole record, consent and permission included, so a caller changing one field
// should start from get_settings.
shell::Task<util::Status> NotificationManager::update_settings(NotificationSettings settings) {
  const auto& p = settings.notification_preferences;
  CZ_DEBUG("Notification settings updated: started={}, stopped={}", p.show_recording_started,
           p.show_recording_stopped);
  // Checked before anything is written, so one bad entry rejects the entire update. With the limit
  // of 1440, a list of 15 and 1440 passes and 15 and 1441 fails; an empty list passes.
  if (std::any_of(p.meeting_reminder_minutes.begin(), p.meeting_reminder_minutes.end(),
                  [](std::uint64_t m) { return m > MAX_REMINDER_MINUTES; })) {
    co_return util::fail(std::string(REMINDER_TOO_LONG));
  }
  auto saving = store_.save_settings(settings);
  if (auto saved = co_await std::move(saving); !saved) co_return saved;
  auto guard = co_await settings_lock_.write();
  // Moving is possible only now that the save has finished; p refers into settings and must not be
  // used after this.
  settings_ = std::move(settings);
  co_return util::ok();
}

shell::Task<NotificationStats> NotificationManager::stats() const {
  auto guard = co_await settings_lock_.read();
  const auto& s = settings_;
  // The values are matched by position, so their order must follow the fields of
  // NotificationStats. The fourth is the desktop's state as reported, without
  // respect_do_not_disturb applied, and so can differ from what is_dnd_active answers.
  co_return NotificationStats{s.consent_given,
                              s.system_permission_granted,
                              s.manual_dnd_mode,
                              system_.is_system_dnd_active(),
                              s.notification_preferences.show_recording_started,
                              s.notification_preferences.show_meeting_reminders};
}

}  // namespace corvane::notifications
