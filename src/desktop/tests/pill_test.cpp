#include <gtest/gtest.h>

#include <future>

#include "config/global_shortcut_config.h"
#include "desktop/pill_commands.h"
#include "desktop/pill_geometry.h"
#include "desktop/pill_hover.h"
#include "desktop/pill_window.h"
#include "desktop/tests/desktop_test_support.h"
#include "util/testing/log_capture.h"

namespace corvane::desktop::pill {
namespace {

using shell::LogicalPosition;
using shell::LogicalRect;
using shell::Monitor;
using util::OrderedJson;

Monitor monitor(LogicalRect frame, LogicalRect work) { return Monitor{.name = "M", .frame = frame, .work_area = work}; }
Monitor monitor(LogicalRect whole) { return monitor(whole, whole); }

// A pill desk: the desktop's commands on a headless shell whose desktop the test scripts, in an isolated home
// (the pill saves its spot in the shortcut configuration).
struct PillDesk {
  util::testing::TempDir home{"cz-pill-home", util::testing::TempDir::Home::Isolate};
  testing::DesktopShell desktop;
  shell::HeadlessShell& shell = *desktop.shell;

  PillDesk() {
    // Ticks wait for nothing the tests do not drive: the poller of a show sleeps until the test ends.
    install_poller_sleep([](std::chrono::milliseconds) -> shell::Task<void> { co_await shell::sleep_for(std::chrono::hours(1)); });
  }
  ~PillDesk() {
    HOVER_POLLER_GENERATION.fetch_add(1);
    desktop.shell.reset();
    install_poller_sleep({});
    install_services({});
    set_cursor_regions({});
    clear_pill_frame();
  }
  void set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary = 0) {
    auto d = shell.desktop();
    d.monitors = std::move(monitors);
    d.primary = primary;
    shell.set_desktop(std::move(d));
  }
  shell::InvokeOutcome invoke(std::string_view command, OrderedJson args = OrderedJson::object()) {
    return shell.invoke(std::string(command), std::move(args));
  }
  std::optional<shell::WindowRecord> pill() const { return shell.window_record(PILL_LABEL); }
  LogicalPosition pill_at() const { return {*pill()->config.x, *pill()->config.y}; }
  std::size_t count(std::string_view event) const { return shell.events_named(event).size(); }
  std::vector<OrderedJson> payloads(std::string_view event) const {
    std::vector<OrderedJson> out;
    for (const auto& e : shell.events_named(event)) out.push_back(e.payload);
    return out;
  }
  template <class T>
  T run(shell::Task<T> task) {
    std::promise<T> done;
    auto future = done.get_future();
    auto owned = std::make_shared<shell::Task<T>>(std::move(task));
    shell.runtime().spawn_task([owned, &done]() -> shell::Task<void> { done.set_value(co_await std::move(*owned)); });
    return future.get();
  }
};

shell::InvokeOutcome null_answer() { return OrderedJson(nullptr); }

TEST(PillGeometry, ClampKeepsTheExpandedPillInsideTheChosenArea) {
  const std::vector<LogicalRect> one = {{0, 25, 1440, 875}};
  const std::vector<LogicalRect> two = {{0, 0, 1000, 800}, {2000, 0, 1000, 800}};
  struct Case {
    const char* name;
    std::vector<LogicalRect> areas;
    double x, y;
    std::optional<LogicalPosition> expected;
  };
  for (const Case& c : std::vector<Case>{
           {"inside with room", one, 300, 200, LogicalPosition{300, 200}},
           {"50 past the right edge", one, 1490, 200, LogicalPosition{1440 - 212, 200}},
           {"below the bottom", one, 100, 2000, LogicalPosition{100, 900 - 80}},
           // On the right edge of the first area: outside it; nearer the second area's centre.
           {"on the right edge", two, 1000, 100, LogicalPosition{1000 - 212, 100}},
           {"nearest centre", two, 1900, 100, LogicalPosition{2000, 100}},
           // Exactly between the two centres: the first listed wins.
           {"tie keeps the first", two, 1500, 400, LogicalPosition{1000 - 212, 400}},
           {"area too narrow", {{0, 0, 211, 800}}, 10, 10, std::nullopt},
           {"area too low", {{0, 0, 800, 79}}, 10, 10, std::nullopt},
           {"no areas", {}, 10, 10, std::nullopt},
       }) {
    EXPECT_EQ(clamp_to_visible(c.areas, c.x, c.y, 212, 80), c.expected) << c.name;
  }
}

TEST(PillGeometry, DefaultSpotAndResolvedSavedSpot) {
  PillDesk desk;
  util::testing::LogCapture logs;
  // A 1440-wide area at y 25 (a top panel above it): centred for the collapsed width, 8 below its top.
  desk.set_monitors({monitor({0, 0, 1440, 900}, {0, 25, 1440, 875}), monitor({1440, 0, 1920, 1080})});
  EXPECT_EQ(default_overlay_position(desk.shell), (LogicalPosition{658, 33}));  // pointer unreadable: primary
  desk.shell.set_cursor(LogicalPosition{2000, 500});
  EXPECT_EQ(default_overlay_position(desk.shell), (LogicalPosition{1440 + (1920 - 124) / 2.0, 8}));
  desk.shell.set_cursor(LogicalPosition{100, 10});  // in the panel band: no usable area holds it
  EXPECT_EQ(default_overlay_position(desk.shell), (LogicalPosition{658, 33}));

  EXPECT_EQ(resolve_overlay_position(desk.shell, std::nullopt), (LogicalPosition{658, 33}));
  EXPECT_EQ(resolve_overlay_position(desk.shell, LogicalPosition{3410, 60}), (LogicalPosition{3360 - 212, 60}));
  EXPECT_EQ(logs.count_containing("Saved pill position is no longer usable"), 0u);

  // Areas under 212 × 80: the saved spot is dropped for the default one, with its line.
  desk.set_monitors({monitor({0, 0, 200, 900})});
  EXPECT_EQ(resolve_overlay_position(desk.shell, LogicalPosition{10, 10}), (LogicalPosition{38, 8}));
  EXPECT_EQ(logs.count_containing("Saved pill position is no longer usable, falling back to the default"), 1u);

  desk.set_monitors({}, std::nullopt);
  EXPECT_EQ(default_overlay_position(desk.shell).error(), "No primary monitor found");
  auto d = desk.shell.desktop();
  d.monitors_error = "the main thread did not answer within 1 s";
  desk.shell.set_desktop(d);
  EXPECT_EQ(resolve_overlay_position(desk.shell, LogicalPosition{10, 10}).error(),
            "Failed to get primary monitor: the main thread did not answer within 1 s");
}

// The poller's ticks, driven by the test on a pill window of its own (no poller task runs).
struct PollerDesk : PillDesk {
  std::unique_ptr<HoverPoller> poller;
  PollerDesk() {
    set_monitors({monitor({0, 0, 1000, 800}), monitor({1000, 0, 1000, 800})});
    EXPECT_TRUE(shell.create_window(pill_window_config({100, 100})));
    poller = std::make_unique<HoverPoller>(shell, HOVER_POLLER_GENERATION.load());
  }
  bool tick() { return run(poller->tick()); }
};

TEST(PillHover, FirstTickSendsBothEventsThenHoverRepeatsEveryTenthTick) {
  PollerDesk desk;
  auto d = desk.shell.desktop();
  d.dark = true;
  desk.shell.set_desktop(d);
  ASSERT_TRUE(desk.tick());
  EXPECT_EQ(desk.payloads("pill-hover"), (std::vector<OrderedJson>{false}));
  EXPECT_EQ(desk.payloads("pill-button-hover"), (std::vector<OrderedJson>{nullptr}));
  EXPECT_EQ(desk.pill()->dark, true);
  for (const auto& e : desk.shell.events_named("pill-hover")) EXPECT_EQ(e.window, PILL_LABEL);

  // Resting over the pill: true at once, then again every 10th tick; the button id only when it changes.
  set_cursor_regions({{"stop", 150, 10, 40, 20}});
  desk.shell.set_cursor(LogicalPosition{120, 120});
  desk.shell.clear_events();
  for (int i = 0; i < 21; ++i) ASSERT_TRUE(desk.tick());
  EXPECT_EQ(desk.payloads("pill-hover"), (std::vector<OrderedJson>{true, true, true}));
  EXPECT_EQ(desk.count("pill-button-hover"), 0u);  // still null
  desk.shell.set_cursor(LogicalPosition{290, 130});  // the stop button's right and bottom edges: inside
  ASSERT_TRUE(desk.tick());
  EXPECT_EQ(desk.payloads("pill-button-hover"), (std::vector<OrderedJson>{"stop"}));

  // The pill's own right and bottom edges count as over it; one point further does not.
  desk.shell.clear_events();
  desk.shell.set_cursor(LogicalPosition{312, 180});
  ASSERT_TRUE(desk.tick());
  EXPECT_EQ(desk.count("pill-hover"), 0u);  // unchanged: true
  desk.shell.set_cursor(LogicalPosition{313, 180});
  ASSERT_TRUE(desk.tick());
  EXPECT_EQ(desk.payloads("pill-hover"), (std::vector<OrderedJson>{false}));
  EXPECT_EQ(desk.payloads("pill-button-hover"), (std::vector<OrderedJson>{nullptr}));

  // Without the pill window the poller ends.
  ASSERT_TRUE(desk.shell.window(PILL_LABEL)->destroy());
  EXPECT_FALSE(desk.tick());
}

TEST(PillHover, OverlappingRegionsGiveTheFirstAndTheFrameFollowsMoves) {
  PollerDesk desk;
  set_cursor_regions({{"pause", 0, 0, 100, 80}, {"stop", 50, 0, 100, 80}});
  desk.shell.set_cursor(LogicalPosition{170, 110});  // in both
  ASSERT_TRUE(desk.tick());
  EXPECT_EQ(desk.payloads("pill-button-hover"), (std::vector<OrderedJson>{"pause"}));

  // A move reaches the cached frame through the window's own event: the same spot of the screen is now
  // outside the pill.
  ASSERT_TRUE(desk.shell.window(PILL_LABEL)->set_position({400, 400}));
  EXPECT_EQ(cached_pill_frame()->x, 400);
  ASSERT_TRUE(desk.tick());
  EXPECT_EQ(desk.payloads("pill-button-hover"), (std::vector<OrderedJson>{"pause", nullptr}));
  EXPECT_EQ(desk.payloads("pill-hover"), (std::vector<OrderedJson>{true, false}));
}

TEST(PillHover, MonitorChecksRecordFirstThenPutThePillBackOnScreen) {
  PollerDesk desk;
  ASSERT_TRUE(desk.shell.window(PILL_LABEL)->set_position({1500, 100}));  // on the second monitor
  auto ticks = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(desk.tick());
  };
  // The first check (tick 30) only records the layout; a change before it goes unnoticed.
  desk.set_monitors({monitor({0, 0, 1000, 800})});
  ticks(30);
  EXPECT_EQ(desk.pill_at(), (LogicalPosition{1500, 100}));
  // The second monitor comes back and goes again: the check after the change moves the pill.
  desk.set_monitors({monitor({0, 0, 1000, 800}), monitor({1000, 0, 1000, 800})});
  ticks(30);
  EXPECT_EQ(desk.pill_at(), (LogicalPosition{1500, 100}));  // its monitor is there: resolved in place
  desk.set_monitors({monitor({0, 0, 1000, 800})});
  ticks(29);
  EXPECT_EQ(desk.pill_at(), (LogicalPosition{1500, 100}));
  ticks(1);
  EXPECT_EQ(desk.pill_at(), (LogicalPosition{1000 - 212, 100}));

  // A change after which the pill would move by under half a point moves nothing.
  ASSERT_TRUE(desk.shell.window(PILL_LABEL)->set_position({789, 100}));
  desk.set_monitors({monitor({0, 0, 1000.6, 800})});  // the clamp would give 788.6
  ticks(30);
  EXPECT_EQ(desk.pill_at(), (LogicalPosition{789, 100}));
}

TEST(PillWindow, ShowBuildsOneFloatingPillAndReshowsIt) {
  PillDesk desk;
  util::testing::LogCapture logs;
  EXPECT_EQ(desk.invoke("show_recording_overlay"), null_answer());
  auto pill = desk.pill();
  ASSERT_TRUE(pill);
  const auto& c = pill->config;
  EXPECT_EQ(c.url, "floating-button.html");
  EXPECT_EQ(std::tuple(c.width, c.height), std::tuple(212.0, 80.0));
  EXPECT_TRUE(c.transparent && c.always_on_top && c.skip_taskbar);
  EXPECT_FALSE(c.decorations || c.focus || c.resizable);
  EXPECT_TRUE(pill->visible);
  EXPECT_EQ(pill->floating_shows, 1);
  EXPECT_EQ(desk.pill_at(), (LogicalPosition{(1920 - 124) / 2.0, 8}));
  EXPECT_EQ(desk.count("pill-shown"), 1u);
  EXPECT_EQ(logs.count_containing("Recording overlay created and shown"), 1u);

  // Collapsing keeps the top-left corner; a second show reuses the window and undoes the collapse.
  ASSERT_TRUE(desk.shell.window(PILL_LABEL)->set_position({600, 40}));
  EXPECT_EQ(desk.invoke("set_overlay_expanded", {{"expanded", false}}), null_answer());
  EXPECT_EQ(std::tuple(desk.pill()->config.width, desk.pill()->config.height), std::tuple(124.0, 34.0));
  EXPECT_EQ(desk.pill_at(), (LogicalPosition{600, 40}));
  EXPECT_EQ(desk.invoke("set_overlay_expanded", {{"expanded", true}}), null_answer());
  EXPECT_EQ(std::tuple(desk.pill()->config.width, desk.pill()->config.height), std::tuple(212.0, 80.0));
  EXPECT_EQ(desk.pill_at(), (LogicalPosition{600, 40}));
  ASSERT_TRUE(desk.invoke("set_overlay_expanded", {{"expanded", false}}));
  EXPECT_EQ(desk.invoke("show_recording_overlay"), null_answer());
  EXPECT_EQ(desk.shell.window_labels(), (std::vector<std::string>{"main", "recording-overlay"}));
  EXPECT_EQ(std::tuple(desk.pill()->config.width, desk.pill()->config.height), std::tuple(212.0, 80.0));
  EXPECT_EQ(desk.pill()->floating_shows, 2);
  EXPECT_EQ(desk.count("pill-shown"), 2u);
  EXPECT_EQ(logs.count_containing("Recording overlay already exists, showing it"), 1u);
}

TEST(PillWindow, HideSavesTheSpotAndTheNextShowStartsThere) {
  PillDesk desk;
  ASSERT_EQ(desk.invoke("show_recording_overlay"), null_answer());
  const auto generation = HOVER_POLLER_GENERATION.load();
  ASSERT_TRUE(desk.shell.window(PILL_LABEL)->set_position({300, 500}));
  EXPECT_EQ(desk.invoke("hide_recording_overlay"), null_answer());
  EXPECT_FALSE(desk.pill()->visible);
  EXPECT_FALSE(desk.pill()->destroyed);
  EXPECT_EQ(desk.count("pill-hidden"), 1u);
  EXPECT_GT(HOVER_POLLER_GENERATION.load(), generation);
  auto saved = config::global_shortcut::get_global_shortcut_config();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->pill_position_pt, (config::global_shortcut::PillPosition{300, 500}));

  ASSERT_TRUE(desk.shell.window(PILL_LABEL)->set_position({0, 0}));
  EXPECT_EQ(desk.invoke("show_recording_overlay"), null_answer());
  EXPECT_EQ(desk.pill_at(), (LogicalPosition{300, 500}));
  EXPECT_TRUE(desk.pill()->visible);
}

TEST(PillWindow, WithoutAPillOrAFloatingDesktop) {
  PillDesk desk;
  util::testing::LogCapture logs;
  // Nothing to hide, drag or resize: null, nothing made.
  for (const auto& [command, args] : std::vector<std::pair<std::string, OrderedJson>>{
           {"hide_recording_overlay", OrderedJson::object()},
           {"overlay_start_drag", OrderedJson::object()},
           {"set_overlay_expanded", {{"expanded", false}}}}) {
    EXPECT_EQ(desk.invoke(command, args), null_answer()) << command;
  }
  EXPECT_EQ(logs.count_containing("Recording overlay does not exist"), 1u);
  EXPECT_FALSE(desk.pill());

  // No monitor to place on: the first show fails and leaves no window; a later one starts afresh.
  desk.set_monitors({}, std::nullopt);
  EXPECT_EQ(desk.invoke("show_recording_overlay").error(), OrderedJson("No primary monitor found"));
  EXPECT_FALSE(desk.pill());

  // A desktop that cannot keep a window floating gets an ordinary show, and the show succeeds.
  auto d = shell::default_headless_desktop();
  d.floating_error = "no X11 surface on this display";
  desk.shell.set_desktop(d);
  EXPECT_EQ(desk.invoke("show_recording_overlay"), null_answer());
  EXPECT_TRUE(desk.pill()->visible);
  EXPECT_EQ(desk.pill()->floating_shows, 0);
  EXPECT_EQ(logs.count_containing("Pill: could not keep the overlay window floating (no X11 surface on this display)"),
            1u);
  EXPECT_EQ(desk.invoke("overlay_start_drag"), null_answer());
  EXPECT_EQ(desk.pill()->drag_starts, 1);
}

TEST(PillControls, RecordingControlsReportInTheirOwnWords) {
  PillDesk desk;
  // The real session: nothing records.
  EXPECT_EQ(desk.invoke("overlay_pause_recording").error(),
            OrderedJson("Failed to pause recording: No recording is currently active"));

  std::atomic<int> tray_refreshes{0};
  std::vector<audio::session::Origin> origins;
  std::vector<audio::session::StopRecordingOptions> options;
  PillServices s;
  s.resume = [](shell::Shell&) -> util::Status { return util::fail("Recording is not paused"); };
  s.pause = [](shell::Shell&) -> util::Status { return util::ok(); };
  s.stop = [&](shell::Shell&, audio::session::Origin origin, audio::session::StopRecordingOptions o)
      -> shell::Task<util::Result<audio::session::StopOutcome>> {
    origins.push_back(origin);
    options.push_back(o);
    co_return audio::session::StopOutcome::stopped();
  };
  s.update_tray = [&](shell::Shell&) { ++tray_refreshes; };
  install_services(s);
  EXPECT_EQ(desk.invoke("overlay_resume_recording").error(),
            OrderedJson("Failed to resume recording: Recording is not paused"));
  EXPECT_EQ(tray_refreshes, 0);
  EXPECT_EQ(desk.invoke("overlay_pause_recording"), null_answer());
  EXPECT_EQ(tray_refreshes, 1);

  ASSERT_TRUE(desk.shell.window("main")->hide());
  EXPECT_EQ(desk.invoke("overlay_stop_recording"), null_answer());
  ASSERT_EQ(origins, (std::vector{audio::session::Origin::OverlayPill}));
  EXPECT_EQ(options[0].event_name, "recording-stop-complete");
  EXPECT_EQ(options[0].event_payload, OrderedJson(true));
  EXPECT_FALSE(options[0].focus_main_window);
  EXPECT_FALSE(desk.shell.window_record("main")->visible);  // the main window stays where it was
  EXPECT_EQ(tray_refreshes, 2);

  s.stop = [](shell::Shell&, audio::session::Origin, audio::session::StopRecordingOptions)
      -> shell::Task<util::Result<audio::session::StopOutcome>> { co_return util::fail("the save failed"); };
  install_services(s);
  EXPECT_EQ(desk.invoke("overlay_stop_recording").error(), OrderedJson("Failed to stop recording: the save failed"));

  // Finish now brings the main window forward, and answers when there is none.
  EXPECT_EQ(desk.invoke("overlay_open_finish_now"), null_answer());
  EXPECT_TRUE(desk.shell.window_record("main")->visible);
  EXPECT_TRUE(desk.shell.window_record("main")->focused);
  ASSERT_TRUE(desk.shell.window("main")->destroy());
  EXPECT_EQ(desk.invoke("overlay_open_finish_now").error(), OrderedJson("main window not found"));
}

TEST(PillControls, CursorRegionsAreReadStrictly) {
  PillDesk desk;
  OrderedJson regions = OrderedJson::parse(R"([{"id":"stop","rect":[1,2,3,4],"extra":true},{"id":"pause","rect":[5,6,7,8.5]}])");
  EXPECT_EQ(desk.invoke("overlay_set_cursor_regions", {{"regions", regions}}), null_answer());
  for (const char* bad : {R"([{"id":"stop","rect":[1,2,3]}])", R"([{"id":"stop","rect":[1,2,3,"4"]}])",
                          R"([{"rect":[1,2,3,4]}])", R"([{"id":7,"rect":[1,2,3,4]}])", R"([{"id":"stop"}])"}) {
    auto answer = desk.invoke("overlay_set_cursor_regions", {{"regions", OrderedJson::parse(bad)}});
    ASSERT_FALSE(answer) << bad;
    EXPECT_NE(answer.error().get<std::string>().find("regions"), std::string::npos) << answer.error();
  }
}

}  // namespace
}  // namespace corvane::desktop::pill
