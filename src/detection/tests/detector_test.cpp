// The detector on a scripted probe: the events of each poll, the ignore list and the re-arm, the health counters,
// and the loop on a hand-driven clock with its watchdog.
#include "detection/detector.h"

#include "detection/state.h"
#include "detection_test_support.h"
#include "util/testing/log_capture.h"

namespace corvane::detection {
namespace {

using namespace testing;
using util::LogLevel;
using util::testing::LogCapture;

// Exercises the microphone detector in two ways: single polls run to completion on the fixture's
// runtime, and the background loop, whose sleeps end only when the test advances a manual clock.
// Scripted probe answers go in, the detector compares each with the list it kept from the previous
// successful poll, and the callback collects the resulting events under a mutex, because the loop
// raises them on runtime threads. Tests of the loop wait until it has gone to sleep before they
// move the clock or read results. Health and interval rules are checked through the counters and
// the captured log lines of this target.
constexpr std::string_view kDetectorTarget = "corvane::detection::detector";

class DetectorTest : public ::testing::Test {
 protected:
  // The detector takes the probe and the clock here, so both must stay declared before it: members
  // are initialised in declaration order. The callback uses the mutex and the event list, which
  // are declared after the detector, so no poll may run until construction is complete.
  DetectorTest() : probe(std::make_shared<ScriptedProbe>()), detector(probe, manual.clock()) {
    detector.set_callback([this](const DetectionEvent& event) {
      std::lock_guard lock(mutex);
      events.push_back(event);
    });
  }
  // Runs before any member is destroyed: the loop is told to stop and a probe call still held by a
  // test is let go while the runtime is there to finish them.
  ~DetectorTest() override {
    detector.stop();
    probe->hold_calls(false);
  }

  // One poll with `answer` scripted; answers the poll's outcome and takes the events it raised.
  util::Status poll(ScriptedProbe::Answer answer) {
    probe->push(std::move(answer));
    return run(runtime, detector.check_mic_usage(runtime, token));
  }
  // Empties the list as it reads it, so each check sees only the events raised since the previous
  // take.
  std::vector<DetectionEvent> take_events() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }

  ManualClock manual;
  std::shared_ptr<ScriptedProbe> probe;
  MicrophoneDetector detector;
  std::mutex mutex;
  std::vector<DetectionEvent> events;
  shell::CancelToken token;
  // Last, so it ends first: dropping the tasks it still holds touches the clock and the event list.
  shell::Runtime runtime{2, 4};
};

TEST_F(DetectorTest, EachPollRaisesTheChangesSinceThePreviousOne) {
  const auto a = app("org.example.A", "A");
  const auto b = app("org.example.B", "B");
  const auto c = app("org.example.C", "C");
  const auto d = app("org.example.D", "D");
  struct Step {
    const char* what;
    std::vector<DetectedApp> answer;
    std::vector<DetectionEvent> events;
  };
  // The order of the steps matters, since each answer is compared with the one before it. For
  // example, {d, b, c} after {b} raises one start whose new apps are {d, c} and whose full list is
  // {d, b, c}; going back to {b} then raises a separate stop for d and for c.
  const std::vector<Step> steps = {
      {"a first user", {a}, {MicStarted{{a}, {a}}}},
      {"nothing changed", {a}, {}},
      {"a rename is no change", {app("org.example.A", "A renamed")}, {}},
      {"one stops while another starts: the stop first", {b}, {MicStopped{a, {b}}, MicStarted{{b}, {b}}}},
      {"two start in one poll, in probe order", {d, b, c}, {MicStarted{{d, c}, {d, b, c}}}},
      {"two stop in one poll, each with the same remaining list", {b}, {MicStopped{d, {b}}, MicStopped{c, {b}}}},
      {"the last one stops", {}, {MicStopped{b, {}}}},
  };
  for (const auto& step : steps) {
    // A failed poll before each step changes nothing: no event, the previous list kept.
    ASSERT_FALSE(poll(util::fail(std::string("server gone"))));
    EXPECT_TRUE(take_events().empty()) << step.what;
    auto outcome = poll(step.answer);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(take_events(), step.events) << step.what;
  }
}

// An exception thrown inside the probe comes back as the poll's error, with its text kept behind a
// prefix, instead of escaping through run().
TEST_F(DetectorTest, AProbeThatBreaksOffIsAnError) {
  probe->throw_next("boom");
  auto outcome = run(runtime, detector.check_mic_usage(runtime, token));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Task join error: boom");
}

TEST_F(DetectorTest, ANewIgnorePatternPurgesSilentlyAndRemovingItReportsTheAppAgain) {
  const auto zoom = app("us.zoom.xos", "Zoom");
  const auto meet = app("org.example.Meet", "Meet");
  ASSERT_TRUE(poll(std::vector{zoom, meet}));
  // Drops the start event of the setup poll, so the empty checks below speak only for the ignore
  // list.
  take_events();

  LogCapture logs;
  // The pattern matches a tracked app in spite of its spaces and capitals, hence one purged entry.
  run(runtime, detector.set_ignored_apps({"  ZOOM "}));
  EXPECT_EQ(logs.messages(LogLevel::Info, kDetectorTarget),
            (std::vector<std::string>{"Updated ignored apps list: 1 apps",
                                      "Purged 1 tracked app(s) matching newly ignored apps"}));
  EXPECT_TRUE(take_events().empty());
  // The probe filters the pattern itself; the purged application simply is no longer reported.
  ASSERT_TRUE(poll(std::vector{meet}));
  EXPECT_EQ(probe->last_patterns(), std::vector<std::string>{"  ZOOM "});
  // Had Zoom stayed in the detector's previous list, an answer of only Meet would have raised a
  // stop for it.
  EXPECT_TRUE(take_events().empty());

  run(runtime, detector.set_ignored_apps({}));
  ASSERT_TRUE(poll(std::vector{zoom, meet}));
  // Meet was in the previous list and Zoom had been purged from it, so only Zoom counts as new
  // while the full list names both.
  EXPECT_EQ(take_events(), (std::vector<DetectionEvent>{MicStarted{{zoom}, {zoom, meet}}}));
}

TEST_F(DetectorTest, ARecordingStopReArmsTheDetectorOnlyWhenTrackingAskedForIt) {
  auto state = std::make_shared<DetectionState>();
  EXPECT_EQ(run(runtime, state->health()), DetectionHealth{});  // no detector in the slot
  // A second detector on the same probe and clock, because the state's slot shares ownership and
  // the fixture's own detector is a plain member. It keeps its own previous list and counters but
  // feeds the same event list.
  auto owned = std::make_shared<MicrophoneDetector>(probe, manual.clock());
  owned->set_callback([this](const DetectionEvent& event) {
    std::lock_guard lock(mutex);
    events.push_back(event);
  });
  state->detector->value = owned;
  // One failure makes the health differ from the default, which shows that the state reads it from
  // the detector in its slot.
  owned->note_poll_outcome(false);
  EXPECT_EQ(run(runtime, state->health()), (DetectionHealth{false, 1}));
  const auto meet = app("org.example.Meet", "Meet");
  auto poll_owned = [&] {
    probe->push(std::vector{meet});
    ASSERT_TRUE(run(runtime, owned->check_mic_usage(runtime, token)));
  };
  poll_owned();
  EXPECT_EQ(take_events().size(), 1u);

  EXPECT_EQ(run(runtime, state->start_tracking(meet)), 1u);
  EXPECT_EQ(state->tracked_app->value, meet);
  EXPECT_TRUE(state->is_tracking->load());
  LogCapture logs;
  run(runtime, state->recording_stopped());
  EXPECT_FALSE(state->tracked_app->value);
  EXPECT_FALSE(state->is_tracking->load());
  // The request is used up by this stop, which is why the second stop further down does not
  // re-arm.
  EXPECT_FALSE(state->rearm_on_stop->load());
  EXPECT_EQ(logs.count_containing("Detector re-armed"), 1u);
  poll_owned();
  // The same answer as before the recording raises a start again, because re-arming made the
  // detector forget that Meet was already in use.
  EXPECT_EQ(take_events(), (std::vector<DetectionEvent>{MicStarted{{meet}, {meet}}}));

  // A stop without a tracked start leaves the detector as it is.
  run(runtime, state->recording_stopped());
  poll_owned();
  EXPECT_TRUE(take_events().empty());
  // The number continues from the first tracked start; the stops in between did not reset it.
  EXPECT_EQ(run(runtime, state->start_tracking(meet)), 2u);
  owned->stop();
}

TEST_F(DetectorTest, HealthReinitialisesOnceDegradesOnceAndRecovers) {
  LogCapture logs;
  // A success with no failures before it is not a recovery and must log nothing.
  detector.note_poll_outcome(true);
  EXPECT_EQ(logs.count_containing("recovered"), 0u);
  EXPECT_EQ(detector.health(), DetectionHealth{});
  EXPECT_EQ(util::to_compact(to_json(detector.health())), R"({"degraded":false,"consecutive_failures":0})");

  // Failures 1 and 2 change only the count, the third reinitialises the probe and the sixth marks
  // the detector degraded. The seventh shows that neither the reinitialisation nor the messages
  // repeat within one run of failures.
  for (int i = 1; i <= 7; ++i) {
    detector.note_poll_outcome(false);
    EXPECT_EQ(probe->reinitializations(), i >= 3 ? 1 : 0) << i;
    EXPECT_EQ(detector.health().degraded, i >= 6) << i;
  }
  EXPECT_EQ(detector.health(), (DetectionHealth{true, 7}));
  EXPECT_EQ(logs.messages(LogLevel::Warn, kDetectorTarget),
            std::vector<std::string>{"meeting detection: 3 consecutive probe failures, attempting reinitialize"});
  EXPECT_EQ(logs.messages(LogLevel::Error, kDetectorTarget),
            std::vector<std::string>{
                "meeting detection degraded: 6 consecutive probe failures; last recovery attempt failed"});
  detector.note_poll_outcome(true);
  EXPECT_EQ(logs.messages(LogLevel::Info, kDetectorTarget),
            std::vector<std::string>{"detection recovered after 7 consecutive failures"});
  EXPECT_EQ(detector.health(), DetectionHealth{});

  // A new run of failures may reinitialise again.
  for (int i = 0; i < 3; ++i) detector.note_poll_outcome(false);
  // The count is a total: one from the first run and one from this, allowed because the success in
  // between ended that run.
  EXPECT_EQ(probe->reinitializations(), 2);
}

TEST_F(DetectorTest, TheIntervalIsKeptWithinOneToSixtySeconds) {
  struct Case {
    std::uint64_t given;
    std::uint64_t used;
    bool warned;
  };
  for (const Case c : {Case{0, 1, true}, Case{1, 1, false}, Case{60, 60, false}, Case{61, 60, true}}) {
    LogCapture logs;
    run(runtime, detector.set_check_interval(c.given));
    EXPECT_EQ(logs.count_containing(fmt::format("check_interval_seconds {} out of range, clamped to {}", c.given,
                                                c.used)),
              c.warned ? 1u : 0u);
    EXPECT_EQ(logs.count_containing(fmt::format("Updated check interval to {} seconds", c.used)), 1u);
  }
}

// The result is the larger of three intervals and 15, so 5 still gives 15 and 6 is the first to
// exceed it. UINT64_MAX is divisible by 3, so a third of it still fits exactly; one more would
// overflow and gives no value.
TEST(Watchdog, ThreeIntervalsButAtLeastFifteenSeconds) {
  EXPECT_EQ(watchdog_seconds(1), 15u);
  EXPECT_EQ(watchdog_seconds(5), 15u);
  EXPECT_EQ(watchdog_seconds(6), 18u);
  EXPECT_EQ(watchdog_seconds(60), 180u);
  EXPECT_EQ(watchdog_seconds(UINT64_MAX / 3), UINT64_MAX / 3 * 3);
  EXPECT_EQ(watchdog_seconds(UINT64_MAX / 3 + 1), std::nullopt);
}

TEST_F(DetectorTest, TheLoopPollsAtOnceThenEveryIntervalUntilStopped) {
  // Six seconds gives a watchdog of 18, so waiting for a 6 s sleep can only mean the pause between
  // polls.
  run(runtime, detector.set_check_interval(6));
  const auto meet = app("org.example.Meet", "Meet");
  probe->push(std::vector{meet});
  LogCapture logs;
  detector.start(runtime);
  detector.start(runtime);
  EXPECT_EQ(logs.count_containing("Microphone detection already running"), 1u);
  EXPECT_EQ(logs.count_containing("Starting microphone detection on platform: Scripted"), 1u);

  // The pause starts after the poll has finished, so the calls and events can be read without a
  // race.
  ASSERT_TRUE(manual.wait_for_sleep(6s));
  EXPECT_EQ(probe->calls(), 1);
  EXPECT_EQ(take_events(), (std::vector<DetectionEvent>{MicStarted{{meet}, {meet}}}));
  manual.advance(6s);
  ASSERT_TRUE(eventually([&] { return probe->calls() == 2; }));
  ASSERT_TRUE(manual.wait_for_sleep(6s));

  detector.stop();
  EXPECT_FALSE(detector.is_running());
  ASSERT_TRUE(eventually([&] { return manual.pending().empty(); }));  // the sleep was cut
  // Moves well past the interval, where a loop that was still alive would have polled again.
  manual.advance(60s);
  EXPECT_EQ(probe->calls(), 2);

  // A stopped detector starts a new loop, which polls at once.
  detector.start(runtime);
  ASSERT_TRUE(eventually([&] { return probe->calls() == 3; }));
  detector.stop();
}

TEST_F(DetectorTest, AHangingProbeFailsAtTheWatchdogAndIsNeverRunTwice) {
  LogCapture logs;
  // Must be set before the start, or the first poll could finish before it is held.
  probe->hold_calls(true);
  detector.start(runtime);
  ASSERT_TRUE(eventually([&] { return probe->calls() == 1; }));
  ASSERT_TRUE(manual.wait_for_sleep(15s));  // the watchdog of a 5 s interval
  manual.advance(15s);
  // The loop reaches this pause only after it has given up on the poll, so the warning and the
  // failure count are already in place.
  ASSERT_TRUE(manual.wait_for_sleep(5s));
  EXPECT_EQ(logs.messages(LogLevel::Warn, kDetectorTarget),
            std::vector<std::string>{"Microphone detection poll exceeded watchdog (15s) — treating as failed poll"});
  EXPECT_EQ(detector.health().consecutive_failures, 1u);

  // The next poll finds the abandoned probe still running: it fails without a second probe.
  manual.advance(5s);
  ASSERT_TRUE(eventually([&] { return detector.health().consecutive_failures == 2; }));
  EXPECT_EQ(probe->calls(), 1);
  EXPECT_EQ(logs.count_containing("Error during microphone detection: previous probe still running"), 1u);

  // Once the abandoned probe has ended (its answer dropped), polls probe again and recover.
  probe->push(std::vector{app("org.example.Meet", "Meet")});
  probe->hold_calls(false);
  // The held call must have ended before the clock moves, otherwise the next poll could find it
  // still running and fail too.
  ASSERT_TRUE(eventually([&] { return probe->finished() == 1; }));
  EXPECT_TRUE(take_events().empty());
  ASSERT_TRUE(manual.wait_for_sleep(5s));
  manual.advance(5s);
  ASSERT_TRUE(eventually([&] { return detector.health().consecutive_failures == 0; }));
  EXPECT_EQ(probe->calls(), 2);
  EXPECT_EQ(logs.count_containing("detection recovered after 2 consecutive failures"), 1u);
  EXPECT_EQ(take_events().size(), 1u);
}

TEST_F(DetectorTest, AThrowingCallbackCountsAsAFailedPollAndTheLoopGoesOn) {
  detector.set_callback([](const DetectionEvent&) { throw std::runtime_error("callback broke"); });
  probe->push(std::vector{app("org.example.Meet", "Meet")});
  LogCapture logs;
  detector.start(runtime);
  ASSERT_TRUE(manual.wait_for_sleep(5s));
  EXPECT_EQ(logs.count_containing("Microphone detection poll panicked: callback broke — treating as failed poll"), 1u);
  // The probe itself answered; the exception from the callback alone makes this poll a failure.
  EXPECT_EQ(detector.health().consecutive_failures, 1u);
  manual.advance(5s);
  ASSERT_TRUE(eventually([&] { return probe->calls() == 2; }));
}

}  // namespace
}  // namespace corvane::detection
