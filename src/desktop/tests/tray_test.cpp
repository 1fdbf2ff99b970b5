/*
 * Checks the tray menu's contents, its mapping from the session's phase word, and what clicks and
 * refreshes do to a headless shell. ScriptedSession supplies the phase word, the stop and the
 * sleep, so a test decides when a session changes and when a long wait ends. Handlers run as
 * runtime tasks, so tests click first and then poll for a counter, a log line or the menu. Tests
 * that expect the normal menu after a refresh complete onboarding first, because a refresh picks
 * its mode from it.
 */
#include <atomic>
#include <map>

#include "audio/session/session_state.h"
#include "desktop/tests/desktop_test_support.h"
#include "desktop/tray.h"
#include "util/testing/log_capture.h"

namespace corvane::desktop::tray {
namespace {
using testing::menu_lines;
using testing::wait_until;
using Lines = std::vector<std::string>;

// Lines as menu_lines prints them: a separator is a dash and a disabled item ends in "(x)".
const Lines kCommon = {"—", "Open Main Window", "Settings", "—", "Quit"};
// Takes the head by value and appends the common tail, so callers can pass a literal list.
Lines normal(Lines head) {
  head.insert(head.end(), kCommon.begin(), kCommon.end());
  return head;
}

// The onboarding menu is the same for all seven states, while the normal menu changes only its
// head.
TEST(TrayMenu, EveryStateAndModeHasItsItems) {
  const std::map<RecordingState, Lines> heads = {
      {RecordingState::Stopped, {"Start Recording"}},
      {RecordingState::Starting, {"🔄 Starting... (x)"}},
      {RecordingState::Recording, {"⏸ Pause Recording", "⏹ Stop Recording"}},
      {RecordingState::Pausing, {"⏸ Pausing... (x)", "⏹ Stop Recording"}},
      {RecordingState::Paused, {"▶ Resume Recording", "⏹ Stop Recording"}},
      {RecordingState::Resuming, {"▶ Resuming... (x)", "⏹ Stop Recording"}},
      {RecordingState::Stopping, {"⏹ Stopping... (x)"}},
  };
  for (const auto& [state, head] : heads) {
    EXPECT_EQ(menu_lines(build_menu(state, TrayMode::Normal)), normal(head)) << state_name(state);
    EXPECT_EQ(menu_lines(build_menu(state, TrayMode::OnboardingMode)), (Lines{"Open Main Window", "—", "Quit"}))
        << state_name(state);
  }
  // Symbols are single code points without a variation selector, then one space.
  EXPECT_EQ(build_menu(RecordingState::Recording, TrayMode::Normal).items[1].text, "\xE2\x8F\xB9 Stop Recording");
  EXPECT_EQ(build_menu(RecordingState::Starting, TrayMode::Normal).items[0].text, "\xF0\x9F\x94\x84 Starting...");

  // Actions report their identifiers; the intermediate items report nothing.
  auto paused = build_menu(RecordingState::Paused, TrayMode::Normal);
  // Items 2 and 5 are separators, which is why the indexes below skip them.
  EXPECT_EQ(paused.items[0].id, "resume_recording");
  EXPECT_EQ(paused.items[1].id, "stop_recording");
  EXPECT_EQ(paused.items[3].id, "open_window");
  EXPECT_EQ(paused.items[4].id, "settings");
  EXPECT_EQ(paused.items[6].id, "quit");
  // An empty id matches no branch in on_menu_event.
  EXPECT_TRUE(build_menu(RecordingState::Stopping, TrayMode::Normal).items[0].id.empty());
}

// The paused flag counts only while the code is Recording: word 0 with paused stays Stopped and
// word 3 with paused stays Stopping. Codes 5 to 7 also give Stopped, even with the live bit set.
TEST(TrayMenu, PhaseWordGivesTheTrayState) {
  using audio::session::CAPTURE_LIVE_BIT;
  // Settling with a deadline far ahead. The high bits must not leak into the code, which still
  // masks to 4.
  const std::uint64_t settling_far = 4 | (std::uint64_t{1} << 40 << audio::session::DEADLINE_SHIFT);
  struct Case {
    std::uint64_t word;
    bool paused;
    RecordingState state;
  };
  for (const auto& c : std::vector<Case>{{0, false, RecordingState::Stopped},
                                         {0, true, RecordingState::Stopped},
                                         {1, false, RecordingState::Starting},
                                         {2 | CAPTURE_LIVE_BIT, false, RecordingState::Recording},
                                         {2 | CAPTURE_LIVE_BIT, true, RecordingState::Paused},
                                         {3, true, RecordingState::Stopping},
                                         {4, false, RecordingState::Stopped},
                                         {settling_far, false, RecordingState::Stopped},
                                         {5, false, RecordingState::Stopped},
                                         {6, false, RecordingState::Stopped},
                                         {7 | CAPTURE_LIVE_BIT, true, RecordingState::Stopped}}) {
    EXPECT_EQ(state_from_phase(c.word, c.paused), c.state) << c.word << " " << c.paused;
  }
}

// The tray's services with a phase word the test sets and a stop that records what the page saw when it began.
struct ScriptedSession {
  // Shared pointers, copied into the service lambdas, so the services stay usable after this
  // struct is gone; the tests declare it after the desktop, so it is destroyed first.
  std::shared_ptr<std::atomic<std::uint64_t>> word = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<int>> stops = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::vector<std::chrono::milliseconds>> long_sleeps = std::make_shared<std::vector<std::chrono::milliseconds>>();

  TrayServices services(std::function<void(audio::session::Origin)> on_stop) {
    // pause and resume stay empty here, so the tray fills in its real ones.
    TrayServices s;
    s.phase_word = [w = word] { return w->load(); };
    s.is_paused = [] { return false; };
    s.stop = [on_stop, n = stops](shell::Shell&, audio::session::Origin origin,
                                  audio::session::StopRecordingOptions options)
        -> shell::Task<util::Result<audio::session::StopOutcome>> {
      EXPECT_EQ(options.event_name, "recording-stop-complete");
      // Runs before the counter goes up, so a test that waits for stops can then read what on_stop
      // captured.
      on_stop(origin);
      ++*n;
      co_return audio::session::StopOutcome::stopped();
    };
    // The 100 ms refresh delay passes at once; the 20 s wait of a start request lasts until released.
    s.sleep = [r = release, l = long_sleeps](std::chrono::milliseconds d) -> shell::Task<void> {
      if (d < std::chrono::seconds(1)) co_return;
      // Recorded before the loop, so a test can tell that the wait has begun while it is still
      // held.
      l->push_back(d);
      while (!r->load()) co_await shell::sleep_for(std::chrono::milliseconds(5));
    };
    return s;
  }
};

// The snapshot is taken inside the stop service, which proves the order and not just the final
// state.
TEST(TrayActions, StopShowsStoppingAndTellsThePageBeforeTheStop) {
  testing::DesktopShell desktop;
  ScriptedSession session;
  session.word->store(2 | audio::session::CAPTURE_LIVE_BIT);
  std::vector<std::string> seen_at_stop;
  bool event_before_stop = false;
  audio::session::Origin origin{};
  // The lambda borrows locals of this test, which therefore waits for the stop before it reads
  // them.
  install_services(session.services([&](audio::session::Origin o) {
    origin = o;
    seen_at_stop = desktop.tray_lines();
    auto events = desktop.shell->events_named("tray-stop-recording");
    event_before_stop = events.size() == 1 && events[0].payload == true;
  }));
  ASSERT_TRUE(desktop.shell->window_record("main")->visible);
  desktop.shell->click_tray_menu("stop_recording");
  ASSERT_TRUE(wait_until([&] { return session.stops->load() == 1; }));
  EXPECT_EQ(origin, audio::session::Origin::TrayItem);
  // The phase word still says Recording, so this menu comes from the click itself and not from a
  // refresh. Onboarding is not completed here either: the intermediate menu has the normal layout
  // regardless.
  EXPECT_EQ(seen_at_stop, normal({"⏹ Stopping... (x)"}));
  EXPECT_TRUE(event_before_stop);
  EXPECT_TRUE(desktop.shell->window_record("main")->focused);
}

TEST(TrayActions, AFailedPauseIsLoggedAndTheRealMenuReturnsAtOnce) {
  testing::DesktopShell desktop;
  util::testing::LogCapture logs;
  // Without this the refresh after the failure would show the onboarding menu.
  ASSERT_TRUE(desktop.shell->invoke("complete_onboarding"));
  // The session's own pause, with nothing recording.
  desktop.shell->click_tray_menu("pause_recording");
  ASSERT_TRUE(wait_until([&] {
    return logs.count_containing("Failed to pause recording from tray: No recording is currently active") == 1;
  }));
  // Proves the way back: the click put up "Pausing...", and the failed pause made the handler
  // rebuild the menu from the real phase.
  EXPECT_TRUE(wait_until([&] { return desktop.tray_lines() == normal({"Start Recording"}); }));
}

TEST(TrayActions, ToggleWhileIdleAsksThePageToStartAndRefreshesAfterItsWait) {
  testing::DesktopShell desktop;
  ScriptedSession session;
  // With word 0 the toggle must take the start branch, so a call to the stop is a failure.
  install_services(session.services([](audio::session::Origin) { ADD_FAILURE() << "nothing to stop"; }));
  ASSERT_TRUE(desktop.shell->invoke("complete_onboarding"));
  desktop.shell->click_tray_menu("toggle_recording");
  // The long sleep comes after the Starting menu and the event, so both can be checked without
  // further waiting.
  ASSERT_TRUE(wait_until([&] { return session.long_sleeps->size() == 1; }));
  EXPECT_EQ(session.long_sleeps->front(), std::chrono::seconds(20));
  EXPECT_EQ(desktop.tray_lines(), normal({"🔄 Starting... (x)"}));
  auto asked = desktop.shell->events_named("tray-start-recording");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].payload, true);
  session.release->store(true);
  // The page never started anything and the word is still 0, so the refresh after the wait takes
  // "Starting..." back.
  EXPECT_TRUE(wait_until([&] { return desktop.tray_lines() == normal({"Start Recording"}); }));
}

TEST(TrayActions, ToggleWithLiveCaptureStopsAsTheToggle) {
  testing::DesktopShell desktop;
  ScriptedSession session;
  session.word->store(2 | audio::session::CAPTURE_LIVE_BIT);
  // Atomic, as the stop service writes it on a runtime task.
  std::atomic<audio::session::Origin> origin{};
  install_services(session.services([&](audio::session::Origin o) { origin = o; }));
  desktop.shell->click_tray_menu("toggle_recording");
  ASSERT_TRUE(wait_until([&] { return session.stops->load() == 1; }));
  // The same stop service as the menu's stop item, told apart by its origin.
  EXPECT_EQ(origin.load(), audio::session::Origin::TrayToggle);
  EXPECT_EQ(desktop.shell->events_named("tray-stop-recording").size(), 1u);
  EXPECT_TRUE(desktop.shell->events_named("tray-start-recording").empty());
}

TEST(TrayRefresh, OnboardingDecidesTheModeAndItsCompletionSwitchesAtOnce) {
  testing::DesktopShell desktop;
  ScriptedSession session;
  // A live recording, to show that the mode outranks the state: the onboarding menu has no stop
  // item.
  session.word->store(2 | audio::session::CAPTURE_LIVE_BIT);
  install_services(session.services([](audio::session::Origin) {}));
  // Unfinished onboarding shows only the window and Quit, even while a recording runs.
  ASSERT_TRUE(desktop.shell->invoke("update_tray_for_onboarding"));
  EXPECT_EQ(desktop.tray_lines(), (Lines{"Open Main Window", "—", "Quit"}));

  // Back to idle before onboarding completes, so the normal menu is expected to offer a start.
  session.word->store(0);
  ASSERT_TRUE(desktop.shell->invoke("complete_onboarding"));
  auto answer = desktop.shell->invoke("update_tray_for_onboarding");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, nullptr);
  // Read without polling, because the command awaits the refresh before it answers.
  EXPECT_EQ(desktop.tray_lines(), normal({"Start Recording"}));

  // The settings item brings the window forward and shows the settings page.
  desktop.shell->click_tray_menu("settings");
  auto scripts = desktop.shell->window_record("main")->scripts;
  // The order counts: the window is focused first and the page changes after that.
  EXPECT_EQ(scripts, (std::vector<std::string>{"window.focus()", "window.location.assign('/settings')"}));
}

// This shell is built with just a data directory and gets no tray, so both ways of setting a menu
// have to log the same warning.
TEST(TrayRefresh, WithoutATrayEveryUpdateSaysSo) {
  util::testing::TempDir tmp("cz-tray-none");
  shell::ShellHooks hooks;
  hooks.app_data_dir = [data = tmp / "data"] { return util::Result<std::filesystem::path>(data); };
  auto shell = shell::HeadlessShell::build(std::move(hooks));
  ASSERT_TRUE(shell);
  util::testing::LogCapture logs;
  set_tray_state(**shell, RecordingState::Stopping);
  update_tray_menu(**shell);
  // set_tray_state warns during the call, but update_tray_menu warns from a delayed task, so the
  // second line has to be waited for.
  EXPECT_TRUE(wait_until([&] { return logs.count_containing("Tray: Could not find tray with id 'main-tray'") == 2; }));
}

}  // namespace
}  // namespace corvane::desktop::tray
