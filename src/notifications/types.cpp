/*
 * Builds notification records, either from JSON or from the fixed texts of the backend's own
 * notices. Reading JSON takes two stages: an object or an array is first turned into one table of
 * ten pointers, then the table is read slot by slot in field order, stopping at the first error.
 * The name tables serve both matching and error texts, and their order is tied to the enums and
 * the slot numbers. No state is kept between calls.
 */
#include "notifications/types.h"

#include <array>
#include <utility>

#include "util/json_fields.h"

namespace corvane::notifications {
namespace {

using util::OrderedJson;

// The order must follow the NotificationKind enumerators, because kind_name uses the enum value as
// an index: MeetingReminder is value 5 and sits at index 5. kind_by_name searches by text and does
// not depend on the order, so a misplaced row would show only in the names given out.
constexpr std::array<std::pair<NotificationKind, std::string_view>, 11> KINDS = {{
    {NotificationKind::RecordingStarted, "RecordingStarted"},
    {NotificationKind::RecordingStopped, "RecordingStopped"},
    {NotificationKind::RecordingPaused, "RecordingPaused"},
    {NotificationKind::RecordingResumed, "RecordingResumed"},
    {NotificationKind::TranscriptionComplete, "TranscriptionComplete"},
    {NotificationKind::MeetingReminder, "MeetingReminder"},
    {NotificationKind::MeetingDetected, "MeetingDetected"},
    {NotificationKind::MeetingEnded, "MeetingEnded"},
    {NotificationKind::AutoStartFailed, "AutoStartFailed"},
    {NotificationKind::SystemError, "SystemError"},
    {NotificationKind::Test, "Test"},
}};
// A name's index is cast straight to NotificationPriority, so the order must match the enum:
// "High" is found at index 2, which is NotificationPriority::High.
constexpr std::array<std::string_view, 4> PRIORITIES = {"Low", "Normal", "High", "Critical"};
// The position here is both the place of a value in the array form and the slot number that
// notification_from_json reads, so "timeout" is slot 5 in both. Moving or inserting a name means
// changing those slot numbers too.
constexpr std::array<std::string_view, 10> FIELDS = {"id",   "title", "body",  "notification_type",       "priority",
                                                     "timeout", "icon", "sound", "auto_fire_after_seconds",
                                                     "not_ready_reason"};
// The array form may leave off its last two values.
constexpr std::size_t REQUIRED_POSITIONS = 8;

// Says what must accompany a kind in JSON: nothing, a string, or an unsigned count of minutes.
enum class Payload { None, Text, Minutes };
Payload payload_of(NotificationKind kind) {
  switch (kind) {
    case NotificationKind::MeetingReminder:
      return Payload::Minutes;
    case NotificationKind::MeetingDetected:
    case NotificationKind::MeetingEnded:
    case NotificationKind::AutoStartFailed:
    case NotificationKind::SystemError:
      return Payload::Text;
    // A new kind that carries a payload needs its own case above; left to this default, it would
    // be accepted as a bare name and refused with its payload.
    default:
      return Payload::None;
  }
}

// Joins the names for an error text, each in backticks, with commas between them and "or" before
// the last. For Never, Seconds and Default the result is "`Never`, `Seconds` or `Default`".
template <std::size_t N>
std::string one_of(const std::array<std::string_view, N>& names) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += i + 1 == N ? " or " : ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

std::string unknown_variant(std::string_view name, std::string_view expected) {
  return "unknown variant `" + std::string(name) + "`, expected " + std::string(expected);
}

std::string kind_names() {
  std::array<std::string_view, KINDS.size()> names{};
  for (std::size_t i = 0; i < KINDS.size(); ++i) names[i] = KINDS[i].second;
  return one_of(names);
}

util::Result<NotificationKind> kind_by_name(std::string_view name) {
  for (const auto& [kind, known] : KINDS) {
    if (known == name) return kind;
  }
  return util::fail(unknown_variant(name, kind_names()));
}

// Accepts two spellings: a bare string for kinds without a payload, and an object with exactly one
// key, the kind's name, whose value is the payload. {"MeetingReminder": 5} gives that kind with
// minutes 5, while the string "MeetingReminder" is refused because the minutes would be missing.
util::Result<NotificationType> read_type(const OrderedJson& value) {
  if (value.is_string()) {
    auto kind = kind_by_name(value.get<std::string>());
    if (!kind) return util::fail(kind.error());
    if (payload_of(*kind) != Payload::None) {
      return util::fail(util::invalid_type(value, "a map holding the payload of `" + value.get<std::string>() + "`"));
    }
    return NotificationType::of(*kind);
  }
  // The size test also protects the begin() calls below, which need an element to refer to.
  if (!value.is_object() || value.size() != 1) {
    return util::fail(util::invalid_type(value, "string or map with a single key"));
  }
  const std::string& name = value.begin().key();
  const OrderedJson& payload = value.begin().value();
  auto kind = kind_by_name(name);
  if (!kind) return util::fail(kind.error());
  switch (payload_of(*kind)) {
    case Payload::None:
      // A kind without a payload may still be written as an object if its value is null, so
      // {"Test": null} reads the same as "Test".
      if (!payload.is_null()) return util::fail(util::invalid_type(payload, "unit variant"));
      return NotificationType::of(*kind);
    case Payload::Text: {
      auto text = util::read_string(payload);
      if (!text) return util::fail(text.error());
      return NotificationType::with_text(*kind, std::move(*text));
    }
    case Payload::Minutes: {
      auto minutes = util::read_u64(payload);
      if (!minutes) return util::fail(minutes.error());
      return NotificationType::meeting_reminder(*minutes);
    }
  }
  // Each Payload case above returns, so control does not get here for any value payload_of gives;
  // the line supplies a result for the path after the switch.
  return util::fail("unreachable");
}

util::Result<NotificationPriority> read_priority(const OrderedJson& value) {
  auto name = util::read_string(value);
  if (!name) return util::fail(name.error());
  for (std::size_t i = 0; i < PRIORITIES.size(); ++i) {
    if (PRIORITIES[i] == *name) return static_cast<NotificationPriority>(i);
  }
  return util::fail(unknown_variant(*name, one_of(PRIORITIES)));
}

// Never and Default are read from bare strings, and a number of seconds from an object with one
// key: {"Seconds": 5} gives after(5). The bare string "Seconds" gets its own error, since the name
// is known but the number is missing.
util::Result<NotificationTimeout> read_timeout(const OrderedJson& value) {
  constexpr std::array<std::string_view, 3> names = {"Never", "Seconds", "Default"};
  if (value.is_string()) {
    const auto name = value.get<std::string>();
    if (name == "Never") return NotificationTimeout::never();
    if (name == "Default") return NotificationTimeout::by_default();
    if (name == "Seconds") return util::fail(util::invalid_type(value, "a map holding the seconds of `Seconds`"));
    return util::fail(unknown_variant(name, one_of(names)));
  }
  if (!value.is_object() || value.size() != 1) {
    return util::fail(util::invalid_type(value, "string or map with a single key"));
  }
  const std::string& name = value.begin().key();
  const OrderedJson& payload = value.begin().value();
  if (name != "Seconds") {
    if (name == "Never" || name == "Default") return util::fail(util::invalid_type(payload, "unit variant"));
    return util::fail(unknown_variant(name, one_of(names)));
  }
  auto seconds = util::read_u64(payload);
  if (!seconds) return util::fail(seconds.error());
  return NotificationTimeout::after(*seconds);
}

// A missing slot and an explicit JSON null both mean no value. An empty string is different: it
// comes back as a present, empty text.
util::Result<std::optional<std::string>> read_optional_text(const OrderedJson* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  auto text = util::read_string(*value);
  if (!text) return util::fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

// The ten values in field order (null where absent), from either form.
util::Result<std::array<const OrderedJson*, FIELDS.size()>> fields_of(const OrderedJson& value) {
  std::array<const OrderedJson*, FIELDS.size()> out{};
  // The array form is matched by position alone. With eight values, slots 8 and 9 keep their
  // initial null pointers and later read as absent; seven or eleven values are refused.
  if (value.is_array()) {
    if (value.size() < REQUIRED_POSITIONS || value.size() > FIELDS.size()) {
      return util::fail("invalid length " + std::to_string(value.size()) + ", expected struct Notification with " +
                        std::to_string(FIELDS.size()) + " elements");
    }
    // The table stores pointers into `value` and copies nothing, so `value` must stay alive and
    // unchanged while the table is in use.
    for (std::size_t i = 0; i < value.size(); ++i) out[i] = &value[i];
    return out;
  }
  if (!value.is_object()) return util::fail(util::invalid_type(value, "struct Notification"));
  // Lookup goes from the known names to the object, so keys outside FIELDS are ignored without an
  // error, and a name not found leaves its slot null.
  for (std::size_t i = 0; i < FIELDS.size(); ++i) {
    auto found = value.find(std::string(FIELDS[i]));
    if (found != value.end()) out[i] = &*found;
  }
  return out;
}

// Only a missing slot gives the "missing field" error. A JSON null that is present goes on to the
// reader, unlike in read_optional_text, where it counts as absent.
template <class T>
util::Result<T> required(const OrderedJson* value, std::string_view key,
                         util::Result<T> (*read)(const OrderedJson&)) {
  if (value == nullptr) return util::fail(util::missing_field(key));
  return read(*value);
}

}  // namespace

// Indexes without a bounds check, so the value must be one of the declared enumerators.
std::string_view kind_name(NotificationKind kind) { return KINDS[static_cast<std::size_t>(kind)].second; }

Notification Notification::make(std::string title, std::string body, NotificationType kind) {
  Notification n;
  n.title = std::move(title);
  n.body = std::move(body);
  n.notification_type = std::move(kind);
  return n;
}

Notification Notification::recording_started(const std::optional<std::string>& meeting_name) {
  auto n = make(std::string(PRODUCT_TITLE),
                meeting_name ? "Recording started for meeting: " + *meeting_name
                             : std::string("Recording has started. Please inform others in the meeting that you are "
                                           "recording."),
                NotificationType::of(NotificationKind::RecordingStarted));
  n.priority = NotificationPriority::High;
  n.timeout = NotificationTimeout::after(5);
  return n;
}

namespace {
// Shared by the notices that wait for an answer. The texts show only the display name, but the
// payload keeps the whole application text: for "A|B" the title or body says "A" while the payload
// stays "A|B".
Notification offer(std::string title, std::string body, NotificationKind kind, const std::string& app_text) {
  auto n = Notification::make(std::move(title), std::move(body), NotificationType::with_text(kind, app_text));
  n.priority = NotificationPriority::High;
  n.timeout = NotificationTimeout::never();
  return n;
}
}  // namespace

Notification Notification::meeting_detected(const std::string& app_text) {
  return offer(std::string(display_name(app_text)) + " - Meeting Detected", "Start recording this meeting?",
               NotificationKind::MeetingDetected, app_text);
}

Notification Notification::meeting_ended(const std::string& app_text) {
  return offer(std::string(display_name(app_text)) + " - Meeting Ended", "Stop recording this meeting?",
               NotificationKind::MeetingEnded, app_text);
}

Notification Notification::auto_start_failed(const std::string& app_text) {
  return offer("Recording did not start",
               std::string(display_name(app_text)) + " was not recorded. Start it from within the app.",
               NotificationKind::AutoStartFailed, app_text);
}

Notification with_not_ready_reason(Notification notification, std::string_view reason) {
  notification.not_ready_reason = std::string(reason);
  return notification;
}

// Without a "|", find gives npos and substr takes the whole text; a text that starts with "|"
// gives an empty name. The result is a view into the argument, so it must not outlive that text.
std::string_view display_name(std::string_view app_text) { return app_text.substr(0, app_text.find('|')); }

util::Result<Notification> notification_from_text(std::string_view text) {
  auto parsed = util::parse_strict(text);
  if (!parsed) return util::fail(parsed.error());
  return notification_from_json(*parsed);
}

// Reads the slots in FIELDS order and returns the first error, so an input with both a bad title
// and a bad timeout reports the title. The record being filled is local, so a failure hands back
// no partly read notification.
util::Result<Notification> notification_from_json(const util::OrderedJson& value) {
  auto fields = fields_of(value);
  if (!fields) return util::fail(fields.error());
  const auto& f = *fields;
  Notification n;
  auto id = read_optional_text(f[0]);
  if (!id) return util::fail(id.error());
  n.id = std::move(*id);
  auto title = required<std::string>(f[1], FIELDS[1], util::read_string);
  if (!title) return util::fail(title.error());
  n.title = std::move(*title);
  auto body = required<std::string>(f[2], FIELDS[2], util::read_string);
  if (!body) return util::fail(body.error());
  n.body = std::move(*body);
  auto kind = required<NotificationType>(f[3], FIELDS[3], read_type);
  if (!kind) return util::fail(kind.error());
  n.notification_type = std::move(*kind);
  auto priority = required<NotificationPriority>(f[4], FIELDS[4], read_priority);
  if (!priority) return util::fail(priority.error());
  n.priority = *priority;
  auto timeout = required<NotificationTimeout>(f[5], FIELDS[5], read_timeout);
  if (!timeout) return util::fail(timeout.error());
  n.timeout = *timeout;
  auto icon = read_optional_text(f[6]);
  if (!icon) return util::fail(icon.error());
  n.icon = std::move(*icon);
  auto sound = required<bool>(f[7], FIELDS[7], util::read_bool);
  if (!sound) return util::fail(sound.error());
  n.sound = *sound;
  // The delay has no optional reader of its own, so null and absent are both tested here; a delay
  // of 0 is kept as a present value, distinct from none.
  if (f[8] != nullptr && !f[8]->is_null()) {
    auto delay = util::read_u64(*f[8]);
    if (!delay) return util::fail(delay.error());
    n.auto_fire_after_seconds = *delay;
  }
  auto reason = read_optional_text(f[9]);
  if (!reason) return util::fail(reason.error());
  n.not_ready_reason = std::move(*reason);
  return n;
}

}  // namespace corvane::notifications
