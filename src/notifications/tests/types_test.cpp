/*
 * Checks the notification record by itself, with no shell or manager: first the texts and defaults
 * set by its constructors, then the JSON reader. Both parts run through tables of cases, followed
 * by single checks for what does not fit a table. The reader accepts an object with named fields
 * or an array of values by position, and refuses malformed input with a reason.
 */
#include "notifications/types.h"

#include <gtest/gtest.h>

namespace corvane::notifications {
namespace {

TEST(NotificationRecord, ConstructorsCarryTheirTextsAndTheWholeApplicationText) {
  // `payload` is the text expected in the notification type: the whole application or meeting
  // text, even where the title shows only a part of it.
  struct Case {
    Notification n;
    std::string title, body;
    NotificationKind kind;
    std::string payload;
  };
  // Titles use the text before the bar, so "A|B" gives "A - Meeting Detected". An empty part stays
  // empty: "|B" gives " - Meeting Detected" and does not fall back to "B". An empty meeting name
  // is also different from none, as it selects the text that names a meeting, with nothing after
  // the colon.
  const Case cases[] = {
      {Notification::meeting_detected("A|B"), "A - Meeting Detected", "Start recording this meeting?",
       NotificationKind::MeetingDetected, "A|B"},
      {Notification::meeting_ended("Zoom"), "Zoom - Meeting Ended", "Stop recording this meeting?",
       NotificationKind::MeetingEnded, "Zoom"},
      {Notification::meeting_detected("|B"), " - Meeting Detected", "Start recording this meeting?",
       NotificationKind::MeetingDetected, "|B"},
      {Notification::auto_start_failed("|B"), "Recording did not start",
       " was not recorded. Start it from within the app.", NotificationKind::AutoStartFailed, "|B"},
      {Notification::recording_started(std::string()), "Corvane", "Recording started for meeting: ",
       NotificationKind::RecordingStarted, ""},
      {Notification::recording_started(std::nullopt), "Corvane",
       "Recording has started. Please inform others in the meeting that you are recording.",
       NotificationKind::RecordingStarted, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.n.title, c.title);
    EXPECT_EQ(c.n.body, c.body);
    EXPECT_EQ(c.n.notification_type.kind, c.kind);
    EXPECT_EQ(c.n.notification_type.text, c.payload);
    // These three values are the same for all the constructors in the table.
    EXPECT_EQ(c.n.priority, NotificationPriority::High);
    EXPECT_TRUE(c.n.sound);
    EXPECT_FALSE(c.n.auto_fire_after_seconds);
  }
  EXPECT_EQ(Notification::recording_started("Q1").timeout, NotificationTimeout::after(5));
  EXPECT_EQ(Notification::meeting_ended("A").timeout, NotificationTimeout::never());
  // A second reason replaces the first; they are not joined.
  auto twice = with_not_ready_reason(with_not_ready_reason(Notification::meeting_detected("A"), "one"), "two");
  EXPECT_EQ(twice.not_ready_reason, "two");
}

TEST(NotificationRecord, JsonFormsAreReadAndMalformedOnesRefusedWithTheirReason) {
  // The fields shared by most rows, without braces, so that each row can add its own type and
  // sound. The last two rows spell everything out because they change the timeout or the priority.
  const std::string base = R"("title":"T","body":"B","priority":"High","timeout":"Default")";
  struct Case {
    std::string json;
    std::string error;  // empty: read
  };
  // The first row is valid and the others each break one thing. A kind or timeout that needs a
  // payload, such as MeetingDetected or Seconds, is refused as a bare string, with a different
  // reason from an unknown name.
  const Case cases[] = {
      {"{" + base + R"(,"notification_type":"Test","sound":true})", ""},
      {"{" + base + R"(,"notification_type":"Test"})", "missing field `sound`"},
      {"{" + base + R"(,"notification_type":"Test","sound":true,"sound":false})", "duplicate field `sound`"},
      {"{" + base + R"(,"notification_type":"Test","sound":"yes"})", "invalid type: string \"yes\""},
      {"{" + base + R"(,"notification_type":"MeetingDetected","sound":true})", "invalid type: string \"MeetingDetected\""},
      {"{" + base + R"(,"notification_type":"Loud","sound":true})", "unknown variant `Loud`"},
      {R"({"title":"T","body":"B","priority":"High","timeout":"Seconds","notification_type":"Test","sound":true})",
       "invalid type: string \"Seconds\""},
      {R"({"title":"T","body":"B","priority":"Urgent","timeout":"Never","notification_type":"Test","sound":true})",
       "unknown variant `Urgent`"},
  };
  for (const auto& c : cases) {
    auto read = notification_from_text(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.json << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.json;
      // The reason is searched for inside the message, so any further text around it does not
      // matter.
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
  }

  // A value with a payload is written as an object with one key, such as {"Seconds":45}. The
  // unknown key `extra` is passed over, and a null auto_fire_after_seconds reads as not set.
  auto full = notification_from_text(
      R"({"title":"A - Meeting Detected","body":"Start?","notification_type":{"MeetingDetected":"A|B"},)"
      R"("priority":"Critical","timeout":{"Seconds":45},"sound":false,"auto_fire_after_seconds":null,"extra":1,)"
      R"("not_ready_reason":"Finishing the last recording"})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->notification_type, NotificationType::with_text(NotificationKind::MeetingDetected, "A|B"));
  EXPECT_EQ(full->priority, NotificationPriority::Critical);
  EXPECT_EQ(full->timeout, NotificationTimeout::after(45));
  EXPECT_FALSE(full->auto_fire_after_seconds);
  EXPECT_EQ(full->not_ready_reason, "Finishing the last recording");

  // The positional form may leave off its last two values; a payload-less kind may be an object holding null.
  auto positional = notification_from_text(
      R"([null,"T","B",{"Test":null},"Low","Never",null,true])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->notification_type.kind, NotificationKind::Test);
  EXPECT_EQ(positional->timeout, NotificationTimeout::never());
  EXPECT_FALSE(positional->not_ready_reason);
  // The ninth value, 30, is auto_fire_after_seconds; only the tenth is left off here.
  auto reminder = notification_from_text(R"([null,"T","B",{"MeetingReminder":15},"Low","Never",null,true,30])");
  ASSERT_TRUE(reminder) << reminder.error();
  EXPECT_EQ(reminder->notification_type, NotificationType::meeting_reminder(15));
  EXPECT_EQ(reminder->auto_fire_after_seconds, 30u);
  // A kind without a payload accepts null in its object form but no other value.
  EXPECT_FALSE(notification_from_text(R"([null,"T","B",{"Test":1},"Low","Never",null,true])"));
  // Six values are too few: the array ends before `sound`, the eighth, which is required.
  EXPECT_FALSE(notification_from_text(R"([null,"T","B","Test","Low","Never"])"));
}

}  // namespace
}  // namespace corvane::notifications
