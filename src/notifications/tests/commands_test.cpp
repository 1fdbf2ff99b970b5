#include "notifications/commands.h"

#include <gtest/gtest.h>

#include "notifications/tests/notifications_test_support.h"
#include "util/testing/answer_schema.h"

namespace corvane::notifications {
namespace {

using testing::NotificationsTest;
using testing::toast_calls;
using util::OrderedJson;

using Commands = NotificationsTest;

TEST_F(Commands, EveryManagerCommandWaitsForTheManager) {
  // The arguments are well formed, so the refusal comes from the absent manager and not from
  // parsing.
  const std::pair<const char*, OrderedJson> calls[] = {
      {"show_notification", {{"notification", {{"title", "T"}, {"body", "B"}, {"notification_type", "Test"},
                                               {"priority", "Normal"}, {"timeout", "Default"}, {"sound", true}}}}},
      {"request_notification_permission", OrderedJson::object()},
      {"set_notification_settings", {{"settings", to_json(NotificationSettings{})}}},
      {"get_notification_settings", OrderedJson::object()},
      {"get_notification_stats", OrderedJson::object()},
      {"clear_notifications", OrderedJson::object()},
      {"set_notification_consent", {{"consent", true}}},
      {"set_manual_dnd", {{"enabled", true}}},
      {"get_system_dnd_status", OrderedJson::object()},
      {"is_dnd_active", OrderedJson::object()},
      {"show_test_notification", OrderedJson::object()},
  };
  for (const auto& [command, args] : calls) {
    auto answer = call(command, args);
    ASSERT_FALSE(answer) << command;
    EXPECT_EQ(answer.error(), "Notification manager not initialized") << command;
  }
  // The readiness query is the exception: without a manager it succeeds and answers false.
  auto ready = call("is_notification_system_ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, false);
  EXPECT_TRUE(toast_calls().shown.empty());
}

TEST_F(Commands, AfterManualInitialisationTheCommandsReadAndChangeTheSettings) {
  ASSERT_TRUE(call("initialize_notification_manager_manual"));
  const auto first = stored_manager();
  ASSERT_TRUE(first);
  ASSERT_TRUE(call("initialize_notification_manager_manual"));
  // Compares the pointers: a second initialisation must keep the existing manager, not replace it
  // with an equal one.
  EXPECT_EQ(stored_manager(), first);
  EXPECT_EQ(*call("is_notification_system_ready"), true);

  // The stats of a fresh manager: nothing granted yet, reminders on.
  auto stats = call("get_notification_stats");
  ASSERT_TRUE(stats);
  // The dump is compared as text, so the key order counts too. recording_notifications_enabled is
  // false although the recording_notifications setting defaults to true, so this figure does not
  // mirror that switch alone.
  EXPECT_EQ(stats->dump(),
            R"({"consent_given":false,"system_permission_granted":false,"manual_dnd_active":false,)"
            R"("system_dnd_active":false,"recording_notifications_enabled":false,"meeting_reminders_enabled":true})");
  EXPECT_ANSWER_MATCHES_SCHEMA("get_notification_stats", *stats);

  const auto before_file = util::testing::read_file(file());
  auto too_long = to_json(NotificationSettings{});
  // 1441 is one minute over the limit and 15 is well inside it, so a single bad entry must refuse
  // the whole update.
  too_long["notification_preferences"]["meeting_reminder_minutes"] = {15u, 1441u};
  auto refused = call("set_notification_settings", {{"settings", too_long}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().get<std::string>().starts_with(
      "Failed to update settings: Meeting reminder cannot be more than 24 hours"))
      << refused.error();
  // A refusal may leave no trace: the file keeps its exact bytes, and the next line checks that
  // the copy in memory still equals the defaults.
  EXPECT_EQ(util::testing::read_file(file()), before_file);
  EXPECT_EQ(*call("get_notification_settings"), to_json(NotificationSettings{}));

  ASSERT_TRUE(call("set_manual_dnd", {{"enabled", true}}));
  EXPECT_TRUE(file_settings().manual_dnd_mode);
  // Active through the user's switch alone, as the desktop's state stays false on the next line.
  EXPECT_EQ(*call("is_dnd_active"), true);
  EXPECT_EQ(*call("get_system_dnd_status"), false);
  EXPECT_EQ(*call("clear_notifications"), nullptr);
  const auto granted = call("request_notification_permission");
  EXPECT_EQ(*granted, true);
  EXPECT_ANSWER_MATCHES_SCHEMA("request_notification_permission", *granted);
  for (const char* command : {"is_dnd_active", "get_system_dnd_status"}) EXPECT_ANSWER_MATCHES_SCHEMA(command, *call(command));

  ASSERT_TRUE(call("set_notification_consent", {{"consent", true}}));
  EXPECT_TRUE(file_settings().consent_given);
  // Built from the defaults, so saving it also turns off the do-not-disturb set above. Together
  // with consent and permission set to true, this lets the Normal notification further down
  // through the gate.
  auto reminder = to_json(NotificationSettings{});
  reminder["consent_given"] = true;
  reminder["system_permission_granted"] = true;
  ASSERT_TRUE(call("set_notification_settings", {{"settings", reminder}}));
  EXPECT_EQ(*call("get_notification_settings"), reminder);
  EXPECT_ANSWER_MATCHES_SCHEMA("get_notification_settings", *call("get_notification_settings"));

  // A malformed notification is refused whole.
  auto bad = call("show_notification", {{"notification", {{"title", "T"}}}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().get<std::string>().find("missing field `body`"), std::string::npos) << bad.error();
  ASSERT_TRUE(call("show_notification",
                   {{"notification", {{"title", "T"}, {"body", "B"}, {"notification_type", "TranscriptionComplete"},
                                      {"priority", "Normal"}, {"timeout", {{"Seconds", 45u}}}, {"sound", true}}}}));
  // The count is the real check: a notification dropped by the gate also answers with success, so
  // the successful call alone would not prove that a toast was shown.
  ASSERT_EQ(toast_calls().shown.size(), 1u);
  EXPECT_EQ(toast_calls().shown[0].timeout_seconds, 45);
}

// Starts without a manager and without an initialising call, so the command has to create the
// manager, record consent and permission in the file and show the toast itself.
TEST_F(Commands, TheAutoConsentTestBuildsAManagerRecordsConsentAndShowsTheTestToast) {
  ASSERT_TRUE(call("test_notification_with_auto_consent"));
  ASSERT_TRUE(stored_manager());
  EXPECT_TRUE(file_settings().consent_given);
  EXPECT_TRUE(file_settings().system_permission_granted);
  ASSERT_EQ(toast_calls().shown.size(), 1u);
  EXPECT_EQ(toast_calls().shown[0].title, "Corvane");

  // From here the module refuses. The expected error is the command's own prefix followed by the
  // bridge's text, which shows that the refusal travels up through the handler and the manager
  // unchanged.
  testing::set_toast_module_answer(false);
  auto refused = call("show_test_notification");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to show test notification: Failed to show custom notification");
}

}  // namespace
}  // namespace corvane::notifications
