// The toast answers on a headless shell: a start from an offer (tray state, tracking and its generation, the
// start watchdog, the revocation), the fire-time re-checks of the countdown start and stop with their decline
// reasons and notices, the once-only ended-toast log and the unknown word.
#include "detection/actions.h"

#include <fstream>

#include "audio/session/session_state.h"
#include "consented_detection_test.h"
#include "detection_test_support.h"
#include "notifications/manager.h"
#include "notifications/testing/recording_toast_module.h"
#include "notifications/tests/notifications_test_support.h"

namespace corvane::detection {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using notifications::testing::toast_calls;
using testing::app;
using testing::eventually;
using testing::ScriptedProbe;
using Clock = std::chrono::steady_clock;

// Connects MeetingActions to a DetectionControl and MeetingOffers whose surroundings are scripted:
// the probe, the clock, the recording state, the tray, the stop and the event tracking. The
// callbacks may run on the runtime's threads, so what they share with the test body is either
// atomic or guarded by `mutex`.
class ActionsTest : public testing::ConsentedDetectionTest {
 protected:
  void SetUp() override {
    ConsentedDetectionTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // before the rest builds on a half-made fixture.
    if (HasFatalFailure()) return;
    auto offers = std::make_shared<MeetingOffers>(OfferServices{
        .phase_word = [this] { return word.load(); },
        .ready_for_new_recording = [this] { return ready.load(); },
        .now = [this] { return Clock::time_point(Clock::duration(now.load())); },
        .sleep = [this](Clock::duration d) -> shell::Task<void> {
          // A sleep takes about 1 ms of real time and then moves `now` by the full duration asked
          // for, so a 20 s sleep ends almost at once with the clock 20 s further on. Sleeps
          // running side by side each add their own duration.
          co_await shell::sleep_for(1ms);
          now += d.count();
        }});
    DetectionDeps deps;
    deps.make_platform = [this] { return util::Result<std::shared_ptr<PlatformDetector>>(probe); };
    deps.config_file = [this] { return util::Result<fs::path>(config_file()); };
    deps.offers = offers;
    control = std::make_shared<DetectionControl>(std::move(deps));
    ActionServices services;
    services.tray.update_menu = [this](shell::Shell&) { ++tray_refreshes; };
    services.tray.set_state = [this](shell::Shell&, std::string_view s) {
      std::lock_guard lock(mutex);
      tray_states.emplace_back(s);
    };
    services.stop = [this](shell::Shell&) -> shell::Task<util::Status> {
      ++stops;
      co_return util::ok();
    };
    services.detection_origin = [this] {
      std::lock_guard lock(mutex);
      return origin;
    };
    services.track_event = [this](std::string_view name, const std::map<std::string, std::string>& p) {
      std::lock_guard lock(mutex);
      // at() throws when an event lacks "kind" or "reason", so an incomplete event cannot pass
      // unnoticed.
      tracked_events.push_back(std::string(name) + " " + p.at("kind") + " " + p.at("reason"));
    };
    actions = std::make_shared<MeetingActions>(control, services);
  }

  fs::path config_file() const { return tmp_.path() / "meeting_detection_config.json"; }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next answer is sent.
  void write_config(std::string_view text) { std::ofstream(config_file(), std::ios::binary) << text; }
  void answer(const std::string& link, const std::string& toast = "toast-1") {
    actions->handle_notification_action(*shell_, toast, link);
  }
  // Polls, because an answer may do its work on another task. It matches any line since the last
  // logs_.clear(), so a test that repeats a step must clear the log first.
  bool log_has(std::string_view text) { return eventually([&] { return logs_.count_containing(text) > 0; }); }
  std::vector<std::string> start_events() {
    std::vector<std::string> out;
    for (const auto& e : shell_->events_named("tray-start-recording")) out.push_back(util::to_compact(e.payload));
    return out;
  }
  // Writes the fields directly instead of calling start_tracking: the generation and
  // `rearm_on_stop` stay as they were, and no lock is taken, so call it before the first answer is
  // sent.
  void track(const DetectedApp& tracked) {
    state->tracked_app->value = tracked;
    state->is_tracking->store(true);
  }

  std::shared_ptr<ScriptedProbe> probe = std::make_shared<ScriptedProbe>();
  std::atomic<std::uint64_t> word{0};
  std::atomic<bool> ready{true};
  // Starts at one hour rather than zero, which leaves room for times that lie before the first
  // step.
  std::atomic<Clock::rep> now{Clock::duration(1h).count()};
  std::atomic<int> tray_refreshes{0};
  std::atomic<int> stops{0};
  std::mutex mutex;
  std::vector<std::string> tray_states;
  std::vector<std::string> tracked_events;
  std::optional<std::string> origin;
  // Declared after the members that the callbacks reach through `this`, so the fixture releases
  // its hold on these two before those members are destroyed.
  std::shared_ptr<DetectionControl> control;
  std::shared_ptr<MeetingActions> actions;
  const DetectedApp a = app("org.example.A", "A");
};

TEST_F(ActionsTest, AStartFromAnOfferArmsTrackingAndGivesUpWithoutARecording) {
  // B stands first, so the later revocation line for A shows that the name in the link picks the
  // application, not its place in the list.
  state->current_apps->value = {app("org.example.B", "B"), a};
  answer("start_recording:A");
  answer("start_recording:A");  // a second start while the first runs is ignored
  EXPECT_TRUE(log_has("Recording start already in progress, ignoring duplicate start request"));
  ASSERT_TRUE(eventually([&] { return start_events().size() == 1; }));
  EXPECT_EQ(start_events()[0], "1");  // the arm generation
  {
    std::lock_guard lock(mutex);
    // A single entry also shows that the duplicate request had not touched the tray.
    EXPECT_EQ(tray_states, std::vector<std::string>{"Starting"});
  }
  EXPECT_TRUE(state->is_tracking->load());
  EXPECT_TRUE(control->offers()->is_detection_notification_suppressed());

  // No recording came: the watchdog gives up after 20 s with a tray refresh, no notice for a click.
  ASSERT_TRUE(log_has("Start request produced no recording within 20s"));
  EXPECT_TRUE(eventually([&] { return tray_refreshes.load() == 1; }));
  // After 150 s the tracking it armed is revoked.
  ASSERT_TRUE(log_has("revoked meeting-end tracking for A"));
  EXPECT_FALSE(state->is_tracking->load());
  EXPECT_TRUE(toast_calls().shown.empty());

  // A start re-armed in the meantime is left alone; without a current app the start carries true.
  logs_.clear();
  // The first start left one event behind; without this the wait for one event below would succeed
  // on the old one.
  shell_->clear_events();
  state->current_app->value = a;
  answer("start_recording");
  ASSERT_TRUE(eventually([&] { return start_events().size() == 1; }));
  EXPECT_EQ(start_events()[0], "2");
  (void)testing::run(shell_->runtime(), state->start_tracking(a));
  // The direct start_tracking call moved the generation from 2 to 3, so the clean-up belonging to
  // start 2 finds a number that is not its own and keeps `is_tracking` set.
  ASSERT_TRUE(log_has("but tracking was re-armed since - leaving it alone"));
  EXPECT_TRUE(state->is_tracking->load());
}

TEST_F(ActionsTest, CountdownStartsAreCheckedAgainAtFireTime) {
  // `users` is what the probe reports, `reason` the end of the expected log line, and `notice`
  // tells whether the user is shown a toast about the decline.
  struct Case {
    const char* what;
    std::string config;
    std::vector<DetectedApp> users;
    bool ready;
    std::string reason;
    bool notice;
  };
  // In the last three rows exactly one of the conditions fails (the application present, the
  // switch on, the state ready) and the other two hold, so each reason can be traced to one cause.
  const Case cases[] = {
      {"settings not UTF-8", "\xff\xfe", {}, true, "could not read detection config", true},
      {"app gone", R"({"auto_record_start_enabled": true})", {}, true, "the situation the panel described no longer holds", false},
      {"switch off", R"({"auto_record_start_enabled": false})", {a}, true,
       "the automatic switch was turned off during the countdown", false},
      {"not ready", R"({"auto_record_start_enabled": true})", {a}, false, "recording state no longer permits it", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Toasts and log lines outlive a row: the toast of the first row would break the check for no
    // toast in the second.
    notifications::testing::reset_toast_module();
    logs_.clear();
    write_config(c.config);
    if (!c.notice) probe->push(c.users);  // an unreadable file probes nothing
    ready = c.ready;
    answer("auto_start_recording");
    // Waiting for the decline first means the checks below look at a decided answer. The lambda
    // runs only when the assertion fails and adds the captured log to the message.
    ASSERT_TRUE(log_has("[detected-toast] answer=auto-declined reason=" + c.reason)) << [&] {
      std::string all;
      for (const auto& l : logs_.lines()) all += l.message + "\n";
      return all;
    }();
    if (c.notice) {
      ASSERT_TRUE(eventually([] { return toast_calls().shown.size() == 1; }));
      EXPECT_EQ(toast_calls().shown[0].title, "Recording did not start");
      EXPECT_NE(toast_calls().shown[0].message.find("your meeting"), std::string::npos);
      std::lock_guard lock(mutex);
      // `tracked_events` is not cleared between rows; the exact comparison holds because the one
      // row with a notice comes first.
      EXPECT_EQ(tracked_events, std::vector<std::string>{"auto_record_action_failed start revalidation_error"});
    } else {
      EXPECT_TRUE(toast_calls().shown.empty());
    }
  }
  // No row clears the shell's events, so this one check covers all four declines, and the single
  // event awaited below can only come from the last answer.
  EXPECT_TRUE(start_events().empty());

  // Everything holds: the start goes ahead as a click would.
  write_config(R"({"auto_record_start_enabled": true})");
  probe->push(std::vector<DetectedApp>{a});
  ready = true;
  state->current_apps->value = {a};
  answer("auto_start_recording:A");
  EXPECT_TRUE(eventually([&] { return start_events().size() == 1; }));
}

TEST_F(ActionsTest, CountdownStopsStopOnlyTheRecordingTheyWereRaisedFor) {
  // Everything a stop needs is set up here: the switch on, A tracked, a live capture and no
  // microphone users. Only `origin` changes between the two answers, so it alone decides whether
  // the stop happens.
  write_config(R"({"auto_record_end_enabled": true})");
  track(a);
  word = audio::session::CAPTURE_LIVE_BIT;
  probe->push(std::vector<DetectedApp>{});
  {
    std::lock_guard lock(mutex);
    origin = "org.example.Other";
  }
  answer("auto_stop_recording", "toast-1");
  ASSERT_TRUE(log_has("Auto-stop declined at fire time: the live recording is not the one this countdown was raised for"));
  // Read after the decline was logged; checked any earlier, a zero might only mean that the answer
  // was still being worked on.
  EXPECT_EQ(stops.load(), 0);

  {
    std::lock_guard lock(mutex);
    origin = a.bundle_id;
  }
  // Uses a new toast id, because a toast logs only its first answer and the line counted below
  // would otherwise be missing.
  answer("auto_stop_recording", "toast-2");
  ASSERT_TRUE(eventually([&] { return stops.load() == 1; }));
  EXPECT_EQ(logs_.count_containing("[ended-toast] answer=auto-stopped app=A"), 1u);
  // The scripted stop merely counts its calls, so the tracking must be ended by code outside it.
  EXPECT_TRUE(eventually([&] { return !state->is_tracking->load(); }));
}

// Both answers carry the id "toast-9". The unseen countdown is logged but leaves the toast
// outstanding; the later click still stops the recording and clears the flag, yet adds no second
// line.
TEST_F(ActionsTest, EachEndedToastLogsItsFirstAnswerOnlyAndUnknownWordsAreIgnored) {
  track(a);
  control->offers()->ended_toast_outstanding().store(true);
  answer("auto_stop_unseen", "toast-9");
  ASSERT_TRUE(log_has("[ended-toast] answer=auto-declined app=A reason=the countdown was never visible on screen"));
  EXPECT_TRUE(control->offers()->ended_toast_outstanding().load());
  answer("stop_recording", "toast-9");
  ASSERT_TRUE(eventually([&] { return stops.load() == 1; }));
  EXPECT_FALSE(control->offers()->ended_toast_outstanding().load());
  // The text ends before the answer word, so it counts declined and accepted answers alike.
  EXPECT_EQ(logs_.count_containing("[ended-toast] answer="), 1u);

  // Begins with a known word but has no colon after it, so matching by prefix alone would wrongly
  // start a recording.
  answer("start_recordingX");
  // Counted without waiting, so the line must be written before the handler returns.
  EXPECT_EQ(logs_.count_containing("Unknown deep_link 'start_recordingX' — ignoring"), 1u);
  EXPECT_TRUE(start_events().empty());
}

}  // namespace
}  // namespace corvane::detection
