// The pill goes with the recording: a hot-key start shows it, and the stop that follows hides it and ends its
// hover poller, with no page there to ask for it (the wiring of the stop facade, app/session_wiring.h).
#include <gtest/gtest.h>

#include <future>

#include "app/session_wiring.h"
#include "audio/session/session_owner.h"
#include "audio/session/session_state.h"
#include "audio/session/stop/stop_facade.h"
#include "desktop/pill_hover.h"
#include "desktop/shortcut.h"
#include "desktop/tests/desktop_test_support.h"

namespace corvane::app {
namespace {

using desktop::pill::PILL_LABEL;
using desktop::pill::running_hover_pollers;
using desktop::testing::wait_until;

util::Status press_hot_key(shell::Shell& shell) {
  std::promise<util::Status> done;
  auto future = done.get_future();
  shell.runtime().spawn_task([&done, &shell]() -> shell::Task<void> {
    auto pending = desktop::shortcut::handle_shortcut_action(shell);
    done.set_value(co_await std::move(pending));
  });
  return future.get();
}

struct PillAtStop : ::testing::Test {
  util::testing::TempDir home{"cz-pill-stop-home", util::testing::TempDir::Home::Isolate};
  desktop::testing::DesktopShell desktop;
  std::atomic<std::uint64_t> word{0};
  // The stop runs on an owner of its own: the process's owner would stay settling after it, into later tests.
  audio::session::SessionOwner owner{false};
  std::shared_ptr<audio::session::StopFacade> facade;

  void SetUp() override {
    auto d = desktop.shell->desktop();
    d.monitors = {shell::Monitor{.name = "M", .frame = {0, 0, 1920, 1080}, .work_area = {0, 0, 1920, 1080}}};
    d.primary = 0;
    desktop.shell->set_desktop(std::move(d));
    install_session_owner();
    // The start itself is scripted (no capture runs); the pill and the stop facade's end of a recording are as
    // the program wires them.
    audio::session::StopServices stop;
    stop.recording_ended = audio::session::stop_facade()->services().recording_ended;
    stop.wait = [](std::chrono::milliseconds) -> shell::Task<void> { co_return; };
    facade = std::make_shared<audio::session::StopFacade>(owner, std::move(stop));
    desktop::shortcut::ShortcutServices s;
    s.stop = [this](shell::Shell& shell, audio::session::Origin origin, audio::session::StopRecordingOptions options) {
      return facade->stop(shell, origin, std::move(options));
    };
    s.phase_word = [this] { return word.load(); };
    s.start = [](shell::Shell&, audio::session::StartCall) -> shell::Task<util::Status> { co_return util::ok(); };
    s.read_config = [] {
      config::global_shortcut::GlobalShortcutConfig config;
      config.pill_enabled = true;
      return util::Result<config::global_shortcut::GlobalShortcutConfig>(config);
    };
    s.update_tray = [](shell::Shell&) {};
    desktop::shortcut::install_services(std::move(s));
  }
  void TearDown() override {
    desktop::pill::HOVER_POLLER_GENERATION.fetch_add(1);
    desktop.shell.reset();
    desktop::shortcut::install_services({});
  }
  bool pill_visible() const {
    auto pill = desktop.shell->window_record(PILL_LABEL);
    return pill && pill->visible;
  }
};

TEST_F(PillAtStop, AHotKeyStartThenStopLeavesNoPillOnScreenAndNoPollerRunning) {
  ASSERT_TRUE(press_hot_key(*desktop.shell));
  ASSERT_TRUE(wait_until([&] { return pill_visible(); }));
  // The poller is a task of its own, started as the pill shows.
  EXPECT_TRUE(wait_until([] { return running_hover_pollers() == 1; }));

  word = 2 | audio::session::CAPTURE_LIVE_BIT;
  ASSERT_TRUE(press_hot_key(*desktop.shell));
  EXPECT_FALSE(pill_visible());
  EXPECT_EQ(desktop.shell->events_named("pill-hidden").size(), 1u);
  // The ended poller notices at its next tick.
  EXPECT_TRUE(wait_until([] { return running_hover_pollers() == 0; }));
}

}  // namespace
}  // namespace corvane::app
