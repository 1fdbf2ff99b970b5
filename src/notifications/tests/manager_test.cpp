/*
 * Drives a NotificationManager on the headless shell and checks which notifications get past the
 * settings to the recording toast module, and in what form. Most tests write a settings file,
 * start a manager from it and send notifications through `show`; the outcome is then read from the
 * recorded toasts, the captured log and the settings file. Manager calls run as tasks on the
 * shell's runtime while the test thread waits for them, so a check placed after a call sees its
 * finished effect. The last test starts from a bare manager instead, because it looks at the state
 * before initialisation.
 */
#include "notifications/manager.h"

#include <gtest/gtest.h>

#include "notifications/tests/notifications_test_support.h"

namespace corvane::notifications {
namespace {

using testing::NotificationsTest;
using testing::run_task;
using testing::toast_calls;

class Gate : public NotificationsTest {
 protected:
  // A manager started from `settings` as the file holds them, initialised.
  std::shared_ptr<NotificationManager> manager_with(const NotificationSettings& settings) {
    // The file has to be in place before the manager is created, or it would start from the
    // defaults.
    write_settings(settings);
    auto m = create_manager();
    // EXPECT is used because the fatal ASSERT macros need a function returning void, and this one
    // returns the manager.
    EXPECT_TRUE(run_task<util::Status>(*shell_, [m] { return m->initialize(); }));
    return m;
  }
  // Success means only that nothing failed: a notification held back by the settings also returns
  // success. Tests therefore have to look at the recorded toasts to learn whether it appeared.
  util::Status show(const std::shared_ptr<NotificationManager>& m, Notification n) {
    return run_task<util::Status>(*shell_, [m, n] { return m->show_notification(n); });
  }
  // The baseline that gets past the consent and permission checks; the other fields keep their
  // defaults, and tests change just the switch they are about.
  static NotificationSettings consented() {
    NotificationSettings s;
    s.consent_given = true;
    s.system_permission_granted = true;
    return s;
  }
};

TEST_F(Gate, WithoutConsentEveryShowIsSkippedButTheTestNotificationAppears) {
  auto m = manager_with(NotificationSettings{});
  ASSERT_TRUE(show(m, Notification::meeting_detected("A")));
  // The title "A - Meeting Detected" has 20 characters, and the log carries that length instead of
  // the text.
  EXPECT_EQ(logs_.count_containing("Skipping notification due to settings: <title:20 chars>"), 1u);
  EXPECT_TRUE(toast_calls().shown.empty());

  ASSERT_TRUE(run_task<util::Status>(*shell_, [m] { return m->show_test_notification(); }));
  ASSERT_EQ(toast_calls().shown.size(), 1u);
  EXPECT_EQ(toast_calls().shown[0].message, "This is a test notification to verify the system is working correctly");
  EXPECT_EQ(toast_calls().shown[0].timeout_seconds, 5);
  // A `Test` kind sent through the gate still needs consent.
  ASSERT_TRUE(show(m, Notification::make("Corvane", "t", NotificationType::of(NotificationKind::Test))));
  // The count stays at 1, so the exemption belongs to show_test_notification() and not to the
  // `Test` kind.
  EXPECT_EQ(toast_calls().shown.size(), 1u);
}

TEST_F(Gate, ManualDoNotDisturbLetsOnlyCriticalThroughAndTestIgnoresTheSwitches) {
  auto settings = consented();
  settings.manual_dnd_mode = true;
  settings.notification_preferences.show_recording_paused = false;
  auto m = manager_with(settings);
  EXPECT_TRUE(run_task<bool>(*shell_, [m] { return m->is_dnd_active(); }));
  // This offer has High priority, which is still below Critical, so do-not-disturb holds it back
  // and the error sent next becomes the first recorded toast.
  ASSERT_TRUE(show(m, Notification::meeting_detected("A")));
  ASSERT_TRUE(run_task<util::Status>(*shell_, [m] { return m->show_system_error("disk full"); }));
  ASSERT_EQ(toast_calls().shown.size(), 1u);
  EXPECT_EQ(toast_calls().shown[0].title, "Corvane Error");
  EXPECT_EQ(toast_calls().shown[0].timeout_seconds, 0);

  ASSERT_TRUE(run_task<util::Status>(*shell_, [m] { return m->set_manual_dnd(false); }));
  // The switch is written through to the file, not just changed in the running manager.
  EXPECT_FALSE(file_settings().manual_dnd_mode);
  ASSERT_TRUE(show(m, Notification::make("Corvane", "t", NotificationType::of(NotificationKind::Test))));
  ASSERT_TRUE(show(m, Notification::make("Corvane", "p", NotificationType::of(NotificationKind::RecordingPaused))));
  // Do-not-disturb is off by now, yet RecordingPaused is still dropped by its own switch. The two
  // toasts are the earlier error and the `Test` one.
  ASSERT_EQ(toast_calls().shown.size(), 2u);
  EXPECT_EQ(toast_calls().shown[1].message, "t");
}

TEST_F(Gate, TheModuleReceivesTimeoutsExtrasAndTheOfferDeepLinks) {
  auto settings = consented();
  settings.notification_preferences.show_recording_started = true;
  auto m = manager_with(settings);
  auto with_timeout = [](NotificationTimeout t) {
    auto n = Notification::make("Corvane", "b", NotificationType::of(NotificationKind::TranscriptionComplete));
    n.timeout = t;
    return n;
  };
  // The module takes plain seconds: the default becomes 30, never becomes 0, and 45 is passed as
  // it is. The loop order fixes the indexes checked below.
  for (auto t : {NotificationTimeout::by_default(), NotificationTimeout::never(), NotificationTimeout::after(45)}) {
    ASSERT_TRUE(show(m, with_timeout(t)));
  }
  // The text before the bar makes the title, "A - Meeting Ended", while the module's app_name
  // keeps the whole "A|B".
  auto offer = Notification::meeting_ended("A|B");
  offer.auto_fire_after_seconds = 15;
  ASSERT_TRUE(show(m, offer));

  const auto shown = toast_calls().shown;
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0].timeout_seconds, 30);
  EXPECT_EQ(shown[1].timeout_seconds, 0);
  EXPECT_EQ(shown[2].timeout_seconds, 45);
  // Ordinary notifications carry no button or link. Their unset optional values reach the module
  // as empty strings and 0.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(shown[i].deep_link, "");
    EXPECT_EQ(shown[i].button_title, "");
    EXPECT_EQ(shown[i].app_name, "");
    EXPECT_EQ(shown[i].not_ready_reason, "");
    EXPECT_EQ(shown[i].auto_fire_after_seconds, 0);
  }
  EXPECT_EQ(shown[3].deep_link, "stop_recording");
  EXPECT_EQ(shown[3].button_title, "Stop Recording");
  EXPECT_EQ(shown[3].app_name, "A|B");
  EXPECT_EQ(shown[3].title, "A - Meeting Ended");
  EXPECT_EQ(shown[3].auto_fire_after_seconds, 15);
  // Titles reach the log only as their lengths.
  EXPECT_EQ(logs_.count_containing("A - Meeting Ended"), 0u);

  // A refusing module is the show's error, unchanged.
  testing::set_toast_module_answer(false);
  auto refused = show(m, with_timeout(NotificationTimeout::by_default()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to show custom notification");
}

TEST_F(Gate, ARejectedSettingsUpdateLeavesFileAndMemoryAsTheyWere) {
  auto m = manager_with(consented());
  const auto before = file_settings();
  auto update = before;
  // One entry over the limit is enough to refuse the whole update, although 15 by itself is valid.
  update.notification_preferences.meeting_reminder_minutes = {15, 1441};
  auto refused = run_task<util::Status>(*shell_, [m, update] { return m->update_settings(update); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), REMINDER_TOO_LONG);
  EXPECT_EQ(file_settings(), before);
  EXPECT_EQ(run_task<NotificationSettings>(*shell_, [m] { return m->get_settings(); }), before);

  // 1440 minutes, a full day, is the largest reminder accepted, so this pair of updates pins both
  // sides of the limit.
  update.notification_preferences.meeting_reminder_minutes = {15, 1440};
  ASSERT_TRUE(run_task<util::Status>(*shell_, [m, update] { return m->update_settings(update); }));
  EXPECT_EQ(file_settings(), update);
}

TEST_F(Gate, AFreshManagerRecordsThePermissionOnceAndReportsItsStats) {
  // The manager is left uninitialised here, so the stats still show the permission as not granted.
  auto m = create_manager();
  auto stats = run_task<NotificationStats>(*shell_, [m] { return m->stats(); });
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(to_json(stats).dump(),
            R"({"consent_given":false,"system_permission_granted":false,"manual_dnd_active":false,)"
            R"("system_dnd_active":false,"recording_notifications_enabled":false,"meeting_reminders_enabled":true})");
  // Two initialisations at once run the permission step once.
  std::promise<void> a, b;
  // The tasks hold the promises by reference, so the test must wait for both futures before `a`
  // and `b` go out of scope.
  shell_->runtime().spawn_task([&, m]() -> shell::Task<void> {
    (void)co_await m->initialize();
    a.set_value();
  });
  shell_->runtime().spawn_task([&, m]() -> shell::Task<void> {
    (void)co_await m->initialize();
    b.set_value();
  });
  a.get_future().wait();
  b.get_future().wait();
  // A second run of the permission step would log this line again, so a count of exactly 1 shows
  // that the two calls did not both perform it.
  EXPECT_EQ(logs_.count_containing("System notification permission granted"), 1u);
  EXPECT_EQ(logs_.count_containing("First launch detected, notification consent will be requested by UI"), 1u);
  EXPECT_TRUE(file_settings().system_permission_granted);
}

}  // namespace
}  // namespace corvane::notifications
