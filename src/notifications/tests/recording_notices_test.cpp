/*
 * Checks the notices for a started and a stopped recording, which go through the stored manager,
 * or through the desktop's notification service over D-Bus when no manager can be built. That
 * second path is forced by a file size limit that makes the settings write fail, while a private
 * session bus stands in for the desktop, with or without a service on it. Settings and bus must be
 * set up before the limit, because it applies to the whole process and is inherited by children
 * started under it.
 */
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <thread>

#include "notifications/commands.h"
#include "notifications/desktop_notifier.h"
#include "notifications/tests/notifications_test_support.h"
#include "util/process.h"
#include "util/testing/private_bus.h"

// The settings tests' write limit: writes past it fail with EFBIG instead of ending the process.
#include <sys/resource.h>

#include <csignal>

namespace corvane::notifications {
namespace {

using namespace std::chrono_literals;
using testing::NotificationsTest;
using testing::run_task;
using testing::toast_calls;

// Holds the limit for the lifetime of the object. It affects every thread of the process, so the
// object should live no longer than the calls that are meant to fail.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // The signal is ignored before the limit drops, since its default action would end the test at
    // the first write past the limit.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    // Only the soft limit is lowered. With the hard limit untouched, the destructor can raise it
    // again without privileges.
    lim.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    // Restored after the limit, in the reverse of the constructor's order, so the default action
    // is never in force while the low limit still holds.
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int);
};

// A private session bus with python3-dbusmock's notification daemon on it, logging its calls to a file.
class MockNotificationDaemon {
 public:
  // Leaves ready() false when a prerequisite is missing or the service does not answer in time,
  // and the tests then skip. Without `with_daemon` the bus runs but nobody owns the notification
  // name.
  MockNotificationDaemon(const std::filesystem::path& log, bool with_daemon) : log_(log) {
    if (!bus_daemon_.ready() || !std::filesystem::exists("/usr/bin/python3")) return;
    // Set before the child starts and before the first probe, because both find the bus through
    // this variable.
    env_.set("DBUS_SESSION_BUS_ADDRESS", bus_daemon_.address());
    if (!with_daemon) {
      ready_ = true;
      return;
    }
    auto mock = util::ChildGuard::spawn(
        {"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", "-l", log.string()},
        {.inherit_stderr = false});
    if (!mock) return;
    mock_ = std::move(*mock);
    // The child needs time to claim its name on the bus. Up to 200 probes with 50 ms pauses give
    // it about ten seconds, and the loop ends at the first answer.
    for (int i = 0; i < 200 && !ready_; ++i) {
      ready_ = answers();
      if (!ready_) std::this_thread::sleep_for(50ms);
    }
  }
  // The body runs before the members are destroyed, so the mock ends while its bus is still up.
  ~MockNotificationDaemon() {
    mock_.kill();
  }
  bool ready() const { return ready_; }

  std::string calls() const { return util::testing::read_file(log_); }

 private:
  // Probes with a harmless method call on a fresh connection; if no service owns the name, the bus
  // replies with an error and the result is negative.
  static bool answers() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                               "org.freedesktop.Notifications", "GetCapabilities", &error, nullptr, "");
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return r >= 0;
  }

  std::filesystem::path log_;
  util::testing::PrivateBus bus_daemon_;
  util::ChildGuard mock_;
  bool ready_ = false;
  // Declared last and so destroyed first, before the bus whose address it holds.
  util::testing::ScopedEnv env_;
};

// The notices are called with the shell alone, so they have to find the manager in the shell's
// slot, or build one, by themselves.
class RecordingNotices : public NotificationsTest {
 protected:
  util::Status started(std::optional<std::string> name) {
    return run_task<util::Status>(*shell_, [this, name] { return show_recording_started_notification(*shell_, name); });
  }
  util::Status stopped() {
    return run_task<util::Status>(*shell_, [this] { return show_recording_stopped_notification(*shell_); });
  }
  // Consent and permission are given, which leaves the two switches to decide.
  static NotificationSettings allowing(bool started, bool stopped) {
    NotificationSettings s;
    s.consent_given = true;
    s.system_permission_granted = true;
    s.notification_preferences.show_recording_started = started;
    s.notification_preferences.show_recording_stopped = stopped;
    return s;
  }
};

TEST_F(RecordingNotices, TheStartedNoticeBuildsAndStoresAManagerWhenThereIsNone) {
  write_settings(allowing(true, false));
  ASSERT_TRUE(started("Q1"));
  ASSERT_TRUE(stored_manager());
  ASSERT_EQ(toast_calls().shown.size(), 1u);
  EXPECT_EQ(toast_calls().shown[0].message, "Recording started for meeting: Q1");
  EXPECT_EQ(logs_.count_containing("for meeting: Some(<title:2 chars>)"), 1u);
  EXPECT_EQ(logs_.count_containing("Notification manager not initialized, initializing now..."), 1u);

  // The stopped notice follows its own switch.
  ASSERT_TRUE(stopped());
  EXPECT_EQ(toast_calls().shown.size(), 1u);
  // The change goes through the stored manager, so the next stopped notice sees it without a new
  // manager being built.
  ASSERT_TRUE(run_task<util::Status>(*shell_, [m = stored_manager()] {
    auto s = allowing(true, true);
    return m->update_settings(s);
  }));
  ASSERT_TRUE(stopped());
  ASSERT_EQ(toast_calls().shown.size(), 2u);
  EXPECT_EQ(toast_calls().shown[1].message, "Recording has been stopped and saved");
  EXPECT_EQ(toast_calls().shown[1].timeout_seconds, 3);
}

TEST_F(RecordingNotices, WithTheSwitchesOffNothingIsShownAndTheNoticesSucceed) {
  // No settings file is written, so the defaults apply. A disabled notice counts as success, not
  // as an error.
  ASSERT_TRUE(started(std::nullopt));
  ASSERT_TRUE(stopped());
  EXPECT_TRUE(toast_calls().shown.empty());
  EXPECT_EQ(logs_.count_containing("Recording started notification is disabled, skipping"), 1u);
}

// No manager can be built when writes are refused: the desktop's notification service stands in.
TEST_F(RecordingNotices, WhenNoManagerCanBeBuiltTheDesktopNotificationStandsIn) {
  auto settings = allowing(true, true);
  settings.system_permission_granted = false;  // the manager's initialisation must write, and cannot
  write_settings(settings);
  MockNotificationDaemon daemon(tmp_ / "notify.log", true);
  if (!daemon.ready()) GTEST_SKIP() << "no dbus-daemon or python3-dbusmock";
  {
    // With a limit of 0 even the first byte is refused. The mock was started earlier and keeps its
    // old limit, so it can still write its log.
    FileSizeLimit no_writes(0);
    ASSERT_TRUE(started("Q1"));
    // The stopped notice has no manager either and goes the same way.
    ASSERT_TRUE(stopped());
  }
  EXPECT_FALSE(stored_manager());
  EXPECT_TRUE(toast_calls().shown.empty());
  std::string calls;
  // The mock logs from its own process, so the text may arrive late; the wait is up to 100 times
  // 20 ms. The stopped notice is sent second, so finding it means the started one is there too.
  for (int i = 0; i < 100; ++i) {
    calls = daemon.calls();
    if (calls.find("Recording has stopped") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(calls.find("Notify \"Corvane Zyle\" 0 \"com.corvane.zyle\" \"Corvane\" \"Recording started for meeting: Q1\""),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("\"Corvane\" \"Recording has stopped\""), std::string::npos) << calls;
  // "Corvane" has 7 characters and "Recording started for meeting: Q1" has 33.
  EXPECT_EQ(logs_.count_containing("<title:7 chars> - <title:33 chars>"), 1u);
  EXPECT_EQ(logs_.count_containing("Successfully showed fallback notification"), 2u);
}

TEST_F(RecordingNotices, WithoutANotificationServiceTheFallbackFailureIsReturned) {
  auto settings = allowing(true, false);
  settings.system_permission_granted = false;
  write_settings(settings);
  MockNotificationDaemon bus(tmp_ / "notify.log", false);
  if (!bus.ready()) GTEST_SKIP() << "no dbus-daemon";
  // Declared after the bus, so the limit is lifted before the bus is shut down.
  FileSizeLimit no_writes(0);
  auto shown = started("Q1");
  ASSERT_FALSE(shown);
  // The bus error names the service that could not be reached, and the notice hands that text back
  // to its caller.
  EXPECT_NE(shown.error().find("org.freedesktop.Notifications"), std::string::npos) << shown.error();
  EXPECT_EQ(logs_.count_containing("Failed to show fallback notification: "), 1u);
}

}  // namespace
}  // namespace corvane::notifications
