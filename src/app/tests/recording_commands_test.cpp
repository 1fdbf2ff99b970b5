/*
 * Drives the recording commands through a test shell's invoke and checks both the answer and what
 * reached the recording session behind it. FakeSession stands in for that session: it keeps the
 * calls it gets, can refuse them, and supplies the phase word that is_recording is worked out
 * from. deps_with joins a session to two fixed clocks, so that time arithmetic gives exact
 * results. Other tests take parts away or swap them: no session with real clocks, start services
 * installed after the command table exists, or nothing but transcription counters.
 */
#include "app/recording_commands.h"

#include <gtest/gtest.h>

#include "app/tests/core_commands_support.h"
#include "audio/session/facade.h"
#include "audio/session/start/start_road.h"
#include "util/testing/answer_schema.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::shell_with;
using util::OrderedJson;

const auto WALL = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000));
// The two clocks are fixed as a pair because an intent arrives as wall-clock milliseconds but
// reaches the session as a steady-clock instant: 200 ms before WALL has to come out as 200 ms
// before STEADY.
const auto STEADY = std::chrono::steady_clock::time_point(std::chrono::hours(5));

class FakeSession final : public RecordingSession {
 public:
  // Read afresh on each phase_word call, so a test can change it between invocations of one shell.
  std::uint64_t phase = 0;
  // When set, start answers with this text as its error instead of a handle.
  std::optional<std::string> refusal;
  std::vector<StartCall> calls;
  std::uint64_t phase_word() const override { return phase; }
  shell::Task<util::Result<std::shared_ptr<void>>> start(shell::Shell&, StartCall call) override {
    // Recorded before the refusal check, so calls also counts the starts that were refused.
    calls.push_back(std::move(call));
    if (refusal) co_return util::fail(*refusal);
    // The shared_ptr<int> converts to shared_ptr<void> and keeps the deleter for int; the value
    // itself is not looked at, it only makes the handle non-null.
    co_return std::make_shared<int>(1);
  }
};

RecordingCommandDeps deps_with(std::shared_ptr<RecordingSession> session) {
  RecordingCommandDeps deps;
  deps.session = std::move(session);
  deps.wall_now = [] { return WALL; };
  deps.steady_now = [] { return STEADY; };
  return deps;
}

TEST(RecordingCommandsTest, StartHandsTheArgumentsToTheSessionAndAnswersNull) {
  auto session = std::make_shared<FakeSession>();
  auto deps = deps_with(session);
  int notices = 0;
  std::optional<std::string> noticed_name;
  // Captures the two locals by reference, so they are declared before the shell and outlive it. It
  // fails on purpose, after noting that it was called and with which name.
  deps.show_started = [&](shell::Shell&, std::optional<std::string> name) -> shell::Task<util::Status> {
    ++notices;
    noticed_name = name;
    co_return util::fail("no notification manager");
  };
  LogCapture logs;
  auto shell = shell_with(recording_commands(deps));

  auto answer = shell->invoke("start_recording_with_devices_and_meeting",
                              {{"micDeviceName", "USB Mic"},
                               {"meetingName", "Réunion"},
                               {"intentAtMs", 1'700'000'000'000 - 200},
                               {"origin", "tray"},
                               {"detectionGeneration", 7}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, OrderedJson(nullptr));  // a failed notice does not fail the start
  ASSERT_EQ(session->calls.size(), 1u);
  const auto& call = session->calls[0];
  EXPECT_EQ(call.origin, Origin::TrayItem);
  // Only the microphone was named. One name is enough for a device choice, and the other side
  // stays nullopt.
  EXPECT_EQ(call.devices, (StartDevices(DeviceChoice{"USB Mic", std::nullopt})));
  // The é takes two bytes in UTF-8, so this title is 8 bytes long but 7 characters, which lets the
  // log check below tell the two counts apart.
  EXPECT_EQ(call.meeting_name, "Réunion");
  EXPECT_EQ(call.detection_generation, 7u);
  EXPECT_EQ(*call.intent, STEADY - 200ms);
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(noticed_name, "Réunion");
  EXPECT_EQ(logs.count_containing("Failed to show recording started notification: no notification manager"), 1);
  // Device names and titles never reach the log in clear; the title's length counts characters.
  EXPECT_EQ(logs.count_containing("meeting_name_chars: Some(7)"), 1);
  EXPECT_EQ(logs.count_containing("USB Mic"), 0);
  EXPECT_EQ(logs.count_containing("Mic: \"Some(dev#"), 1);
  EXPECT_EQ(logs.count_containing("System: \"None\""), 1);

  // Without names there is no device choice at all, not two empty names.
  ASSERT_TRUE(shell->invoke("start_recording_with_devices", OrderedJson::object()));
  ASSERT_EQ(session->calls.size(), 2u);
  EXPECT_FALSE(session->calls[1].devices.has_value());
  // This call carried no origin, and the session sees MainWindow.
  EXPECT_EQ(session->calls[1].origin, Origin::MainWindow);
}

TEST(RecordingCommandsTest, RefusalsAreAnsweredUnchangedAndBadArgumentsRejected) {
  auto session = std::make_shared<FakeSession>();
  session->refusal = "Recording already in progress";
  auto shell = shell_with(recording_commands(deps_with(session)));
  EXPECT_EQ(shell->invoke("start_recording_with_devices", OrderedJson::object()).error(),
            OrderedJson("Recording already in progress"));

  auto negative = shell->invoke("start_recording_with_devices_and_meeting", {{"intentAtMs", -5}});
  ASSERT_FALSE(negative);
  // The error has to name the offending argument; the rest of its wording is left open.
  EXPECT_NE(negative.error().get<std::string>().find("invalid args `intentAtMs`"), std::string::npos);
  EXPECT_FALSE(shell->invoke("start_recording_with_devices", {{"micDeviceName", 3}}));
  // Three invocations but one recorded call: the refused start reached the session, while the
  // negative time and the numeric device name were stopped before it.
  EXPECT_EQ(session->calls.size(), 1u);
}

TEST(RecordingCommandsTest, WithoutARecordingSessionAnExpiredIntentGetsTheExpiredText) {
  auto deps = deps_with(nullptr);
  auto shell = shell_with(recording_commands(deps));
  // The default session judges the intent on the real clocks.
  auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  deps.wall_now = {};
  deps.steady_now = {};
  auto real = shell_with(recording_commands(deps));
  // An intent 31 seconds old is expired. now_ms was read once beforehand, so a slow test run only
  // makes it older.
  EXPECT_EQ(real->invoke("start_recording_with_devices_and_meeting", {{"intentAtMs", now_ms - 31'000}}).error(),
            OrderedJson(START_REQUEST_EXPIRED));
  // Five seconds ahead of now_ms is not expired, so the start gets past that check and meets the
  // general refusal.
  EXPECT_EQ(real->invoke("start_recording_with_devices_and_meeting", {{"intentAtMs", now_ms + 5'000}}).error(),
            OrderedJson(RECORDING_CANNOT_START));
  EXPECT_EQ(*real->invoke("is_recording"), OrderedJson(false));
}

// The table is built before the start-up sequence installs the start road's services: both start commands
// must reach the services installed later, and a refused start leaves the process-wide owner at rest.
TEST(RecordingCommandsTest, TableStartsGoThroughTheStartRoadAsInstalledWhenTheyRun) {
  auto shell = shell_with({});
  audio::session::StartServices services;
  // A successful result that holds a null guard: the start gets past this step and goes on to
  // validate_model, whose failure is the one expected in the answers.
  services.acquire_guard = []() -> util::Result<std::shared_ptr<void>> { return std::shared_ptr<void>(); };
  services.transcript_settings = [](shell::Shell&) { return audio::session::TranscriptSettings{}; };
  services.validate_model = [](shell::Shell&, const audio::session::TranscriptSettings&,
                               bool) -> shell::Task<util::Status> {
    co_return util::fail("No transcription models are available");
  };
  audio::session::install_start_services(std::move(services));
  // Both commands meet the same failure, but start_recording puts "Failed to start recording: " in
  // front while start_recording_with_devices passes the text on as it is.
  EXPECT_EQ(shell->invoke("start_recording", OrderedJson::object()).error(),
            OrderedJson("Failed to start recording: No transcription models are available"));
  EXPECT_EQ(shell->invoke("start_recording_with_devices", OrderedJson::object()).error(),
            OrderedJson("No transcription models are available"));
  EXPECT_FALSE(audio::session::is_recording_or_starting());
  EXPECT_EQ(*shell->invoke("is_recording"), OrderedJson(false));
}

TEST(RecordingCommandsTest, IsRecordingReadsOnlyTheCaptureLiveFlag) {
  auto session = std::make_shared<FakeSession>();
  auto shell = shell_with(recording_commands(deps_with(session)));
  // The rows with the 8 bit set answer true, and 2 without it answers false, so the low bits alone
  // do not make a recording live. The row 1 | 16 has another high bit set and still answers false.
  for (auto [phase, live] : std::initializer_list<std::pair<std::uint32_t, bool>>{
           {0, false}, {1 | 16, false}, {2 | 8, true}, {3 | 8, true}, {2, false}}) {
    session->phase = phase;
    const auto answer = shell->invoke("is_recording");
    ASSERT_TRUE(answer) << answer.error().dump();
    EXPECT_EQ(*answer, OrderedJson(live)) << phase;
    EXPECT_ANSWER_MATCHES_SCHEMA("is_recording", *answer);
  }
}

TEST(RecordingCommandsTest, TranscriptionStatusSaturatesAndIgnoresCountersWhileInactive) {
  struct Case {
    bool active;
    std::uint64_t queued, completed;
    std::uint64_t in_queue;
    bool processing;
  };
  // Active with 5 queued and 2 completed leaves 3 and is processing. With 2 queued and 5 completed
  // the unsigned difference would wrap, so 0 is expected. With 4 and 4 nothing is left and
  // processing is false. The inactive row gives 0 although 9 - 2 is 7.
  for (const Case& c : {Case{false, 9, 2, 0, false}, Case{true, 5, 2, 3, true}, Case{true, 2, 5, 0, false},
                        Case{true, 4, 4, 0, false}}) {
    RecordingCommandDeps deps;
    // Positional: active, queued, completed. The last two have the same type, so swapping them
    // would compile and only change the numbers.
    deps.transcription = {[c] { return c.active; }, [c] { return c.queued; }, [c] { return c.completed; }};
    auto shell = shell_with(recording_commands(deps));
    auto answer = shell->invoke("get_transcription_status");
    ASSERT_TRUE(answer);
    EXPECT_ANSWER_MATCHES_SCHEMA("get_transcription_status", *answer);
    // Comparing the compact text fixes the order of the keys as well as their values. The doubled
    // braces are fmt's escape for literal ones, and fmt prints a bool as true or false, just as
    // JSON does.
    EXPECT_EQ(util::to_compact(*answer),
              fmt::format(R"({{"chunks_in_queue":{},"is_processing":{},"last_activity_ms":0}})", c.in_queue,
                          c.processing));
  }
}

}  // namespace
}  // namespace corvane::app
