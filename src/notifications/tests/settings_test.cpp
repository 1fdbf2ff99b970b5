/*
 * Checks the store behind notifications.json: creating it, reading it in its accepted forms,
 * recovering from a file it cannot read, and writing single fields. The tests place text in the
 * private file, run store calls on the shell's runtime, and compare the result or the bytes left
 * on disk. A plain load only reports a bad file, while migration and single-field writes replace
 * it and keep the old text as a backup.
 */
#include "notifications/settings.h"

#include <gtest/gtest.h>

#include "notifications/tests/notifications_test_support.h"

namespace corvane::notifications {
namespace {

using testing::NotificationsTest;
using testing::run_task;
using util::testing::mode_of;
using util::testing::read_file;
using util::testing::write_file;

class SettingsStore : public NotificationsTest {
 protected:
  ConsentManager store() {
    auto made = ConsentManager::create(*shell_);
    EXPECT_TRUE(made) << made.error();
    return *made;
  }
  // Uses a new store for each call, so the result depends on the file and not on an earlier store
  // object.
  util::Result<NotificationSettings> migrate() {
    auto s = store();
    return run_task<util::Result<NotificationSettings>>(*shell_, [s] { return s.get_settings_with_migration(); });
  }
};

TEST_F(SettingsStore, FirstCreationWritesTheDefaultsPrivatelyInTheConfigFolder) {
  auto s = store();
  EXPECT_EQ(s.path(), tmp_.config_home() / "corvane" / "notifications.json");
  EXPECT_EQ(mode_of(s.path().parent_path()), 0700u);
  // A missing file is not an error for a plain load, which returns the defaults; the migration
  // below is what puts them on disk.
  auto loaded = run_task<util::Result<NotificationSettings>>(*shell_, [s] { return s.load_settings(); });
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, NotificationSettings{});
  EXPECT_EQ(logs_.count_containing("No notification settings file found, using defaults"), 1u);

  ASSERT_TRUE(migrate());
  // A byte comparison, so key order and indentation are pinned along with the values.
  EXPECT_EQ(read_file(file()), testing::golden("default_notifications.json"));
  EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(SettingsStore, AnUnreadableFileIsKeptAsBackupAndReplacedByTheDefaults) {
  // An older layout without `manual_dnd_mode` cannot be read.
  auto text = settings_file_text(NotificationSettings{});
  // The removed line is 28 characters long, counting its two leading spaces, the comma and the
  // newline, so what remains is valid JSON lacking one field.
  text.replace(text.find("  \"manual_dnd_mode\": false,\n"), 28, "");
  write_file(file(), text);
  auto s = store();
  auto loaded = run_task<util::Result<NotificationSettings>>(*shell_, [s] { return s.load_settings(); });
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "missing field `manual_dnd_mode`");

  auto migrated = migrate();
  ASSERT_TRUE(migrated) << migrated.error();
  EXPECT_EQ(*migrated, NotificationSettings{});
  EXPECT_EQ(read_file(file()), testing::golden("default_notifications.json"));
  // The backup holds the old text byte for byte. There is one backup name, so the corrupt text
  // further down takes this one's place.
  EXPECT_EQ(read_file(file().parent_path() / "notifications.json.bak"), text);

  // A corrupt file under a single-field write: the defaults plus that field.
  write_file(file(), "{ corrupt");
  ASSERT_TRUE(run_task<util::Status>(*shell_, [s] { return s.set_consent(true); }));
  NotificationSettings expected;
  expected.consent_given = true;
  EXPECT_EQ(file_settings(), expected);
  EXPECT_EQ(read_file(file().parent_path() / "notifications.json.bak"), "{ corrupt");
}

TEST_F(SettingsStore, ExtraKeysArePassedOverAndThePositionalFormIsRead) {
  auto extra = settings_file_text(NotificationSettings{});
  // Position 1 is just behind the opening brace, so the unknown key comes first in the object.
  extra.insert(1, "\n  \"legacy\": 3,");
  write_file(file(), extra);
  auto migrated = migrate();
  ASSERT_TRUE(migrated) << migrated.error();
  // Migration rewrites a readable file too, which is how the unknown key disappears.
  EXPECT_EQ(read_file(file()).find("legacy"), std::string::npos);

  // Values are matched by place: the first, the only outer false, is recording_notifications, and
  // the nested array holds the preferences, ending in an empty reminder list.
  auto positional = settings_from_text(
      R"([false,true,true,true,true,true,true,true,[true,true,false,false,false,false,false,[]]])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_FALSE(positional->recording_notifications);
  EXPECT_TRUE(positional->manual_dnd_mode);
  EXPECT_TRUE(positional->notification_preferences.show_recording_started);
  EXPECT_TRUE(positional->notification_preferences.meeting_reminder_minutes.empty());
  EXPECT_NE(settings_file_text(*positional).find("\"meeting_reminder_minutes\": []"), std::string::npos);
  EXPECT_FALSE(settings_from_text(R"({"recording_notifications": "yes"})"));
}

// Two read-modify-writes at once both land: each holds the store's lock across its read and its write.
TEST_F(SettingsStore, ConcurrentFieldWritesAreNotLost) {
  auto s = store();
  // Whether the two writes overlap depends on scheduling, hence 20 rounds, each from the defaults.
  // A lost update would leave one of the two flags false.
  for (int round = 0; round < 20; ++round) {
    write_settings(NotificationSettings{});
    std::promise<void> a_done, b_done;
    shell_->runtime().spawn_task([&, s]() -> shell::Task<void> {
      (void)co_await s.set_consent(true);
      a_done.set_value();
    });
    shell_->runtime().spawn_task([&, s]() -> shell::Task<void> {
      (void)co_await s.set_manual_dnd(true);
      b_done.set_value();
    });
    a_done.get_future().wait();
    b_done.get_future().wait();
    auto now = file_settings();
    ASSERT_TRUE(now.consent_given && now.manual_dnd_mode) << "round " << round;
  }
}

}  // namespace
}  // namespace corvane::notifications
