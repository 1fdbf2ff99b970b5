// The notification record: what every toast of the application starts as. Recording control, meeting detection,
// the gateway and the interface's show command build one; the manager (manager.h) decides whether it is shown and
// the toast bridge (toast_bridge.h) hands it to the toast module. The constructors carry the exact texts of the
// notices the backend raises itself.
//
// The JSON form is read only (the interface sends notifications; the backend never writes one): an object with the
// ten field names, or an array of the ten values in field order whose last two may be left off. Errors name the
// problem as the JSON readers of the settings files do ("missing field `sound`", "unknown variant `Loud`, ...").
// Values only; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/json.h"
#include "util/result.h"

namespace corvane::notifications {

enum class NotificationKind : std::uint8_t {
  RecordingStarted,
  RecordingStopped,
  RecordingPaused,
  RecordingResumed,
  TranscriptionComplete,
  MeetingReminder,  // payload: minutes
  MeetingDetected,  // payload: the application text ("A|B")
  MeetingEnded,     // payload: the application text
  AutoStartFailed,  // payload: the application text
  SystemError,      // payload: the error message
  Test,
};
std::string_view kind_name(NotificationKind kind);

// A kind with its payload: `minutes` for MeetingReminder, `text` for the four text-carrying kinds.
struct NotificationType {
  NotificationKind kind = NotificationKind::Test;
  std::string text;
  std::uint64_t minutes = 0;

  static NotificationType of(NotificationKind kind) { return {kind, {}, 0}; }
  static NotificationType with_text(NotificationKind kind, std::string text) { return {kind, std::move(text), 0}; }
  static NotificationType meeting_reminder(std::uint64_t minutes) {
    return {NotificationKind::MeetingReminder, {}, minutes};
  }
  bool operator==(const NotificationType&) const = default;
};

enum class NotificationPriority : std::uint8_t { Low, Normal, High, Critical };

// Never (stays until answered), Seconds(n) or Default (30 s at the toast module).
struct NotificationTimeout {
  enum class Kind : std::uint8_t { Never, Seconds, Default } kind = Kind::Default;
  std::uint64_t seconds = 0;

  static NotificationTimeout never() { return {Kind::Never, 0}; }
  static NotificationTimeout after(std::uint64_t seconds) { return {Kind::Seconds, seconds}; }
  static NotificationTimeout by_default() { return {Kind::Default, 0}; }
  bool operator==(const NotificationTimeout&) const = default;
};

inline constexpr std::string_view PRODUCT_TITLE = "Corvane";

struct Notification {
  std::optional<std::string> id;
  std::string title;
  std::string body;
  NotificationType notification_type;
  NotificationPriority priority = NotificationPriority::Normal;
  NotificationTimeout timeout;
  std::optional<std::string> icon;
  bool sound = true;
  std::optional<std::uint64_t> auto_fire_after_seconds;
  std::optional<std::string> not_ready_reason;

  bool operator==(const Notification&) const = default;

  // Normal priority, Default timeout.
  static Notification make(std::string title, std::string body, NotificationType kind);
  // "Corvane"; "Recording started for meeting: {name}" or the inform-others sentence without a name; High, 5 s.
  static Notification recording_started(const std::optional<std::string>& meeting_name);
  // "{display name} - Meeting Detected" / "Start recording this meeting?"; High, Never.
  static Notification meeting_detected(const std::string& app_text);
  // "{display name} - Meeting Ended" / "Stop recording this meeting?"; High, Never.
  static Notification meeting_ended(const std::string& app_text);
  // "Recording did not start" / "{display name} was not recorded. Start it from within the app."; High, Never.
  static Notification auto_start_failed(const std::string& app_text);
};

// Sets (replacing) the not-ready reason and gives the notification back.
Notification with_not_ready_reason(Notification notification, std::string_view reason);

// The application text up to its first "|" (the whole text without one).
std::string_view display_name(std::string_view app_text);

// Reads the JSON form from a document (a key given twice is refused) or from a parsed value.
util::Result<Notification> notification_from_text(std::string_view text);
util::Result<Notification> notification_from_json(const util::OrderedJson& value);

}  // namespace corvane::notifications
