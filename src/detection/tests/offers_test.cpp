// The meeting offers on a headless shell with a consenting notification manager, the recording toast module, a
// fake phase word and readiness, and a hand-set clock: the "mic-detection" events, the detected offer with its
// countdown, not-ready reason and suppression, the ended offer with its replacement and withdrawal.
#include "detection/offers.h"

#include "audio/session/session_state.h"
#include "consented_detection_test.h"
#include "detection_test_support.h"
#include "notifications/manager.h"
#include "notifications/testing/recording_toast_module.h"
#include "notifications/tests/notifications_test_support.h"

namespace corvane::detection {
namespace {

using namespace std::chrono_literals;
using notifications::testing::toast_calls;
using testing::app;
using testing::eventually;
using Clock = std::chrono::steady_clock;

class OffersTest : public testing::ConsentedDetectionTest {
 protected:
  void SetUp() override {
    ConsentedDetectionTest::SetUp();
    if (HasFatalFailure()) return;
    offers = std::make_shared<MeetingOffers>(OfferServices{
        .phase_word = [this] { return word.load(); },
        .ready_for_new_recording = [this] { return ready.load(); },
        .now = [this] { return Clock::time_point(Clock::duration(now.load())); },
        .sleep = [this](Clock::duration d) -> shell::Task<void> {
          co_await shell::sleep_for(1ms);
          if (time_moves_on_sleep) now += d.count();
          ++sleeps;
        }});
    callback = offers->callback(*shell_);
  }

  void advance(Clock::duration by) { now += by.count(); }
  std::size_t shown() const { return toast_calls().shown.size(); }
  bool log_has(std::string_view text) { return eventually([&] { return logs_.count_containing(text) > 0; }); }
  std::vector<std::string> mic_events() {
    std::vector<std::string> out;
    for (const auto& e : shell_->events_named("mic-detection")) out.push_back(util::to_compact(e.payload));
    return out;
  }
  void track(const DetectedApp& tracked) {
    state->tracked_app->value = tracked;
    state->is_tracking->store(true);
  }

  std::atomic<std::uint64_t> word{0};
  std::atomic<bool> ready{true};
  std::atomic<Clock::rep> now{Clock::duration(1h).count()};
  std::atomic<int> sleeps{0};
  std::atomic<bool> time_moves_on_sleep{false};  // the readiness watch's waits move the clock
  std::shared_ptr<MeetingOffers> offers;
  DetectionCallback callback;
  const DetectedApp a = app("org.example.A", "A");
  const DetectedApp b = app("org.example.B", "B");
};

const std::uint64_t kLive = audio::session::CAPTURE_LIVE_BIT;

TEST_F(OffersTest, TwoAppsInOnePollRaiseOneEventAndOneOfferNamingBoth) {
  callback(MicStarted{});  // no new app: nothing at all
  callback(MicStarted{{a, b}, {a, b, app("org.example.A", "A helper")}});
  ASSERT_TRUE(log_has("Meeting detected notification shown successfully"));
  EXPECT_EQ(mic_events(), std::vector<std::string>{
                              R"({"all_apps":[{"bundle_id":"org.example.A","name":"A","icon_path":null},)"
                              R"({"bundle_id":"org.example.B","name":"B","icon_path":null},)"
                              R"({"bundle_id":"org.example.A","name":"A helper","icon_path":null}],)"
                              R"("app":{"bundle_id":"org.example.A","name":"A","icon_path":null},"type":"mic_started"})"});
  auto calls = toast_calls();
  ASSERT_EQ(calls.shown.size(), 1u);
  EXPECT_EQ(calls.shown[0].title, "A - Meeting Detected");
  EXPECT_EQ(calls.shown[0].deep_link, "start_recording");
  EXPECT_EQ(calls.shown[0].auto_fire_after_seconds, 0);
  EXPECT_EQ(calls.dismissals, std::vector<std::string>{"start_recording"});  // an older offer is replaced
  EXPECT_TRUE(eventually([&] { return state->current_apps->value.size() == 3 && state->current_app->value == a; }));
  EXPECT_EQ(offer_app_text(a, {a, b, app("org.example.A", "A helper")}), "A|B");
}

TEST_F(OffersTest, SwitchesCaptureAndSuppressionDecideWhetherAnOfferIsRaised) {
  struct Case {
    const char* what;
    bool offers_on;
    std::uint64_t start_delay;
    std::uint64_t phase;
    double countdown;  // -1: no offer
  };
  const Case cases[] = {
      {"offers on, auto start off", true, 0, 0, 0},
      {"auto start on", true, 15, 0, 15},
      {"offers off, auto start on", false, 15, 0, 15},
      {"offers and auto start off", false, 0, 0, -1},
      {"capture live", true, 15, kLive, -1},
      {"start claimed", true, 15, audio::session::START_CLAIM_BIT, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    notifications::testing::reset_toast_module();
    logs_.clear();
    shell_->clear_events();
    state->offers_enabled->store(c.offers_on);
    state->auto_start_delay->store(c.start_delay);
    word = c.phase;
    callback(MicStarted{{a}, {a}});
    if (c.countdown < 0) {
      if (c.phase != 0) EXPECT_TRUE(log_has("recording already active or starting"));
      EXPECT_EQ(shown(), 0u);
    } else {
      ASSERT_TRUE(eventually([&] { return shown() == 1; }));
      EXPECT_EQ(toast_calls().shown[0].auto_fire_after_seconds, c.countdown);
    }
    EXPECT_EQ(mic_events().size(), 1u);  // the event goes out whatever the offer does
    callback(MicStopped{a, {}});
    ASSERT_TRUE(eventually([&] { return mic_events().size() == 2; }));
  }

  // Suppressed for 10 s after a start from an offer.
  word = 0;
  notifications::testing::reset_toast_module();
  offers->suppress_detected_offers();
  advance(9s);
  callback(MicStarted{{a}, {a}});
  EXPECT_TRUE(log_has("Skipping meeting detected notification - Start Recording recently clicked"));
  EXPECT_EQ(shown(), 0u);
  advance(2s);
  callback(MicStarted{{b}, {b}});
  EXPECT_TRUE(eventually([&] { return shown() == 1; }));
}

TEST_F(OffersTest, NotReadyOffersWaitForReadinessOrAreWithdrawn) {
  state->auto_start_delay->store(15);
  ready = false;
  // Readiness comes back: the ready mark.
  callback(MicStarted{{a}, {a}});
  ASSERT_TRUE(eventually([&] { return shown() == 1; }));
  EXPECT_EQ(toast_calls().shown[0].not_ready_reason, "Finishing the last recording");
  EXPECT_EQ(toast_calls().shown[0].auto_fire_after_seconds, 0);  // no countdown while not ready
  ASSERT_TRUE(eventually([&] { return sleeps.load() >= 2; }));
  ready = true;
  ASSERT_TRUE(eventually([&] { return toast_calls().ready_marks.size() == 1; }));
  static_assert(READINESS_POLL <= 1s, "Start is enabled within a second of readiness");
  EXPECT_EQ(toast_calls().ready_marks[0], "start_recording");

  // It never comes: withdrawn after 300 s.
  notifications::testing::reset_toast_module();
  ready = false;
  time_moves_on_sleep = true;
  callback(MicStarted{{b}, {b}});
  ASSERT_TRUE(log_has("readiness watch expired after 300s; dismissing the stale not-ready panel"));
  EXPECT_EQ(toast_calls().dismissals, (std::vector<std::string>{"start_recording", "start_recording"}));
  EXPECT_TRUE(toast_calls().ready_marks.empty());

  // Auto start on and nothing left: the detected offer is withdrawn.
  notifications::testing::reset_toast_module();
  callback(MicStopped{b, {}});
  EXPECT_EQ(toast_calls().dismissals, std::vector<std::string>{"start_recording"});
}

TEST_F(OffersTest, TheTrackedAppsStopRaisesTheEndedOfferWhileCaptureIsLive) {
  track(a);
  // Capture not live: no offer.
  callback(MicStopped{a, {}});
  EXPECT_TRUE(log_has("Skipping meeting ended notification - no active recording to stop"));
  // Another app's stop: no offer.
  word = kLive;
  callback(MicStopped{b, {a}});
  EXPECT_TRUE(log_has("Non-tracked app stopped using mic, tracked app still active"));
  EXPECT_EQ(shown(), 0u);
  EXPECT_TRUE(mic_events().size() == 1);  // only the stop with nothing left

  state->auto_end_delay->store(60);
  callback(MicStopped{a, {}});
  ASSERT_TRUE(log_has("[ended-toast] answer=shown app=A"));
  ASSERT_EQ(shown(), 1u);
  EXPECT_EQ(toast_calls().shown[0].title, "A - Meeting Ended");
  EXPECT_EQ(toast_calls().shown[0].deep_link, "stop_recording");
  EXPECT_EQ(toast_calls().shown[0].auto_fire_after_seconds, 60);
  EXPECT_TRUE(eventually([&] { return offers->ended_toast_outstanding().load(); }));
  EXPECT_TRUE(toast_calls().dismissals.empty());

  // A second ended offer replaces the outstanding one.
  callback(MicStopped{a, {}});
  ASSERT_TRUE(eventually([&] { return shown() == 2; }));
  // The offer counts as outstanding once its show has answered, a moment after the toast module saw it.
  ASSERT_TRUE(eventually([&] { return logs_.count_containing("[ended-toast] answer=shown app=A") == 2; }));
  ASSERT_TRUE(eventually([&] { return offers->ended_toast_outstanding().load(); }));
  EXPECT_EQ(toast_calls().dismissals, std::vector<std::string>{"stop_recording"});

  // Back with auto stop on: withdrawn, the recording continues.
  notifications::testing::reset_toast_module();
  callback(MicStarted{{a}, {a}});
  ASSERT_TRUE(log_has("[ended-toast] answer=cancelled-reacquired app=A"));
  EXPECT_FALSE(offers->ended_toast_outstanding().load());  // cleared before the line is written
  EXPECT_TRUE(eventually([&] {
    auto d = toast_calls().dismissals;
    return std::find(d.begin(), d.end(), "stop_recording") != d.end();
  }));
}

// Lets held shows answer when a test ends, whatever it asserted, so that the shell can stop.
class LateShowTest : public OffersTest {
 protected:
  // A's ended offer while capture is live, drawn with its show's answer held; then A is back on the microphone
  // and the offer is withdrawn while that answer is still to come.
  void withdraw_while_the_show_is_held() {
    track(a);
    word = kLive;
    state->auto_end_delay->store(60);
    notifications::testing::hold_shows();
    callback(MicStopped{a, {}});
    ASSERT_TRUE(eventually([&] { return shown() == 1; }));  // drawn; its answer held
    callback(MicStarted{{a}, {a}});
    ASSERT_TRUE(log_has("[ended-toast] answer=cancelled-reacquired app=A"));
  }
  // Held shows answer before the shell stops, whatever the test asserted.
  void TearDown() override {
    notifications::testing::release_shows();
    OffersTest::TearDown();
  }
};

// The desktop may answer a show late: the tracked app can come back on the microphone in between, and the
// withdrawal take the panel away before the toast is even drawn.
TEST_F(LateShowTest, AnEndedOfferShownAfterItsWithdrawalIsTakenAwayAgainAndNotOutstanding) {
  ASSERT_NO_FATAL_FAILURE(withdraw_while_the_show_is_held());
  const auto stop_dismissals = [] {
    const auto d = toast_calls().dismissals;
    return std::count(d.begin(), d.end(), "stop_recording");
  };
  ASSERT_TRUE(eventually([&] { return stop_dismissals() == 1; }));  // the withdrawal's
  notifications::testing::release_shows();
  ASSERT_TRUE(log_has("[ended-toast] app=A shown after the offer was withdrawn; taken away again"));
  EXPECT_TRUE(eventually([&] { return stop_dismissals() == 2; }));
  EXPECT_FALSE(offers->ended_toast_outstanding().load());
}

// A show that answers after a newer offer began leaves that offer's toast alone.
TEST_F(LateShowTest, AnEndedOfferShownAfterANewerOneBeganLeavesItsToastAlone) {
  ASSERT_NO_FATAL_FAILURE(withdraw_while_the_show_is_held());
  callback(MicStopped{a, {}});  // the newer offer, begun before the first show answers
  ASSERT_TRUE(eventually([&] { return logs_.count_containing("Showing meeting ended notification for: A") == 2; }));
  notifications::testing::release_shows();
  ASSERT_TRUE(eventually([&] { return logs_.count_containing("[ended-toast] answer=shown app=A") == 2; }));
  EXPECT_TRUE(eventually([&] { return offers->ended_toast_outstanding().load(); }));
  EXPECT_EQ(logs_.count_containing("shown after the offer was withdrawn"), 0u);
}

}  // namespace
}  // namespace corvane::detection
