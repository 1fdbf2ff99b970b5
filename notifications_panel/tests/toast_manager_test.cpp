/*
 * Drives a ToastManager against a hand-advanced clock and a recording renderer, so slide-ins,
 * countdowns, fades and re-packs are checked without real time or windows. Both callbacks append
 * to one `sent` list, which lets a test compare what was answered and in which order. Tests build
 * a request, show it, act through the renderer, the manager or the clock, then read the recorded
 * window state. Window indices count the windows created so far in a test, closed ones included,
 * so they do not shift when a toast goes away.
 */
#include "notifications_panel/toast_manager.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "notifications_panel/testing/fake_toast_clock.h"
#include "notifications_panel/testing/fake_toast_renderer.h"

namespace corvane::notifications_panel {
namespace {

using testing::FakeToastClock;
using testing::FakeToastRenderer;

// One recorded callback. The defaulted equality lets whole lists be compared, so an extra, missing
// or swapped answer fails a test; a dismissal has no link and records "".
struct Sent {
  std::string what;  // "confirm" or "dismiss"
  std::string id;
  std::string link;
  bool operator==(const Sent&) const = default;
};

class ToastManagerTest : public ::testing::Test {
 protected:
  // Order matters here: the manager takes the clock and the renderer at construction, and members
  // are destroyed in reverse, so the manager goes before the lists its callbacks write to.
  FakeToastClock clock;
  FakeToastRenderer renderer;
  std::vector<Sent> sent;
  // Entry i is the time of `sent[i]` only while a test does not clear `sent`, because the tests
  // that clear it leave this list alone.
  std::vector<double> sent_at;
  ToastManager manager{clock, renderer,
                       ToastCallbacks{[this](const std::string& id, const std::string& link) {
                                        sent.push_back({"confirm", id, link});
                                        sent_at.push_back(clock.now());
                                      },
                                      [this](const std::string& id) {
                                        sent.push_back({"dismiss", id, ""});
                                        sent_at.push_back(clock.now());
                                      }}};

  // Empty `link` and `button` leave the optionals unset instead of holding an empty string. A
  // `timeout` of 0 makes a toast that stays.
  static ToastRequest ordinary(std::string link = "", std::string button = "", double timeout = 0) {
    ToastRequest r;
    r.title = "Title";
    r.message = "Body";
    if (!link.empty()) r.deep_link = link;
    if (!button.empty()) r.button_title = button;
    r.timeout_seconds = timeout;
    return r;
  }
  // The link decides between start and stop toast, a `countdown` of 0 means none, and `apps`
  // separates names with "|": "A|B" gives a chooser on a start toast.
  static ToastRequest meeting(const std::string& link, double countdown = 0, std::string apps = "",
                              std::string reason = "") {
    ToastRequest r;
    r.title = "Meeting detected";
    r.deep_link = link;
    r.auto_fire_after_seconds = countdown;
    if (!apps.empty()) r.app_name = apps;
    r.not_ready_reason = std::move(reason);
    return r;
  }
  // Shows a toast and lets its slide-in run out; answers its id.
  std::string show(const ToastRequest& r) {
    // The newest toast is the last live one, so back() needs the request to have produced a toast;
    // tests without a work area call the manager directly. Countdowns and timeouts start at the
    // end of the slide-in, so their full time is still ahead when this returns.
    manager.create_and_show_notification(r);
    clock.advance(SLIDE_IN_SECONDS);
    return manager.live().back()->id();
  }
  // Puts the toast's id into each expected answer, since ids are only known once a toast exists.
  std::vector<Sent> answers(const std::string& id, std::initializer_list<std::pair<const char*, const char*>> list) {
    std::vector<Sent> out;
    for (const auto& [what, link] : list) out.push_back({what, id, link});
    return out;
  }
};

TEST_F(ToastManagerTest, VisibleCountdownCountsDownThenConfirmsTheFirstApplicationAndDismisses) {
  manager.create_and_show_notification(meeting("start_recording", 15, "A|B"));
  auto& w = renderer.window(0);
  EXPECT_EQ(w.status_line, "Recording starts in 15s");  // at once, before the slide-in ends
  const double shown = clock.now();
  clock.advance(SLIDE_IN_SECONDS);
  // The 15 seconds count from the end of the slide-in, not from creation.
  const double deadline = clock.now() + 15;
  const std::string id = manager.live().front()->id();
  EXPECT_EQ(id.size(), 36u);
  // Upper-casing must change nothing: the id may hold no lower-case letter.
  EXPECT_EQ(id, [&] {
    std::string u = id;
    for (auto& c : u) c = static_cast<char>(std::toupper(c));
    return u;
  }());
  EXPECT_TRUE(w.drain_running);
  EXPECT_EQ(w.drain_seconds, 15);

  std::vector<std::string> seen{w.status_line};
  // Small steps sample the status line often enough to catch each second, and only changes are
  // recorded. The limit of 30 seconds ends the loop if the countdown never fires.
  while (sent.empty() && clock.now() < shown + 30) {
    clock.advance(0.05);
    if (w.status_line != seen.back()) seen.push_back(w.status_line);
  }
  std::vector<std::string> expected;
  // Sixteen texts, from 15 down to and including 0; a skipped or repeated second breaks the
  // comparison.
  for (int n = 15; n >= 0; --n) expected.push_back("Recording starts in " + std::to_string(n) + "s");
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(sent, answers(id, {{"confirm", "auto_start_recording:A"}, {"dismiss", ""}}));
  ASSERT_EQ(sent_at.size(), 2u);
  // Expiry is noticed on a tick, so it may come up to one tick late but never early.
  EXPECT_GE(sent_at[0], deadline);
  EXPECT_LE(sent_at[0], deadline + COUNTDOWN_TICK_SECONDS);
  EXPECT_EQ(w.alpha, 0);  // fading
  clock.advance(FADE_OUT_SECONDS);
  EXPECT_TRUE(w.closed);
  EXPECT_TRUE(manager.live().empty());
  EXPECT_EQ(clock.pending(), 0u);  // no timer left behind
}

TEST_F(ToastManagerTest, UnseenExpiryFallsBackToAPassiveToast) {
  struct Case {
    std::string link;
    const char* word;
  };
  for (const Case& c : {Case{"start_recording", "auto_start_unseen"}, Case{"stop_recording", "auto_stop_unseen"}}) {
    SCOPED_TRACE(c.link);
    sent.clear();
    // Taken before the toast is shown, the size is the index its window will get.
    const auto index = renderer.windows.size();
    const auto id = show(meeting(c.link, 5, "Zoom"));
    auto& w = renderer.window(index);
    // Visibility is changed after the slide-in and before the deadline, so it is the state at
    // expiry that counts.
    w.visible = false;
    clock.advance(5);
    // A single confirm and no dismiss: the toast stays up and waits for the user.
    EXPECT_EQ(sent, answers(id, {{"confirm", c.word}}));
    EXPECT_EQ(w.status_line, WAITING_FOR_YOU);
    EXPECT_TRUE(w.drain_frozen);
    EXPECT_FALSE(w.drain_running);
    // Only the start toast has a decline button to hide.
    EXPECT_EQ(w.hidden,
              (c.link == "start_recording" ? std::vector<bool>{false, true} : std::vector<bool>{false, false}));
    clock.advance(120);
    EXPECT_FALSE(w.closed);
    EXPECT_EQ(sent.size(), 1u);
    // The passive toast would otherwise live on and share the stack with the next case.
    manager.dismiss_all(c.link);
    clock.advance(FADE_OUT_SECONDS);
  }
}

TEST_F(ToastManagerTest, StopCountdownConfirmsAutoStopAndAStopToastNeverTimesOut) {
  ToastRequest r = meeting("stop_recording", 10, "Zoom");
  r.timeout_seconds = 3;  // cancelled by the countdown
  const auto id = show(r);
  // By now the 3 second timeout would have closed the toast if it were still running.
  clock.advance(5);
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(renderer.window(0).closed);
  clock.advance(5);
  // The application name is not part of a stop link, although the request carries "Zoom".
  EXPECT_EQ(sent, answers(id, {{"confirm", "auto_stop_recording"}, {"dismiss", ""}}));
}

TEST_F(ToastManagerTest, ASixthToastPushesOutTheTopOneAndEndsAtTheBottom) {
  for (int i = 0; i < 5; ++i) show(ordinary());
  // Four toasts of 64 plus 10 spacing stand above the fifth: 15 + 296 = 311.
  EXPECT_EQ(renderer.window(4).frame.y, 15 + 4 * 74);
  // Not show(), because the state before the fade has run out is what matters: the pushed-out
  // toast has already left the live list while its window still fades.
  manager.create_and_show_notification(ordinary());
  EXPECT_EQ(manager.live().size(), 5u);
  EXPECT_EQ(renderer.window(0).alpha, 0);                             // fading, silently
  // The new toast is placed below the four remaining live ones, also at 311, while window 4 has
  // not yet risen to 237.
  EXPECT_EQ(renderer.window(5).frame.y, renderer.window(4).frame.y);  // level with the last one
  clock.advance(FADE_OUT_SECONDS);
  EXPECT_TRUE(renderer.window(0).closed);
  for (std::size_t i = 1; i <= 5; ++i) {
    // Windows 1 to 5 now fill the five slots, from 15 to 311. The x is 1600 - 380 - 15 = 1205.
    EXPECT_EQ(renderer.window(i).frame, (Rect{1600 - 395, 15 + (i - 1) * 74.0, 380, 64})) << i;
  }
  EXPECT_EQ(renderer.window(4).last_seconds, REPACK_SECONDS);  // risen to make room
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(renderer.open_count(), 5u);
}

TEST_F(ToastManagerTest, WhenAMiddleToastClosesTheOnesBelowRiseAfterItsFade) {
  show(ordinary());
  const auto middle = show(meeting("stop_recording"));  // a detection toast takes the top slot while sliding in
  show(ordinary());
  EXPECT_EQ(renderer.window(1).frame.y, 15);
  manager.reposition_notifications(false);  // the stack in on-screen order: 0 and 1 share the top, oldest first
  EXPECT_EQ(renderer.window(0).frame.y, 15);
  // Centred at 1600 / 2 - 380 / 2 = 610, and below the first toast at 15 + 64 + 10 = 89. The third
  // follows at 89 + 120 + 10 = 219.
  EXPECT_EQ(renderer.window(1).frame, (Rect{800 - 190, 89, 380, 120}));
  EXPECT_EQ(renderer.window(2).frame.y, 219);

  renderer.press_close(1);
  EXPECT_EQ(sent, answers(middle, {{"dismiss", ""}}));
  clock.advance(FADE_OUT_SECONDS / 2);
  EXPECT_EQ(renderer.window(2).frame.y, 219);  // not before the fade has run out
  clock.advance(FADE_OUT_SECONDS / 2);
  // The third toast takes over the closed one's top: 219 - 130 = 89.
  EXPECT_EQ(renderer.window(2).frame.y, 219 - 120 - 10);
  EXPECT_EQ(renderer.window(2).last_seconds, REPACK_SECONDS);
}

// A not-ready reason disables the start button only without a countdown. With one, the countdown
// text takes the status line and both buttons stay enabled.
TEST_F(ToastManagerTest, MarkReadyEnablesANotReadyStartAndLeavesOthersAlone) {
  show(meeting("start_recording", 0, "", "Microphone busy"));
  const auto counting = show(meeting("start_recording", 30, "Zoom", "Microphone busy"));
  auto& ready = renderer.window(0);
  auto& countdown = renderer.window(1);
  EXPECT_EQ(ready.status_line, "Microphone busy");
  renderer.press(0, "Start Recording");  // disabled: nothing
  EXPECT_TRUE(sent.empty());

  manager.mark_ready("start_recording:");  // exact comparison: no match
  EXPECT_EQ(ready.enabled, std::vector<bool>{false});
  manager.mark_ready("start_recording");
  EXPECT_EQ(ready.enabled, std::vector<bool>{true});
  EXPECT_EQ(ready.status_line, WAITING_FOR_YOU);
  // Still the full 30, as no time has passed since this toast's slide-in ended.
  EXPECT_EQ(countdown.status_line, "Recording starts in 30s");
  EXPECT_EQ(countdown.enabled, (std::vector<bool>{true, true}));

  const auto first = manager.live().front()->id();
  renderer.press(0, "Start Recording");
  // Without an application name the label is "Meeting", and that text goes into the link.
  EXPECT_EQ(sent, answers(first, {{"confirm", "start_recording:Meeting"}, {"dismiss", ""}}));
  (void)counting;
}

TEST_F(ToastManagerTest, DismissAllMatchesExactDeepLinksOnlyAndSendsNothing) {
  show(ordinary());
  show(ordinary("open_meeting"));
  show(meeting("start_recording", 10));
  // An empty link must not match the ordinary toast that has no deep link.
  manager.dismiss_all("");
  manager.dismiss_all("start_recording:Zoom");
  clock.advance(1);
  EXPECT_EQ(renderer.open_count(), 3u);
  manager.dismiss_all("start_recording");
  clock.advance(FADE_OUT_SECONDS);
  EXPECT_TRUE(renderer.window(2).closed);
  EXPECT_EQ(renderer.open_count(), 2u);
  // Well past the 10 second countdown, so a timer surviving the dismissal would show up in `sent`.
  clock.advance(30);
  EXPECT_TRUE(sent.empty());  // nor did the countdown fire
}

TEST_F(ToastManagerTest, DetectionChooserAndButtons) {
  {
    const auto id = show(meeting("start_recording", 0, "A|B"));
    EXPECT_EQ(renderer.window(0).selected, 0u);
    renderer.window(0).selected = 1;
    renderer.press(0, "Start Recording");
    EXPECT_EQ(sent, answers(id, {{"confirm", "start_recording:B"}, {"dismiss", ""}}));
  }
  // `select` is the chooser entry picked before the press; none leaves the window's selection as
  // it is. `expected` holds no ids because the toast is only created in the loop.
  struct Case {
    ToastRequest request;
    std::optional<std::size_t> select;
    const char* button;
    std::vector<std::pair<const char*, const char*>> expected;  // empty: nothing sent
  };
  // "A|" splits into "A" and an empty name, so entry 1 gives "start_recording:" with nothing after
  // the colon. Stop links carry no name at all.
  const std::vector<Case> cases = {
      {meeting("start_recording"),
       std::nullopt,
       "Start Recording",
       {{"confirm", "start_recording:Meeting"}, {"dismiss", ""}}},
      {meeting("start_recording", 0, "A|"), 1, "Start Recording", {{"confirm", "start_recording:"}, {"dismiss", ""}}},
      {meeting("start_recording", 20, "A|"), 1, "Start now", {{"confirm", "start_recording:"}, {"dismiss", ""}}},
      {meeting("start_recording", 20, "A"), std::nullopt, "Don't start yet", {}},
      {meeting("stop_recording", 0, "A"),
       std::nullopt,
       "Stop Recording",
       {{"confirm", "stop_recording"}, {"dismiss", ""}}},
      {meeting("stop_recording", 0, "A"),
       std::nullopt,
       "Don't stop yet",
       {{"confirm", "continue_recording"}, {"dismiss", ""}}},
      {meeting("stop_recording", 20, "A"), std::nullopt, "End now", {{"confirm", "stop_recording"}, {"dismiss", ""}}},
      {meeting("stop_recording", 20, "A"),
       std::nullopt,
       "Don't end yet",
       {{"confirm", "continue_recording"}, {"dismiss", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    sent.clear();
    const auto index = renderer.windows.size();
    const auto id = show(c.request);
    // The choice has to be set before the press, which builds its link from the current selection.
    if (c.select) renderer.window(index).selected = c.select;
    renderer.click_body(index);  // the body of a detection toast does nothing
    EXPECT_TRUE(sent.empty());
    renderer.press(index, c.button);
    std::vector<Sent> expected;
    for (const auto& [what, link] : c.expected) expected.push_back({what, id, link});
    EXPECT_EQ(sent, expected);
    // "Don't start yet" leaves its toast live, so it is cleared here before the next case.
    manager.dismiss_all(*c.request.deep_link);
    clock.advance(FADE_OUT_SECONDS);
  }
}

TEST_F(ToastManagerTest, DeclineMakesThePassiveToastWhoseEmptyChoiceExpiresAsPlainAutoStart) {
  // "Don't start yet": passive, no callback, the countdown never fires.
  const auto declined = show(meeting("start_recording", 10, "A"));
  auto& w = renderer.window(0);
  renderer.press(0, "Don't start yet");
  EXPECT_EQ(w.status_line, WAITING_FOR_YOU);
  EXPECT_EQ(w.hidden, (std::vector<bool>{false, true}));
  EXPECT_TRUE(w.drain_frozen);
  clock.advance(60);
  EXPECT_TRUE(sent.empty());
  // The passive toast can still be started by hand, and then sends the ordinary link, not the
  // "auto_" one.
  renderer.press(0, "Start now");
  EXPECT_EQ(sent, answers(declined, {{"confirm", "start_recording:A"}, {"dismiss", ""}}));
  clock.advance(FADE_OUT_SECONDS);

  sent.clear();
  const auto id = show(meeting("start_recording", 10, "A|"));
  renderer.window(1).selected = 1;
  clock.advance(10);
  // Expiry drops the colon for an empty choice, unlike a button press, which sends
  // "start_recording:".
  EXPECT_EQ(sent, answers(id, {{"confirm", "auto_start_recording"}, {"dismiss", ""}}));
}

TEST_F(ToastManagerTest, OrdinaryToastClicksButtonsCloseAndHover) {
  const auto linked = show(ordinary("open_meeting"));
  renderer.click_body(0);
  renderer.click_body(0);  // a fading toast answers no more
  EXPECT_EQ(sent, answers(linked, {{"confirm", "open_meeting"}, {"dismiss", ""}}));
  clock.advance(FADE_OUT_SECONDS);

  sent.clear();
  const auto button = show(ordinary("", "Open"));
  renderer.click_body(1);  // no deep link: the body does nothing
  EXPECT_TRUE(sent.empty());
  renderer.press(1, "Open");
  // The button confirms even without a deep link; the link is then "".
  EXPECT_EQ(sent, answers(button, {{"confirm", ""}, {"dismiss", ""}}));
  clock.advance(FADE_OUT_SECONDS);

  sent.clear();
  const auto plain = show(ordinary("open_meeting"));
  auto& w = renderer.window(2);
  EXPECT_FALSE(w.close_shown);
  renderer.hover(2, true);
  EXPECT_TRUE(w.close_shown);
  renderer.hover(2, false);
  EXPECT_FALSE(w.close_shown);
  renderer.press_close(2);
  // Closing by hand only dismisses: the toast's deep link is not confirmed.
  EXPECT_EQ(sent, answers(plain, {{"dismiss", ""}}));
}

TEST_F(ToastManagerTest, HoverFromThePointerAfterTheSlideIn) {
  // The point (1400, 40) lies inside the resting frame, x 1205 to 1585 and y 15 to 79, so the
  // close button must appear without a hover event.
  renderer.pointer_at = Point{1600 - 200, 40};
  show(ordinary());
  EXPECT_TRUE(renderer.window(0).close_shown);
  manager.update_hover_for_all(Point{10, 10});
  EXPECT_FALSE(renderer.window(0).close_shown);
  // Detection toasts keep their close button shown; hover changes nothing there.
  show(meeting("stop_recording"));
  renderer.hover(1, true);
  EXPECT_FALSE(renderer.window(1).close_shown);
}

TEST_F(ToastManagerTest, TimeoutFadesWithoutCallbackAndZeroKeepsTheToast) {
  show(ordinary("open_meeting", "", 5));
  show(ordinary("open_meeting", "", 0));
  // The second toast's slide-in has already used up part of the first one's 5 seconds, so 4.5 more
  // falls short of the deadline and another 0.3 passes it.
  clock.advance(4.5);  // the first toast's timeout runs from the end of its slide-in
  EXPECT_FALSE(renderer.window(0).closed);
  clock.advance(0.3 + FADE_OUT_SECONDS);
  EXPECT_TRUE(renderer.window(0).closed);
  clock.advance(600);
  EXPECT_FALSE(renderer.window(1).closed);
  EXPECT_EQ(renderer.window(1).frame.y, 15);  // re-packed into the top slot
  EXPECT_TRUE(sent.empty());
}

TEST_F(ToastManagerTest, SlideInFramesAndTheDisplayChangeRepacksAtOnce) {
  renderer.work_area = Rect{0, 30, 1600, 970};
  manager.create_and_show_notification(ordinary());
  // The first move places the window off screen at 1600 + 20 and 30 + 15; `frame` already holds
  // the resting place, since the slide's target is set at creation.
  EXPECT_EQ(renderer.window(0).moves.front(), (Rect{1620, 45, 380, 64}));
  EXPECT_EQ(renderer.window(0).frame, (Rect{1205, 45, 380, 64}));
  EXPECT_EQ(renderer.window(0).last_seconds, SLIDE_IN_SECONDS);
  manager.create_and_show_notification(meeting("start_recording", 15));
  // A detection toast starts above the area: 30 - 20 - 144 = -134.
  EXPECT_EQ(renderer.window(1).moves.front(), (Rect{610, 30 - 20 - 144, 380, 144}));
  EXPECT_EQ(renderer.window(1).frame, (Rect{610, 45, 380, 144}));
  clock.advance(SLIDE_IN_SECONDS);

  renderer.work_area = Rect{1600, 0, 1920, 1080};
  // Stops the test here if the manager installed no handler, as the next line calls it.
  ASSERT_TRUE(renderer.displays_changed);
  renderer.displays_changed();
  EXPECT_EQ(renderer.window(0).frame, (Rect{1600 + 1920 - 395, 15, 380, 64}));
  // The new area is centred at 1600 + 960, and the re-pack puts this toast below the ordinary one,
  // at 15 + 64 + 10 = 89. Before, both stood at 45.
  EXPECT_EQ(renderer.window(1).frame, (Rect{1600 + 960 - 190, 89, 380, 144}));
  EXPECT_EQ(renderer.window(1).last_seconds, 0);
}

TEST_F(ToastManagerTest, NoScreenShowsNothingAndReducedMotionDropsTheDrainBar) {
  renderer.work_area.reset();
  // show() would not do here, because it reads the newest live toast and there is none.
  manager.create_and_show_notification(ordinary());
  EXPECT_TRUE(renderer.windows.empty());
  EXPECT_TRUE(manager.live().empty());

  renderer.work_area = Rect{0, 0, 1600, 1000};
  renderer.reduce_motion = true;
  const auto id = show(meeting("start_recording", 2, "A"));
  auto& w = renderer.window(0);
  EXPECT_FALSE(w.content.drain_bar);
  EXPECT_FALSE(w.drain_running);
  clock.advance(1);
  EXPECT_EQ(w.status_line, "Recording starts in 1s");
  clock.advance(1);
  // Without a drain bar there is nothing to freeze at expiry, yet the countdown itself runs and
  // confirms as usual.
  EXPECT_FALSE(w.drain_frozen);
  EXPECT_EQ(sent, answers(id, {{"confirm", "auto_start_recording:A"}, {"dismiss", ""}}));
}

}  // namespace
}  // namespace corvane::notifications_panel
