/*
 * Drives the onboarding commands by name on a headless shell and checks each outcome twice: in the
 * command's answer and in the JSON file under the shell's data directory. The record sits under
 * the file's `status` key, and the tests take it through three conditions: absent, valid and
 * unreadable. Every test makes its own DesktopShell, whose temporary directory starts without a
 * stored file, so no test depends on another's record.
 */
#include "desktop/onboarding.h"
#include "desktop/tests/desktop_test_support.h"
#include "util/json.h"
#include "util/testing/answer_schema.h"
#include "util/testing/log_capture.h"
#include "util/time_format.h"

namespace corvane::desktop::onboarding {
namespace {
using util::OrderedJson;

// Reads the disk again on each call, past the commands. That shows what they hide, such as a
// missing `status` key or an entry that the get command answers with a default.
OrderedJson stored_file(testing::DesktopShell& desktop) {
  return OrderedJson::parse(util::testing::read_file(desktop.tmp / "data" / "onboarding-status.json"));
}

// Differs on purpose from what a save writes: it has an unknown key, lacks `llm_choice`, and
// carries a 2020 time that would show up if the caller's stamp were kept.
OrderedJson sample_record() {
  return OrderedJson::parse(R"({
    "version": "1.0", "completed": false, "current_step": 3, "extra": 1,
    "completed_steps": {"welcome": true, "permissions": true, "llm_choice": false, "ollama_setup": false,
                        "model_download": false, "completion": false, "zyle_features": false, "all_set": false},
    "step_data": {"ollama_installed": true, "permissions": {"microphone": "granted"}},
    "last_updated": "2020-01-01T00:00:00+00:00"})");
}

TEST(Onboarding, FirstLaunchHasNoRecordAndResetReturnsThere) {
  testing::DesktopShell desktop;
  util::testing::LogCapture logs;
  EXPECT_EQ(desktop.shell->invoke("get_onboarding_status"), OrderedJson(nullptr));
  EXPECT_ANSWER_MATCHES_SCHEMA("get_onboarding_status", OrderedJson(nullptr));
  EXPECT_EQ(logs.count_containing("No stored onboarding status found, using defaults"), 1u);

  ASSERT_TRUE(desktop.shell->invoke("complete_onboarding"));
  auto stored = stored_file(desktop)["status"];
  EXPECT_EQ(stored["version"], "1.0");
  EXPECT_EQ(stored["completed"], true);
  EXPECT_EQ(stored["current_step"], 8);
  // Completing marks the last step alone; the steps that were never reported stay false even
  // though `completed` is true.
  for (auto step : STEPS) EXPECT_EQ(stored["completed_steps"][std::string(step)], step == "all_set") << step;
  // No record existed before the command, so this value can only come from the defaults it fills
  // in.
  EXPECT_EQ(stored["step_data"]["permissions"]["systemAudio"], "not_determined");

  EXPECT_EQ(desktop.shell->invoke("reset_onboarding_status_cmd"), OrderedJson(nullptr));
  EXPECT_EQ(desktop.shell->invoke("get_onboarding_status"), OrderedJson(nullptr));
  // The reset takes the entry out but leaves a file that still parses.
  EXPECT_FALSE(stored_file(desktop).contains("status"));
}

TEST(Onboarding, SaveStampsTheTimeWritesNullChoiceAndDropsUnknownKeys) {
  testing::DesktopShell desktop;
  const auto before = util::now_utc();
  ASSERT_EQ(desktop.shell->invoke("save_onboarding_status_cmd", {{"status", sample_record()}}), OrderedJson(nullptr));
  const auto after = util::now_utc();
  auto stored = stored_file(desktop)["status"];
  // Comparing the dumped text also fixes the key order and shows the absent choice written as an
  // explicit null.
  EXPECT_EQ(stored["step_data"].dump(),
            R"({"llm_choice":null,"ollama_installed":true,"permissions":{"microphone":"granted"}})");
  EXPECT_FALSE(stored.contains("extra"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : stored.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "completed", "current_step", "completed_steps", "step_data",
                                            "last_updated"}));
  auto stamped = util::parse_rfc3339(stored["last_updated"].get<std::string>());
  ASSERT_TRUE(stamped);
  // The millisecond on either side allows for a stored time text that is coarser than the clock
  // read around the call.
  EXPECT_GE(*stamped + std::chrono::milliseconds(1), before);
  EXPECT_LE(*stamped, after + std::chrono::milliseconds(1));
  const auto saved = desktop.shell->invoke("get_onboarding_status");
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["current_step"], 3);
  EXPECT_ANSWER_MATCHES_SCHEMA("get_onboarding_status", *saved);

  // A record without a required key, or with a step out of range, is refused before anything is written.
  for (auto broken : {[] { auto r = sample_record(); r["step_data"].erase("ollama_installed"); return r; }(),
                      [] { auto r = sample_record(); r["current_step"] = 256; return r; }(),
                      [] { auto r = sample_record(); r["current_step"] = -1; return r; }()}) {
    auto refused = desktop.shell->invoke("save_onboarding_status_cmd", {{"status", broken}});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().get<std::string>().find("invalid args `status`"), std::string::npos);
  }
  // Equality covers `last_updated` too, so a refused save has not even restamped the earlier
  // record.
  EXPECT_EQ(stored_file(desktop)["status"], stored);
}

TEST(Onboarding, AnUnreadableEntryReadsAsTheDefaultAndStaysUntilTheNextSave) {
  testing::DesktopShell desktop;
  auto broken = sample_record();
  broken.erase("last_updated");
  broken["completed"] = true;
  // Written straight to disk, because the save command refuses a record without a required key.
  // Its `completed` is true and its step 3, so the default's false and 1 below cannot have come
  // from it.
  util::testing::write_file(desktop.tmp / "data" / "onboarding-status.json", OrderedJson{{"status", broken}}.dump());
  util::testing::LogCapture logs;
  auto answer = desktop.shell->invoke("get_onboarding_status");
  ASSERT_TRUE(answer);
  EXPECT_ANSWER_MATCHES_SCHEMA("get_onboarding_status", *answer);
  EXPECT_EQ((*answer)["completed"], false);
  EXPECT_EQ((*answer)["current_step"], 1);
  EXPECT_TRUE(util::parse_rfc3339((*answer)["last_updated"].get<std::string>()));
  EXPECT_EQ(logs.count_containing("Failed to deserialize onboarding status"), 1u);
  // Reading does not repair the file: the broken entry is still there word for word.
  EXPECT_EQ(stored_file(desktop)["status"], broken);
  // The tray reads it as onboarding not finished.
  EXPECT_EQ(tray::get_onboarding_mode(*desktop.shell), tray::TrayMode::OnboardingMode);
}

}  // namespace
}  // namespace corvane::desktop::onboarding
