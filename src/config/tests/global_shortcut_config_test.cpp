/*
 * Covers the global shortcut settings: strict reading, merging of saves, startup registration and
 * behaviour when writes fail or collide. The pill's position and switch live in the same file as
 * the shortcut, and each setter changes its own key by reading, modifying and replacing the file.
 * A change over a malformed file starts from defaults and keeps the old text as a backup. Getters
 * take no lock, so a replacement must appear to them as a whole file.
 */
#include "config/global_shortcut_config.h"

#include <atomic>
#include <cmath>
#include <fstream>
#include <latch>
#include <thread>
#include <vector>

#include "config/pill_settings.h"
#include "settings_test_support.h"
#include "util/json.h"
#include "util/testing/answer_schema.h"

namespace corvane::config::global_shortcut {
namespace {

using testing::golden;

class GlobalShortcutTest : public testing::SettingsFolderTest {};

GlobalShortcutConfig full_record() {
  return {true, "Ctrl+Shift+R", {"bottom", "right"}, PillPosition{120.5, 40}, false};
}

TEST_F(GlobalShortcutTest, StrictReadWithOptionalKeys) {
  auto missing = command::get_global_shortcut_config();
  ASSERT_TRUE(missing);
  EXPECT_EQ(util::to_compact(*missing),
            R"({"enabled":false,"custom_shortcut":null,"floating_button_position":{"vertical":"top","horizontal":)"
            R"("center"},"pill_position_pt":null,"pill_enabled":null})");
  EXPECT_ANSWER_MATCHES_SCHEMA("get_global_shortcut_config", *missing);
  EXPECT_FALSE(*get_pill_enabled());

  struct Case {
    const char* file;
    const char* error;  // nullptr: reads; then `pill` is the effective pill switch
    bool pill;
  };
  // An unset pill_enabled follows enabled, so the first case gives true; a stored value wins, so
  // the second gives false. Null is accepted for the optional keys but not for enabled or the
  // button position, although both may be absent. A nested object must have all its keys.
  const Case cases[] = {
      {R"({"enabled":true})", nullptr, true},
      {R"({"enabled":true,"pill_enabled":false,"other":[1]})", nullptr, false},
      {R"({"pill_enabled":true,"custom_shortcut":null,"pill_position_pt":null})", nullptr, true},
      {R"({"pill_position_pt":{"x":10}})", "missing field `y`", false},
      {R"({"enabled":null})", "invalid type: null, expected a boolean", false},
      {R"({"floating_button_position":null})", "invalid type: null, expected struct FloatingButtonPosition", false},
      {R"({"floating_button_position":{"vertical":"top"}})", "missing field `horizontal`", false},
      {R"({"custom_shortcut":5})", "invalid type: integer `5`, expected a string", false},
      {R"({"enabled":true,"enabled":true})", "duplicate field `enabled`", false},
  };
  for (const auto& c : cases) {
    write_file(FILE_NAME, c.file);
    // The getter parses the whole record, so an error in an unrelated key makes it fail too.
    auto pill = get_pill_enabled();
    if (c.error == nullptr) {
      ASSERT_TRUE(pill) << c.file << ": " << pill.error();
      EXPECT_EQ(*pill, c.pill) << c.file;
    } else {
      ASSERT_FALSE(pill) << c.file;
      EXPECT_EQ(pill.error(), std::string("Failed to parse global shortcut config: ") + c.error);
    }
  }
}

TEST_F(GlobalShortcutTest, WrittenFormsAndAnswer) {
  // With no file yet, the setter writes a complete record of defaults with just the pill switch
  // changed.
  ASSERT_TRUE(set_pill_enabled(true));
  EXPECT_EQ(read_file(FILE_NAME), golden("global_shortcut_config_defaults_pill_on.json"));

  ASSERT_TRUE(write_config_at(file(FILE_NAME), full_record()));
  EXPECT_EQ(read_file(FILE_NAME), golden("global_shortcut_config_full.json"));
  EXPECT_EQ(util::to_compact(*command::get_global_shortcut_config()), golden("global_shortcut_config_full_answer.json"));
  EXPECT_ANSWER_MATCHES_SCHEMA("get_global_shortcut_config", *command::get_global_shortcut_config());
  EXPECT_EQ(*get_global_shortcut_config(), full_record());
}

TEST_F(GlobalShortcutTest, SaveMergeKeepsPillFieldsItLeavesUnset) {
  ASSERT_TRUE(set_pill_position(5.5, -2));
  ASSERT_TRUE(set_pill_enabled(false));
  GlobalShortcutConfig saved;
  saved.enabled = true;
  saved.custom_shortcut = "Ctrl+K";
  // The record leaves both pill fields unset, which means "keep what is stored", so the position
  // 5.5, -2 and the switch false survive.
  ASSERT_TRUE(command::save_global_shortcut_config(saved));
  auto stored = *get_global_shortcut_config();
  EXPECT_TRUE(stored.enabled);
  EXPECT_EQ(stored.custom_shortcut, "Ctrl+K");
  EXPECT_EQ(stored.pill_position_pt, (PillPosition{5.5, -2}));
  EXPECT_EQ(stored.pill_enabled, false);

  // A save without a shortcut and with another anchor clears the key combination.
  saved.custom_shortcut.reset();
  saved.pill_enabled = true;
  ASSERT_TRUE(command::save_global_shortcut_config(saved));
  stored = *get_global_shortcut_config();
  EXPECT_EQ(stored.custom_shortcut, std::nullopt);
  EXPECT_EQ(stored.pill_enabled, true);
}

TEST_F(GlobalShortcutTest, UpdateOverMalformedFileKeepsBackup) {
  const std::string broken = R"({"enabled":true,"custom_shortcut":"Ctrl+J","pill_position_pt":{"x":10}})";
  write_file(FILE_NAME, broken);
  ASSERT_TRUE(set_pill_position(1, 2));
  // The expected record is built from defaults: the broken text also held enabled and "Ctrl+J",
  // which are readable on their own but not carried over, because the position lacks y.
  GlobalShortcutConfig expected;
  expected.pill_position_pt = PillPosition{1, 2};
  EXPECT_EQ(*get_global_shortcut_config(), expected);
  EXPECT_EQ(read_file("global_shortcut_config.json.bak"), broken);
}

TEST_F(GlobalShortcutTest, NonFinitePillPositionIsRefused) {
  ASSERT_TRUE(set_pill_position(3, 4));
  // JSON has no form for NaN, so the value is refused and the stored 3, 4 stays.
  auto refused = set_pill_position(std::nan(""), 4);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Invalid pill position")) << refused.error();
  EXPECT_EQ(get_global_shortcut_config()->pill_position_pt, (PillPosition{3, 4}));
}

TEST_F(GlobalShortcutTest, FailedWriteLeavesPreviousFileWhole) {
  ASSERT_TRUE(set_pill_enabled(true));
  const std::string before = read_file(FILE_NAME);
  {
    // The limit of 16 is far below the length of the record's JSON, so the write can't complete.
    // The inner braces end the limit's scope before the checks that follow.
    testing::FileSizeLimit limit(16);
    auto failed = update_config(SaveChange{full_record()});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Failed to write global shortcut config: ")) << failed.error();
  }
  EXPECT_EQ(read_file(FILE_NAME), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(app_dir()), {}), 1);  // no temporary left
}

TEST_F(GlobalShortcutTest, ConcurrentChangesOfDifferentKeysAreAllKept) {
  // Each round starts three changes of different keys at the same moment, with the lock-free getter reading beside
  // them; every change must survive and the getter must always see a whole file.
  const GlobalShortcutConfig saved{true, "Ctrl+Alt+A", {"bottom", "left"}, std::nullopt, std::nullopt};
  std::atomic<int> failures{0};
  for (int round = 0; round < 15; ++round) {
    std::filesystem::remove(file(FILE_NAME));
    // Three writers and one reader; the count must match the threads started below, or they would
    // wait forever.
    std::latch start(4);
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      start.arrive_and_wait();
      failures += !set_pill_position(round, round * 2);
    });
    threads.emplace_back([&] {
      start.arrive_and_wait();
      failures += !set_pill_enabled(true);
    });
    threads.emplace_back([&] {
      start.arrive_and_wait();
      failures += !update_config(SaveChange{saved});
    });
    threads.emplace_back([&] {
      start.arrive_and_wait();
      // The reader may run before any write. That is no failure, since a missing file reads as
      // defaults.
      for (int i = 0; i < 5; ++i) failures += !get_global_shortcut_config();
    });
    for (auto& t : threads) t.join();
    // The expected record is the same for every order of the three writes. In round 3 the position
    // is 3, 6.
    GlobalShortcutConfig expected{true, "Ctrl+Alt+A", {"bottom", "left"}, PillPosition{double(round), round * 2.0},
                                  true};
    ASSERT_EQ(*get_global_shortcut_config(), expected) << "round " << round;
  }
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(GlobalShortcutTest, StartupRegistration) {
  testing::LogCapture logs;
  // A disabled shortcut and an unreadable file both give no shortcut, so the log text is what
  // tells them apart.
  EXPECT_EQ(startup_shortcut_to_register(), std::nullopt);
  EXPECT_EQ(logs.count_containing("Global shortcut is disabled in config, skipping auto-registration"), 1u);
  write_file(FILE_NAME, R"({"enabled":true})");
  // Enabled without a custom combination falls back to the built-in one.
  EXPECT_EQ(startup_shortcut_to_register(), "Option+M");
  write_file(FILE_NAME, R"({"enabled":true,"custom_shortcut":"Ctrl+M"})");
  EXPECT_EQ(startup_shortcut_to_register(), "Ctrl+M");
  write_file(FILE_NAME, R"({"enabled":1})");
  EXPECT_EQ(startup_shortcut_to_register(), std::nullopt);
  EXPECT_EQ(logs.count_containing("Failed to load global shortcut config: Failed to parse global shortcut config: "),
            1u);
}

TEST(GlobalShortcutDebugForm, ShowsOptionalsAsSomeOrNone) {
  // Whole coordinates keep a decimal in this form, so 40 appears as 40.0, and text is shown in
  // quotes.
  EXPECT_EQ(debug_form(full_record()),
            "GlobalShortcutConfig { enabled: true, custom_shortcut: Some(\"Ctrl+Shift+R\"), floating_button_position: "
            "FloatingButtonPosition { vertical: \"bottom\", horizontal: \"right\" }, pill_position_pt: "
            "Some(PillPosition { x: 120.5, y: 40.0 }), pill_enabled: Some(false) }");
}

}  // namespace
}  // namespace corvane::config::global_shortcut
