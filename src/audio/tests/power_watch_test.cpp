/*
 * Tests how a recording reacts when the computer sleeps and wakes. The first tests call
 * on_power_event directly with made-up times and look at the recording state, the emitted events,
 * the tray count and the log. The later ones start a real PowerWatch against a mock logind on a
 * private bus, so the same effects arrive through D-Bus signals and are waited for by polling.
 * PowerFixture supplies the application side in both groups and must outlive whatever uses its
 * callbacks.
 */
#include "audio/power/power_watch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "audio/session/notices.h"
#include "audio/tests/session_test_support.h"
#include "util/process.h"
#include "util/testing/log_capture.h"
#include "util/testing/private_bus.h"
#include "util/testing/temp_dir.h"

namespace corvane::audio::power {
namespace {

using namespace std::chrono_literals;
using session::PhaseCode;
using session::RecordingState;

// Under 60 s there is a fixed text; above that, seconds round to the nearest minute before hours
// are split off. 3569 s is 59.48 min and stays at 59, 3570 s is 59.5 and becomes 60, shown as 1 h.
// 7290 s is 121.5 min, so 122, or 2 h 2 min.
TEST(AsleepText, RoundsToMinutesAndHours) {
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "less than a minute"},   {59, "less than a minute"}, {60, "about 1 min"},       {3569, "about 59 min"},
      {3570, "about 1 h"},         {5400, "about 1 h 30 min"}, {7200, "about 2 h"},       {7290, "about 2 h 2 min"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(asleep_text(seconds), text) << seconds;
}

// A started recording with the controls the power code calls. Tests change phase and has_recording
// directly, and the callbacks read them at the time of each call.
struct PowerFixture {
  std::unique_ptr<shell::HeadlessShell> shell = testing::session_shell();
  std::shared_ptr<RecordingState> state = RecordingState::create();
  PhaseCode phase = PhaseCode::Recording;
  int tray_refreshes = 0;
  bool has_recording = true;

  PowerFixture() {
    // The notice limit is shared by the process. Without the reset, a notice sent by an earlier
    // test could hold back one expected here.
    session::reset_notice_rate_limit();
    state->start_recording();
  }
  AppControl app() {
    // The callbacks capture this fixture and the emitter is a plain pointer into it, so the
    // returned AppControl is valid just as long as the fixture stays alive and in place.
    AppControl app;
    app.emitter = shell.get();
    app.phase = [this] { return phase; };
    app.recording_state = [this] { return has_recording ? state : nullptr; };
    app.refresh_tray = [this] { ++tray_refreshes; };
    return app;
  }
  std::size_t paused_events() const { return shell->events_named(RECORDING_PAUSED_EVENT).size(); }
  std::vector<shell::RecordedEvent> notices() const { return shell->events_named("recording-notice"); }
};

// Wall clock time, which goes on counting while the machine is suspended; the length of a sleep is
// the difference between two such times.
const auto T0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

TEST(PowerEvents, SleepDarkWakeSleepAgainAndFullWakePauseOnceAndTellOnce) {
  PowerFixture f;
  util::testing::LogCapture logs;
  auto app = f.app();
  on_power_event(app, PowerEvent::WillSleep, T0);
  EXPECT_TRUE(f.state->is_paused());
  EXPECT_TRUE(f.state->is_asleep());
  // A plain wake is a dark wake: the recording stays asleep and paused, and no notice goes out
  // until the full wake.
  on_power_event(app, PowerEvent::Wake, T0 + 5s);
  EXPECT_TRUE(f.state->is_asleep());
  // Sleeping again out of a dark wake finds the recording already asleep, so there is no second
  // paused event or tray refresh.
  on_power_event(app, PowerEvent::WillSleep, T0 + 6s);
  EXPECT_EQ(f.paused_events(), 1u);
  EXPECT_EQ(util::to_compact(f.shell->events_named(RECORDING_PAUSED_EVENT)[0].payload),
            R"({"message":"Recording paused"})");
  EXPECT_EQ(f.tray_refreshes, 1);
  EXPECT_EQ(logs.count_containing("[POWER] will-sleep: AlreadyAsleep"), 1u);
  EXPECT_EQ(logs.count_containing("[POWER] dark wake: recording stays paused"), 1u);

  // 5400 s after the first will-sleep is 90 minutes, told as 1 h 30 min. The full wake ends the
  // sleep but leaves the pause for the person to lift.
  on_power_event(app, PowerEvent::FullWake, T0 + 5400s);
  EXPECT_FALSE(f.state->is_asleep());
  EXPECT_TRUE(f.state->is_paused());  // never resumed by the wake
  auto notices = f.notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].payload["code"], "paused_after_sleep");
  EXPECT_EQ(notices[0].payload["severity"], "warn");
  EXPECT_TRUE(notices[0].payload["track"].is_null());
  EXPECT_EQ(notices[0].payload["reason"], "Your computer slept for about 1 h 30 min. Nothing was recorded.");

  // A second full wake finds nothing asleep.
  on_power_event(app, PowerEvent::FullWake, T0 + 5500s);
  EXPECT_EQ(f.notices().size(), 1u);
}

// Three reasons for leaving a recording alone, each with its own log line. The full wake that
// follows must stay silent too, since nothing was put to sleep.
TEST(PowerEvents, NoRecordingStopAndSwitchedOffLeaveTheRecordingAlone) {
  struct Case {
    const char* name;
    bool has_recording;
    PhaseCode phase;
    bool sleep_pause;
    const char* line;
  };
  const Case cases[] = {
      {"no recording", false, PhaseCode::Idle, true, "[POWER] will-sleep: no recording"},
      {"stopping", true, PhaseCode::Stopping, true,
       "[POWER] will-sleep during Stop: nothing to pause (Stop continues at the wake)"},
      {"sleep_pause off", true, PhaseCode::Recording, false,
       "[POWER] will-sleep: sleep_pause off, recording continues as before"},
  };
  for (const auto& c : cases) {
    PowerFixture f;
    // This hides the recording from the power code; the fixture's state object still exists, so
    // the checks below can read it.
    f.has_recording = c.has_recording;
    f.phase = c.phase;
    f.state->sleep_pause = c.sleep_pause;
    util::testing::LogCapture logs;
    auto app = f.app();
    on_power_event(app, PowerEvent::WillSleep, T0);
    on_power_event(app, PowerEvent::FullWake, T0 + 600s);
    EXPECT_EQ(logs.count_containing(c.line), 1u) << c.name;
    EXPECT_FALSE(f.state->is_paused()) << c.name;
    EXPECT_EQ(f.paused_events(), 0u) << c.name;
    EXPECT_TRUE(f.notices().empty()) << c.name;
  }
}

TEST(PowerEvents, AUserPausedRecordingSleepsWithoutEventOrNotice) {
  PowerFixture f;
  // The pause comes from the user before the sleep. Sleep is still tracked, but the pause is not
  // the power code's own, so it sends no paused event and the wake tells nothing.
  ASSERT_TRUE(f.state->pause_recording());
  util::testing::LogCapture logs;
  auto app = f.app();
  on_power_event(app, PowerEvent::WillSleep, T0);
  EXPECT_TRUE(f.state->is_asleep());
  EXPECT_EQ(logs.count_containing("[POWER] will-sleep: already paused by the user"), 1u);
  on_power_event(app, PowerEvent::FullWake, T0 + 120s);
  EXPECT_FALSE(f.state->is_asleep());
  EXPECT_EQ(logs.count_containing("kept_paused=false"), 1u);
  EXPECT_EQ(f.paused_events(), 0u);
  EXPECT_TRUE(f.notices().empty());
}

// ---- Against a mock logind on a private bus -------------------------------------------------------------------

// A private bus daemon standing in for the system bus, with python3-dbusmock's logind template on it.
class MockLogind {
 public:
  MockLogind() {
    if (!bus_daemon_.ready() || !std::filesystem::exists("/usr/bin/python3")) return;
    // Set before the mock is spawned and before the bus is opened, because both find the system
    // bus through this variable.
    env_.set("DBUS_SYSTEM_BUS_ADDRESS", bus_daemon_.address());
    auto mock = util::ChildGuard::spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"},
                                        {.inherit_stderr = false});
    if (!mock) return;
    mock_ = std::move(*mock);
    if (sd_bus_open_system(&bus_) < 0) {
      // The destructor closes the connection if the pointer is set, so a failed open has to leave
      // it null.
      bus_ = nullptr;
      return;
    }
    // The mock needs time to start and claim its name. A first answered call shows it is there;
    // the wait is at most about 200 times 50 ms plus the calls themselves.
    for (int i = 0; i < 200 && !ready_; ++i) {
      ready_ = inhibitors() >= 0;
      if (!ready_) std::this_thread::sleep_for(50ms);
    }
  }
  ~MockLogind() {
    // The connection is closed and the mock killed while the private bus still runs: bus_daemon_
    // is declared first and so destroyed last.
    if (bus_) sd_bus_flush_close_unref(bus_);
    mock_.kill();
  }
  bool ready() const { return ready_; }

  // The number of inhibitors logind holds, or -1 when it cannot be asked.
  int inhibitors() {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "ListInhibitors", &error, &reply, "");
    // A failed call may have filled the error with allocated strings, so it is freed before the
    // early return.
    sd_bus_error_free(&error);
    if (r < 0) return -1;
    int n = 0;
    if (sd_bus_message_enter_container(reply, 'a', "(ssssuu)") >= 0) {
      while (sd_bus_message_skip(reply, "(ssssuu)") > 0) ++n;
    }
    sd_bus_message_unref(reply);
    return n;
  }
  bool prepare_for_sleep(bool start) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // Asks the mock to send the signal itself. After interface, name and signature comes an array
    // with one variant: the count 1, its type "b", then the value, which sd-bus reads as an int.
    int r = sd_bus_call_method(bus_, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock",
                               "EmitSignal", &error, nullptr, "sssav", "org.freedesktop.login1.Manager",
                               "PrepareForSleep", "b", 1, "b", start ? 1 : 0);
    sd_bus_error_free(&error);
    return r >= 0;
  }

 private:
  util::testing::PrivateBus bus_daemon_;
  util::ChildGuard mock_;
  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  util::testing::ScopedEnv env_;
};

// Polls for about 5 s, every 10 ms, and asks once more at the end, so a condition met during the
// last pause still counts. Signals are handled in the background and cannot be checked right after
// they are sent.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(PowerWatchLogind, SleepPausesReleasingTheInhibitorAndTheWakeTellsAndRetakesIt) {
  MockLogind logind;
  // A machine without the mock skips the test instead of failing it.
  if (!logind.ready()) GTEST_SKIP() << "no dbus-daemon or python3-dbusmock";
  PowerFixture f;
  // Declared after the fixture, so the watch is destroyed first and its callbacks do not outlive
  // what they point to.
  auto watch = PowerWatch::start(f.app());
  ASSERT_TRUE(watch) << watch.error();
  EXPECT_TRUE((*watch)->holds_inhibitor());
  EXPECT_EQ(logind.inhibitors(), 1);

  ASSERT_TRUE(logind.prepare_for_sleep(true));
  // Both the pause and the release belong to one sleep. The inhibitor delays the suspend, so it
  // must be given up once the recording is paused, or logind would wait for its timeout.
  ASSERT_TRUE(eventually([&] { return f.state->is_paused() && !(*watch)->holds_inhibitor(); }));
  ASSERT_TRUE(eventually([&] { return logind.inhibitors() == 0; }));
  EXPECT_EQ(f.paused_events(), 1u);

  ASSERT_TRUE(logind.prepare_for_sleep(false));
  ASSERT_TRUE(eventually([&] { return !f.notices().empty(); }));
  EXPECT_EQ(f.notices()[0].payload["reason"], "Your computer slept for less than a minute. Nothing was recorded.");
  // The inhibitor is taken again at the wake; without it the next sleep could begin before the
  // recording is paused.
  EXPECT_TRUE((*watch)->holds_inhibitor());
  EXPECT_TRUE(eventually([&] { return logind.inhibitors() == 1; }));
  EXPECT_TRUE(f.state->is_paused());

  // Destroys the watch inside the result, which must also give up its inhibitor.
  watch->reset();
  EXPECT_TRUE(eventually([&] { return logind.inhibitors() == 0; }));
}

TEST(PowerWatchLogind, WithoutABusTheWatchDoesNotStart) {
  util::testing::ScopedEnv env;
  env.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/corvane-no-bus");
  util::testing::LogCapture logs;
  auto shell = testing::session_shell();
  // A missing bus is reported in the log and nothing is returned, so the caller goes on without
  // power events.
  start_power_watch(*shell);
  EXPECT_EQ(logs.count_containing("[POWER] power watch not started: "), 1u);
}

}  // namespace
}  // namespace corvane::audio::power
