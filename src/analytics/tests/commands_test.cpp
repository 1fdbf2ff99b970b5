/*
 * Calls the analytics commands by name through a headless shell, the way the interface does, and
 * checks both the answer and what reaches the HTTP stub. Answers are compact JSON text, so null is
 * "null" and a string keeps its quotes; a rejection starts with "error: ". The client sits in a
 * process-wide slot that the fixture empties around each test. Events go out only after
 * init_analytics and identify_user, which switch_on() does in that order, leaving one "$identify"
 * on the stub.
 */
#include "analytics/commands.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "analytics/tests/analytics_test_support.h"
#include "util/testing/answer_schema.h"
#include "util/testing/log_capture.h"

namespace corvane::analytics {
namespace {

using namespace std::chrono_literals;
using testing::bodies;
using util::OrderedJson;

class AnalyticsCommandsTest : public testing::AnalyticsShellTest {};

TEST_F(AnalyticsCommandsTest, BeforeInitNothingIsStoredOrSent) {
  // The one call here that is refused: it has to answer with a session id, which needs a client.
  // The others can answer null or false.
  EXPECT_EQ(call("start_analytics_session", {{"userId", "u"}}), "error: Analytics client not initialized");
  EXPECT_EQ(call("end_analytics_session"), "null");
  EXPECT_EQ(call("is_analytics_session_active"), "false");
  EXPECT_EQ(call("is_analytics_enabled"), "false");
  EXPECT_EQ(call("identify_user", {{"userId", "u"}}), "null");
  EXPECT_EQ(call("track_event", {{"eventName", "x"}}), "null");
  EXPECT_EQ(stub_.request_count(), 0u);
  EXPECT_FALSE(analytics_turned_off());  // an empty slot alone is not off
}

TEST_F(AnalyticsCommandsTest, DisableFirstAnswersNullAndTurnsOff) {
  EXPECT_EQ(call("disable_analytics"), "null");
  EXPECT_EQ(call("is_analytics_enabled"), "false");
  // Disabling leaves a mark of its own beyond the empty slot, and init_analytics clears it below.
  EXPECT_TRUE(analytics_turned_off());
  EXPECT_EQ(call("init_analytics"), "null");
  EXPECT_FALSE(analytics_turned_off());
  EXPECT_EQ(call("is_analytics_enabled"), "true");
  EXPECT_ANSWER_MATCHES_SCHEMA("is_analytics_enabled", call("is_analytics_enabled"));
}

TEST_F(AnalyticsCommandsTest, TheDefaultBuildStaysOffWhateverTheInterfaceAsks) {
  // Replaces the fixture's setup, and must come before init_analytics, which builds the client
  // from it.
  configure(built_in_analytics_config());
  EXPECT_EQ(call("init_analytics"), "null");
  EXPECT_EQ(call("is_analytics_enabled"), "false");
  EXPECT_EQ(call("identify_user", {{"userId", "u"}}), "null");
  // The slot does hold a client after init_analytics, so the pointer can be followed; without a
  // key or host that client does not keep the user.
  EXPECT_FALSE(stored_client()->user_id());
  EXPECT_TRUE(analytics_turned_off());
  track_event_best_effort("feature_used", {});  // starts no task: turned off
  EXPECT_EQ(call("track_event", {{"eventName", "x"}}), "null");
  EXPECT_EQ(call("track_user_first_launch"), "false");
  EXPECT_EQ(stub_.request_count(), 0u);
}

TEST_F(AnalyticsCommandsTest, SessionsAndIdentityBelongToOneClient) {
  switch_on();
  const std::string first = call("start_analytics_session", {{"userId", "user-1"}});
  // A second start replaces the open session under a new id; the event below must carry this one
  // and not `first`.
  const std::string second = call("start_analytics_session", {{"userId", "user-1"}});
  EXPECT_NE(first, second);
  EXPECT_TRUE(second.starts_with("\"session_"));
  // The 2 are the quotes around the JSON string; substr(1, 44) below removes them.
  EXPECT_EQ(second.size(), 44u + 2);
  EXPECT_EQ(call("is_analytics_session_active"), "true");
  EXPECT_EQ(call("track_event", {{"eventName", "opened_settings"}}), "null");
  EXPECT_EQ(bodies(stub_).back()["event"], "opened_settings");
  EXPECT_EQ(bodies(stub_).back()["properties"]["session_id"], second.substr(1, 44));
  EXPECT_EQ(call("end_analytics_session"), "null");
  EXPECT_EQ(call("is_analytics_session_active"), "false");

  call("start_analytics_session", {{"userId", "user-1"}});
  // A second init puts a new client into the slot, and both the session and the user go with the
  // old one. That is why the event below is dropped as unidentified.
  EXPECT_EQ(call("init_analytics"), "null");
  EXPECT_EQ(call("is_analytics_session_active"), "false");
  const auto sent = stub_.request_count();
  util::testing::LogCapture logs;
  EXPECT_EQ(call("track_event", {{"eventName", "x"}}), "null");
  EXPECT_EQ(stub_.request_count(), sent);
  EXPECT_EQ(logs.count_containing("before user identification"), 1u);
}

TEST_F(AnalyticsCommandsTest, ArgumentsAreCheckedBeforeTheBodyRuns) {
  // No client exists in this test, so these errors can only come from the argument check. A length
  // must be a whole number from 0 up: -1 and 2.5 are refused, while 0 is accepted in the table
  // further down.
  EXPECT_TRUE(call("track_custom_prompt_used", {{"promptLength", -1}}).starts_with("error: invalid args `promptLength`"));
  EXPECT_TRUE(call("track_custom_prompt_used", {{"promptLength", 2.5}}).starts_with("error: invalid args"));
  // Property values must be strings; the number 1 is refused, not converted.
  EXPECT_TRUE(call("identify_user", {{"userId", "u"}, {"properties", {{"n", 1}}}}).starts_with("error: invalid args"));
  EXPECT_TRUE(call("track_feature_used").starts_with("error: invalid args `featureName`"));
}

// One command call and the event it must cause. `stamped` tells whether the event carries a
// "timestamp". `reply` is the answer once a user is identified; "true" marks a command that
// answers whether its event was delivered.
struct UsageCase {
  std::string command;
  OrderedJson args;
  std::string event;
  util::UsageProperties properties;  // before enrichment, without "timestamp"
  bool stamped = true;
  std::string reply = "null";
};

TEST_F(AnalyticsCommandsTest, EachUsageCommandSendsItsEvent) {
  // Values arrive as text: 3600.0 becomes "3600" and 12.75 stays "12.75". A null or absent
  // optional argument leaves its property out, but a duration of 0 is kept as "0". Two rows check
  // that free text is filtered: a settings value that is a path becomes "redacted", and the
  // version "v2" becomes "invalid".
  const std::vector<UsageCase> cases = {
      {"track_analytics_transparency_viewed", {}, "analytics_transparency_viewed", {}},
      {"track_analytics_enabled", {}, "analytics_enabled", {}},
      {"track_analytics_disabled", {}, "analytics_disabled", {}},
      {"track_feature_used", {{"featureName", "search"}}, "feature_used", {{"feature_name", "search"}}},
      {"track_settings_changed", {{"settingType", "theme"}, {"newValue", "dark"}}, "settings_changed",
       {{"setting_type", "theme"}, {"new_value", "dark"}}},
      {"track_settings_changed", {{"settingType", "folder"}, {"newValue", "/home/anna/Meetings"}}, "settings_changed",
       {{"setting_type", "folder"}, {"new_value", "redacted"}}},
      {"track_model_changed",
       {{"oldProvider", "ollama"}, {"oldModel", "a"}, {"newProvider", "openai"}, {"newModel", "b"}},
       "model_changed",
       {{"old_provider", "ollama"}, {"old_model", "a"}, {"new_provider", "openai"}, {"new_model", "b"}}},
      {"track_custom_prompt_used", {{"promptLength", 0}}, "custom_prompt_used", {{"prompt_length", "0"}}},
      {"track_summary_generation_started",
       {{"modelProvider", "ollama"}, {"modelName", "m"}, {"transcriptLength", 1200}},
       "summary_generation_started",
       {{"model_provider", "ollama"}, {"model_name", "m"}, {"transcript_length", "1200"}}},
      {"track_summary_generation_completed", {{"modelProvider", "ollama"}, {"modelName", "m"}, {"success", false}},
       "summary_generation_completed", {{"model_provider", "ollama"}, {"model_name", "m"}, {"success", "false"}}},
      {"track_summary_generation_completed",
       {{"modelProvider", "p"}, {"modelName", "m"}, {"success", true}, {"durationSeconds", 12},
        {"errorCode", nullptr}, {"summaryLanguage", "de"}},
       "summary_generation_completed",
       {{"model_provider", "p"}, {"model_name", "m"}, {"success", "true"}, {"duration_seconds", "12"},
        {"summary_language", "de"}}},
      {"track_summary_regenerated", {{"modelProvider", "p"}, {"modelName", "m"}}, "summary_regenerated",
       {{"model_provider", "p"}, {"model_name", "m"}}},
      {"track_recording_started", {{"meetingId", "m1"}}, "recording_started", {{"meeting_id", "m1"}}},
      {"track_recording_stopped", {{"meetingId", "m1"}, {"durationSeconds", nullptr}}, "recording_stopped",
       {{"meeting_id", "m1"}}},
      {"track_recording_stopped", {{"meetingId", "m1"}, {"durationSeconds", 0}}, "recording_stopped",
       {{"meeting_id", "m1"}, {"duration_seconds", "0"}}},
      {"track_meeting_started", {{"meetingId", "m2"}}, "meeting_started", {{"meeting_id", "m2"}}},
      {"track_meeting_deleted", {{"meetingId", "m3"}}, "meeting_deleted", {{"meeting_id", "m3"}}},
      {"track_meeting_ended",
       {{"transcriptionProvider", "localWhisper"}, {"transcriptionModel", "base"}, {"summaryProvider", "ollama"},
        {"summaryModel", "m"}, {"activeDurationSeconds", 3600.0}, {"pauseDurationSeconds", 12.75},
        {"microphoneDeviceType", "Wired"}, {"systemAudioDeviceType", "Unknown"}, {"chunksProcessed", 4},
        {"transcriptSegmentsCount", 9}, {"hadFatalError", false}},
       "meeting_ended",
       {{"transcription_provider", "localWhisper"}, {"transcription_model", "base"}, {"summary_provider", "ollama"},
        {"summary_model", "m"}, {"active_duration_seconds", "3600"}, {"pause_duration_seconds", "12.75"},
        {"microphone_device_type", "Wired"}, {"system_audio_device_type", "Unknown"}, {"chunks_processed", "4"},
        {"transcript_segments_count", "9"}, {"had_fatal_error", "false"}}},
      {"track_app_updated", {{"fromVersion", "1.0.0"}, {"toVersion", "v2"}}, "app_updated",
       {{"from_version", "1.0.0"}, {"to_version", "invalid"}}, false, "true"},
      {"track_user_first_launch", {}, "user_first_launch", {}, true, "true"},
      {"track_daily_active_user", {}, "daily_active_user", {}, true, "true"},
  };
  // Without a client every command answers at once and sends nothing.
  for (const auto& c : cases) {
    // Commands that answer "true" on delivery must say "false" here, as nothing can be delivered;
    // the others answer null either way.
    EXPECT_EQ(call(c.command, c.args), c.reply == "true" ? "false" : "null") << c.command;
  }
  EXPECT_EQ(stub_.request_count(), 0u);

  switch_on();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Taken anew for each row, so the check after the call proves exactly one request. It needs no
    // wait, because the command answers after its capture is done.
    const auto before = stub_.request_count();
    ASSERT_EQ(call(c.command, c.args), c.reply);
    ASSERT_EQ(stub_.request_count(), before + 1);
    auto body = bodies(stub_).back();
    EXPECT_EQ(body["event"], c.event);
    auto props = body["properties"];
    EXPECT_EQ(props.contains("timestamp"), c.stamped);
    // The first ten characters of the timestamp are its date, YYYY-MM-DD, so both properties must
    // name the same day.
    if (c.event == "daily_active_user") EXPECT_EQ(props["date"], props["timestamp"].get<std::string>().substr(0, 10));
    EXPECT_EQ(props["app_version"], std::string(app_version()));
    // What enrichment adds is removed first, so the comparison below is exact: an unexpected extra
    // property fails it as surely as a missing one.
    for (const char* added : {"timestamp", "app_version", "$lib", "$lib_version", "date"}) props.erase(added);
    EXPECT_EQ(props, OrderedJson(util::Json(c.properties)));
  }
}

TEST_F(AnalyticsCommandsTest, BooleanCommandsAnswerFalseBeforeIdentification) {
  // Initialised but not identified: the client exists, and the missing user alone makes both
  // commands answer false.
  ASSERT_EQ(call("init_analytics"), "null");
  util::testing::LogCapture logs;
  EXPECT_EQ(call("track_user_first_launch"), "false");
  EXPECT_EQ(call("track_daily_active_user"), "false");
  EXPECT_EQ(logs.count_containing("Attempted to track daily active user before user identification"), 1u);
  EXPECT_EQ(stub_.request_count(), 0u);
}

TEST_F(AnalyticsCommandsTest, DisableRevokesTheClientAnEventAlreadyHolds) {
  switch_on();
  // Stands for an event that fetched its client just before the switch-off. Emptying the slot
  // would not stop it, since it holds the client itself; the client has to be revoked.
  auto held = enabled_client();
  ASSERT_TRUE(held);
  EXPECT_EQ(call("disable_analytics"), "null");
  const auto sent = stub_.request_count();
  EXPECT_EQ(held->track_event_outcome("feature_used", std::nullopt), util::Result<bool>(false));
  EXPECT_EQ(call("track_event", {{"eventName", "x"}}), "null");
  EXPECT_EQ(stub_.request_count(), sent);
}

TEST_F(AnalyticsCommandsTest, BestEffortWaitsForAClientAndAUserThenGivesUp) {
  // 5 ms between attempts instead of 100 ms shortens the 50 attempts from about 5 s to 250 ms.
  configure(analytics_config("phc_testkey", stub_.base_url()), 5ms);
  track_event_best_effort("early_event", {{"k", "v"}});
  // Lets a few attempts find no client, while leaving most of the 250 ms for switch_on().
  std::this_thread::sleep_for(20ms);
  switch_on();
  ASSERT_TRUE(testing::wait_for_requests(stub_, 2));  // "$identify" and the waiting event, in either order
  std::optional<OrderedJson> early;
  // Looked up by name, because the order of the two requests is not fixed.
  for (const auto& body : bodies(stub_)) {
    if (body["event"] == "early_event") early = body;
  }
  ASSERT_TRUE(early);
  EXPECT_EQ((*early)["properties"]["k"], "v");

  // Nobody identified within its 50 attempts: dropped.
  call("init_analytics");
  // The init just before brought in a client without a user, so this event finds a client but has
  // nobody to send for.
  track_event_best_effort("lost_event", {});
  // The 50 attempts take 250 ms, and the extra second allows for a slow machine. Identifying
  // earlier would let the event through and fail the test.
  std::this_thread::sleep_for(50 * 5ms + 1s);
  call("identify_user", {{"userId", "user-2"}});
  // Gives an event that wrongly survived time to reach the stub; otherwise its absence would prove
  // little.
  std::this_thread::sleep_for(50ms);
  for (const auto& body : bodies(stub_)) EXPECT_NE(body["event"], "lost_event");
}

}  // namespace
}  // namespace corvane::analytics
