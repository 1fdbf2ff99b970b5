/*
 * Verifies which features count as already configured, a result combined from a stored marker
 * file, probes into other settings and the global shortcut file. Marks are written through the
 * commands, each updating one field of the marker, and the state query merges them with what the
 * settings report at that moment. A probe that fails, or a file that can't be parsed, must not
 * make the query itself fail. Concurrent marks share the one file, so the last test checks that no
 * update overwrites another.
 */
#include "config/feature_discovery.h"

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "config/global_shortcut_config.h"
#include "config/recording_preferences.h"
#include "shell/kv_store.h"
#include "settings_test_support.h"
#include "util/json.h"
#include "util/testing/answer_schema.h"

namespace corvane::config::feature_discovery {
namespace {

using testing::golden;

class FeatureDiscoveryTest : public testing::SettingsFolderTest {};

// Every answer a test reads has the shape the page reads.
std::string state_answer(const SettingsProbes& probes = {}) {
  const auto answer = command::get_feature_discovery_state(probes);
  EXPECT_ANSWER_MATCHES_SCHEMA("get_feature_discovery_state", *answer);
  return util::to_compact(*answer);
}

constexpr const char* kNothingConfigured =
    R"({"pillConfigured":false,"autoStartConfigured":false,"autoStopConfigured":false,)"
    R"("recordingsLocationConfigured":false,"whatsNewSeenVersion":"","whatsNewDismissedVersion":""})";

TEST_F(FeatureDiscoveryTest, NoFilesNothingConfigured) {
  // These probes report settings that are still at their defaults. The call without probes must
  // give the same answer, so a caller may leave them out.
  SettingsProbes unchanged{[] { return util::Result<bool>(false); },
                           [] { return util::Result<AutoRecordSettings>(AutoRecordSettings{}); }};
  EXPECT_EQ(state_answer(unchanged), kNothingConfigured);
  EXPECT_EQ(state_answer(), kNothingConfigured);
  EXPECT_FALSE(exists(FILE_NAME));
}

TEST_F(FeatureDiscoveryTest, MarksAndSettingsCombine) {
  ASSERT_TRUE(command::mark_feature_chosen("pill"));
  ASSERT_TRUE(command::mark_feature_chosen("recordings_location"));
  ASSERT_TRUE(command::mark_feature_chosen("pill"));  // stays true
  ASSERT_TRUE(command::mark_whats_new_seen("1.5.0"));
  ASSERT_TRUE(command::mark_whats_new_seen("1.4.0"));  // the last mark wins, no comparison
  ASSERT_TRUE(command::mark_whats_new_dismissed(""));
  EXPECT_EQ(read_file(FILE_NAME), golden("feature_discovery.json"));

  // The first probe fails and the second reports auto stop alone. The answer must still be
  // produced from the marks stored above and the probe that worked.
  SettingsProbes probes{[] { return util::Result<bool>(util::fail("no store")); },
                        [] { return util::Result<AutoRecordSettings>(AutoRecordSettings{false, true}); }};
  EXPECT_EQ(state_answer(probes), golden("feature_discovery_state_answer.json"));
}

TEST_F(FeatureDiscoveryTest, SettingsAloneCountAsConfigured) {
  // No marks are written in this test, so each true below comes from the settings alone.
  shell::FileKvStores stores([this]() -> util::Result<std::filesystem::path> { return app_dir(); });
  SettingsProbes probes{recordings_location_probe(stores),
                        [] { return util::Result<AutoRecordSettings>(AutoRecordSettings{true, false}); }};
  auto state = get_feature_discovery_state(probes);
  EXPECT_FALSE(state.recordings_location_configured);  // the default folder
  EXPECT_FALSE(state.pill_configured);
  EXPECT_TRUE(state.auto_start_configured);
  EXPECT_FALSE(state.auto_stop_configured);

  ASSERT_TRUE(set_recordings_root(stores, root_ / "elsewhere"));
  // What counts is that the switch was stored, not its value: pill_enabled is false here, yet the
  // pill becomes configured.
  write_file(global_shortcut::FILE_NAME, R"({"pill_enabled":false})");
  state = get_feature_discovery_state(probes);
  EXPECT_TRUE(state.recordings_location_configured);
  EXPECT_TRUE(state.pill_configured);

  // Doubled slashes, a trailing slash and a "." part are spelling differences of one folder, so
  // they don't count as a change. A plain string comparison would report all three.
  for (const char* same : {"/home/u/Videos//corvane-recordings", "/home/u/Videos/corvane-recordings/",
                           "/home/u/./Videos/corvane-recordings"}) {
    EXPECT_FALSE(recordings_root_differs(same, "/home/u/Videos/corvane-recordings")) << same;
  }
  // A subfolder is a different root, so matching on a common prefix would be wrong.
  EXPECT_TRUE(recordings_root_differs("/home/u/Videos/corvane-recordings/x", "/home/u/Videos/corvane-recordings"));

  write_file(global_shortcut::FILE_NAME, R"({"enabled":"yes"})");  // unreadable settings: not configured
  EXPECT_FALSE(get_feature_discovery_state({}).pill_configured);
}

TEST_F(FeatureDiscoveryTest, UnknownKeyWritesNothing) {
  // Keys are matched with their case: "pill" is accepted elsewhere, "Pill" is not. The refusal
  // comes before any write, so no file appears.
  auto refused = command::mark_feature_chosen("Pill");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Unknown discovery feature key: Pill");
  EXPECT_FALSE(exists(FILE_NAME));
}

TEST_F(FeatureDiscoveryTest, MalformedMarkerReadsAsDefaultAndIsKeptOnUpdate) {
  // One bad part discards the whole marker: the first text has a usable "pill": true, but the null
  // version makes everything read as default. An array and a repeated key are refused the same way
  // as cut-off text.
  const char* malformed[] = {R"({"pill": true, "whats_new_seen_version": null})", R"({"pill": tr)", "[]",
                             R"({"pill":true,"pill":true})"};
  for (const char* text : malformed) {
    write_file(FILE_NAME, text);
    EXPECT_EQ(read_marker(), FeatureMarker{}) << text;
    ASSERT_TRUE(command::mark_whats_new_seen("2.0"));
    // The update starts from defaults, so just the new mark is set and nothing is salvaged from
    // the broken text.
    EXPECT_EQ(read_marker(), FeatureMarker{}.with_whats_new_seen("2.0")) << text;
    // The backup must hold this round's text, so a backup from an earlier round is replaced.
    EXPECT_EQ(read_file("feature_discovery.json.bak"), text);
  }
  // Missing and unknown keys are no reason to discard the marker, unlike the texts above.
  write_file(FILE_NAME, R"({"auto_record_end":true,"future_key":1})");
  EXPECT_TRUE(read_marker().auto_record_end);
}

TEST_F(FeatureDiscoveryTest, ConcurrentMarksLoseNothing) {
  // Each round starts six marks of different keys at the same moment; every one must survive.
  const char* features[] = {"pill", "auto_record_start", "auto_record_end", "recordings_location"};
  std::atomic<int> failures{0};
  auto tag = [](const char* prefix, int round) { return fmt::format("{}{}", prefix, round); };
  for (int round = 0; round < 10; ++round) {
    // Without a fresh start, the flags set in the previous round would hide a lost mark.
    std::filesystem::remove(file(FILE_NAME));
    // The count must equal the number of threads below, four features plus two versions. With
    // fewer arrivals than this, the waiting threads would never be released.
    std::latch start(6);
    std::vector<std::thread> threads;
    for (const char* feature : features) {
      // The loop variable moves on while the thread runs, so feature is copied. The other captures
      // are references, which stay valid because all threads are joined within the round.
      threads.emplace_back([&, feature] {
        start.arrive_and_wait();
        // A failed result negates to true and adds 1; the counter is atomic because six threads
        // may add to it.
        failures += !command::mark_feature_chosen(feature);
      });
    }
    threads.emplace_back([&] {
      start.arrive_and_wait();
      failures += !command::mark_whats_new_seen(tag("v", round));
    });
    threads.emplace_back([&] {
      start.arrive_and_wait();
      failures += !command::mark_whats_new_dismissed(tag("d", round));
    });
    for (auto& t : threads) t.join();
    // In round 3 the marker must hold four true flags, "v3" and "d3". If two threads read the same
    // old file and both wrote it back, one of these would be missing.
    ASSERT_EQ(read_marker(), (FeatureMarker{true, true, true, true, tag("v", round),
                                            tag("d", round)}))
        << "round " << round;
  }
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace corvane::config::feature_discovery
