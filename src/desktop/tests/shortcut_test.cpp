/*
 * Checks shortcut text parsing, the shortcut commands and the hotkey action against a fake key
 * facility. ShortcutDesk installs scripted services that count their calls, and a test then either
 * presses a key on the fake or runs the action directly. The action runs on the shell's runtime,
 * so results reach the test thread through atomics, a mutex or a future. install_services takes no
 * shell, so a desk has to clear its services when it ends.
 */
#include <atomic>
#include <future>
#include <mutex>

#include "audio/session/session_state.h"
#include "desktop/shortcut.h"
#include "desktop/tests/desktop_test_support.h"
#include "notifications/manager.h"
#include "shell/headless/fake_global_shortcuts.h"
#include "util/testing/answer_schema.h"
#include "util/testing/log_capture.h"

namespace corvane::desktop::shortcut {
namespace {
using audio::session::Origin;
using testing::wait_until;
using util::OrderedJson;

// Runs one action on the shell's runtime and waits for its result.
util::Status run_action(shell::Shell& shell) {
  // The task borrows done and shell by reference, so this function must not return before the
  // result arrives; get() below holds the frame until then.
  std::promise<util::Status> done;
  auto future = done.get_future();
  shell.runtime().spawn_task([&done, &shell]() -> shell::Task<void> {
    // The task is a named local first and is then moved into co_await, the same
    // coroutine-temporary rule the tray's stop handler follows.
    auto pending = handle_shortcut_action(shell);
    done.set_value(co_await std::move(pending));
  });
  // Blocks the calling thread, so the runtime has to make progress on another one.
  return future.get();
}

// Case and surrounding spaces do not matter: " cmdorctrl + shift + KeyM " gives Control, Shift and
// the key m. A key may stand alone, as F5 does. Refused are a missing key ("Alt+"), two keys
// ("Alt+M+K"), a modifier alone ("Shift"), an unknown name ("Hyper") and F25.
TEST(ShortcutParser, AcceptsModifiersThenOneKey) {
  struct Case {
    std::string_view text;
    std::string_view accelerator;  // empty: refused
    // Not compared for refused rows, where it stays empty.
    std::string_view display;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"Option+M", "<Alt>m", "Alt+M"},
           {" cmdorctrl + shift + KeyM ", "<Control><Shift>m", "Ctrl+Shift+M"},
           {"F5", "F5", "F5"},
           {"Command+Digit1", "<Super>1", "Super+1"},
           {"Ctrl+ArrowUp", "<Control>Up", "Ctrl+Up"},
           {"Alt+[", "<Alt>bracketleft", "Alt+bracketleft"},
           {"Control+Space", "<Control>space", "Ctrl+space"},
           {"Alt+", "", ""},
           {"Alt+M+K", "", ""},
           {"Shift", "", ""},
           {"Alt+Hyper", "", ""},
           {"F25", "", ""},
       }) {
    auto key = parse_shortcut(c.text);
    if (c.accelerator.empty()) {
      EXPECT_FALSE(key) << c.text;
      // A refused row has no key to compare.
      continue;
    }
    // ASSERT rather than EXPECT, because the next lines dereference the key; a failure here ends
    // the whole test and skips the later rows.
    ASSERT_TRUE(key) << c.text << ": " << key.error();
    EXPECT_EQ(key->accelerator(), c.accelerator) << c.text;
    EXPECT_EQ(key->display(), c.display) << c.text;
  }
}

// A desktop with the fake facility, a session the test scripts and a pill and toast that record their calls.
struct ShortcutDesk {
  testing::DesktopShell desktop;
  // Shared with the shell's state, so a test can press keys and look at registrations through its
  // own handle.
  std::shared_ptr<shell::FakeGlobalShortcuts> keys = std::make_shared<shell::FakeGlobalShortcuts>();
  // The phase word that the action reads; 0 means idle, so a press starts a recording.
  std::atomic<std::uint64_t> word{0};
  // Atomic because the services change them on runtime tasks while the test thread polls them.
  std::atomic<int> starts{0}, stops{0}, pills{0}, refusals{0};
  // When set, the start is still counted but fails with this text. Like config it has no lock, so
  // set it before the action begins.
  std::optional<std::string> start_refusal;
  std::optional<config::global_shortcut::GlobalShortcutConfig> config;  // none: unreadable
  // Guards origins and refusal_texts, which runtime tasks append to.
  std::mutex mutex;
  std::vector<Origin> origins;
  std::vector<std::string> refusal_texts;

  // With false the shell state holds no GlobalShortcuts, which stands for a desktop without the
  // service.
  explicit ShortcutDesk(bool with_facility = true) {
    if (with_facility) desktop.shell->state().manage<shell::GlobalShortcuts>(keys);
    // Starts from a default configuration; a test resets it to make reading fail.
    config.emplace();
    ShortcutServices s;
    s.phase_word = [this] { return word.load(); };
    s.start = [this](shell::Shell&, audio::session::StartCall call) -> shell::Task<util::Status> {
      {
        std::lock_guard lock(mutex);
        origins.push_back(call.origin);
      }
      // Counted after the origin is stored, so a test that has seen the count also finds the entry
      // in origins.
      ++starts;
      if (start_refusal) co_return util::fail(*start_refusal);
      co_return util::ok();
    };
    s.stop = [this](shell::Shell&, Origin origin, audio::session::StopRecordingOptions options)
        -> shell::Task<util::Result<audio::session::StopOutcome>> {
      // Checked inside the service, so each hotkey stop in these tests has to pass this event name
      // and ask for the main window's focus.
      EXPECT_EQ(options.event_name, "recording-stop-complete");
      EXPECT_TRUE(options.focus_main_window);
      {
        std::lock_guard lock(mutex);
        origins.push_back(origin);
      }
      ++stops;
      co_return audio::session::StopOutcome::stopped();
    };
    s.read_config = [this]() -> util::Result<config::global_shortcut::GlobalShortcutConfig> {
      if (!config) return util::fail("unreadable");
      return *config;
    };
    s.show_pill = [this](shell::Shell&) -> shell::Task<util::Status> {
      ++pills;
      co_return util::ok();
    };
    s.show_refusal = [this](shell::Shell&, std::string reason) -> shell::Task<void> {
      {
        std::lock_guard lock(mutex);
        refusal_texts.push_back(reason);
      }
      // Raised after the text is stored, for the same reason as the start counter.
      ++refusals;
      co_return;
    };
    // Does nothing, which keeps tray updates out of these tests.
    s.update_tray = [](shell::Shell&) {};
    install_services(std::move(s));
  }
  // The order matters: unregistering needs a living shell, and the services capture this desk, so
  // they are replaced by an empty set before its members go.
  ~ShortcutDesk() {
    (void)unregister_global_shortcut(*desktop.shell);
    desktop.shell.reset();
    install_services({});
  }
  util::Result<OrderedJson> invoke(std::string_view command, OrderedJson args = OrderedJson::object()) {
    return desktop.shell->invoke(std::string(command), std::move(args));
  }
};

// One desk carries its state through the whole sequence, so each step depends on the registration
// left by the one before.
TEST(ShortcutCommands, RegisterUnregisterAndTheirRefusals) {
  ShortcutDesk desk;
  EXPECT_EQ(desk.invoke("get_default_shortcut"), OrderedJson("Option+M"));
  EXPECT_EQ(desk.invoke("is_shortcut_registered"), OrderedJson(false));
  // Without an argument the default Option+M is used, which the facility sees as "<Alt>m".
  EXPECT_EQ(desk.invoke("register_global_shortcut"), OrderedJson(nullptr));
  EXPECT_EQ(desk.invoke("is_shortcut_registered"), OrderedJson(true));
  EXPECT_EQ(desk.keys->registered(), std::vector<std::string>{"<Alt>m"});
  for (const char* command : {"get_default_shortcut", "is_shortcut_registered"}) {
    EXPECT_ANSWER_MATCHES_SCHEMA(command, *desk.invoke(command));
  }

  // Another combination replaces the first.
  EXPECT_EQ(desk.invoke("register_global_shortcut", {{"shortcutString", "CmdOrCtrl+Shift+KeyM"}}), OrderedJson(nullptr));
  // The list holds just the new accelerator, so the old one was released and not kept beside it.
  EXPECT_EQ(desk.keys->registered(), std::vector<std::string>{"<Control><Shift>m"});

  // An unparsable text leaves nothing registered, also the one before.
  auto bad = desk.invoke("register_global_shortcut", {{"shortcutString", "Alt+"}});
  // error() may be read only on a failed result, hence the ASSERT first.
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Invalid shortcut string: ")) << bad.error();
  EXPECT_EQ(desk.invoke("is_shortcut_registered"), OrderedJson(false));
  EXPECT_TRUE(desk.keys->registered().empty());

  EXPECT_EQ(desk.invoke("register_global_shortcut"), OrderedJson(nullptr));
  EXPECT_EQ(desk.invoke("unregister_global_shortcut"), OrderedJson(nullptr));
  // Unregistering with nothing registered succeeds too.
  EXPECT_EQ(desk.invoke("unregister_global_shortcut"), OrderedJson(nullptr));
  EXPECT_EQ(desk.invoke("is_shortcut_registered"), OrderedJson(false));

  // Another holder has the accelerator. The refusal names the display form "Alt+M", not the
  // accelerator "<Alt>m".
  desk.keys->occupy("<Alt>m");
  EXPECT_EQ(desk.invoke("register_global_shortcut", {{"shortcutString", "Alt+M"}}).error(),
            "Shortcut Alt+M is already in use");
  EXPECT_EQ(desk.invoke("is_shortcut_registered"), OrderedJson(false));
}

TEST(PillCaptureStatus, SaysThisDesktopCannotHideThePill) {
  ShortcutDesk desk;
  EXPECT_EQ(desk.invoke("get_pill_capture_status"),
            OrderedJson::parse(R"({"status":"unsupported","reason":"Linux cannot hide this window from screen capture."})"));
}

TEST(ShortcutCommands, WithoutAFacilityRegisteringFails) {
  ShortcutDesk desk(false);
  EXPECT_EQ(desk.invoke("register_global_shortcut").error(),
            "Failed to register shortcut: no global-shortcut service on this desktop");
  EXPECT_EQ(desk.invoke("is_shortcut_registered"), OrderedJson(false));
}

// pill_enabled wins when it is set, and enabled decides only when it is absent: {true, false}
// shows the pill, {false, true} does not, and {none, true} shows it.
TEST(ShortcutPress, StartsWhileIdleWithThePillAsConfiguredAndStopsWhileCapturing) {
  struct Case {
    std::optional<bool> pill_enabled;
    bool enabled;
    int pills;
  };
  for (const auto& c : {Case{true, false, 1}, Case{false, true, 0}, Case{std::nullopt, true, 1},
                        Case{std::nullopt, false, 0}}) {
    // A new desk for each row, so the counters start at zero.
    ShortcutDesk desk;
    desk.config->pill_enabled = c.pill_enabled;
    desk.config->enabled = c.enabled;
    ASSERT_TRUE(register_global_shortcut(*desk.desktop.shell, std::nullopt));
    ASSERT_TRUE(desk.keys->press("<Alt>m"));
    ASSERT_TRUE(wait_until([&] { return desk.starts.load() == 1; }));
    // The pill comes after the start within the same action; give that action its end.
    auto settled = [&] { return desk.pills.load() == c.pills; };
    ASSERT_TRUE(wait_until(settled));
    EXPECT_EQ(desk.stops.load(), 0);

    // Code 2 with the live bit is a running capture, so the same key now stops instead of
    // starting.
    desk.word = 2 | audio::session::CAPTURE_LIVE_BIT;
    ASSERT_TRUE(desk.keys->press("<Alt>m"));
    ASSERT_TRUE(wait_until([&] { return desk.stops.load() == 1; }));
    EXPECT_EQ(desk.starts.load(), 1);
    std::lock_guard lock(desk.mutex);
    EXPECT_EQ(desk.origins, (std::vector<Origin>{Origin::Hotkey, Origin::Hotkey}));
  }
}

// Both refusals come back as errors with the same prefix, but "Recording already in progress"
// raises no toast.
TEST(ShortcutPress, ARefusedStartIsToastedUnlessARecordingRuns) {
  ShortcutDesk desk;
  desk.start_refusal = "Recording already in progress";
  auto action = [&] { return run_action(*desk.desktop.shell); };
  EXPECT_EQ(action().error(), "Failed to start recording: Recording already in progress");
  desk.start_refusal = "Microphone permission denied";
  EXPECT_EQ(action().error(), "Failed to start recording: Microphone permission denied");
  // Waits for the count, so the test does not rely on the toast being finished when the action
  // returns.
  ASSERT_TRUE(wait_until([&] { return desk.refusals.load() == 1; }));
  std::lock_guard lock(desk.mutex);
  // One entry proves that the first refusal was not toasted; the toast gets the bare reason
  // without the "Failed to start recording: " prefix.
  EXPECT_EQ(desk.refusal_texts, std::vector<std::string>{"Microphone permission denied"});
  EXPECT_EQ(desk.pills.load(), 0);
}

// A configuration that cannot be read costs only the pill: the action still succeeds and the
// recording starts.
TEST(ShortcutPress, AnUnreadableConfigurationLeavesThePillHidden) {
  ShortcutDesk desk;
  desk.config.reset();
  auto done = run_action(*desk.desktop.shell);
  EXPECT_TRUE(done);
  EXPECT_EQ(desk.starts.load(), 1);
  EXPECT_EQ(desk.pills.load(), 0);
}

// Two different gaps have their own log line: no manager state in the shell at all, and a state
// whose manager was never initialized.
TEST(ShortcutRefusalToast, WithoutAManagerTheRefusalGoesUnreportedAndSaysWhy) {
  testing::DesktopShell desktop;
  util::testing::LogCapture logs;
  auto toast = [&] {
    // The promise makes the call synchronous, so the log can be counted as soon as toast()
    // returns.
    std::promise<void> done;
    desktop.shell->runtime().spawn_task([&]() -> shell::Task<void> {
      co_await show_start_refusal(*desktop.shell, "Microphone permission denied");
      done.set_value();
    });
    done.get_future().get();
  };
  toast();
  EXPECT_EQ(logs.count_containing("NotificationManagerState not managed; the refused hotkey Start went unreported"), 1u);
  // A default-built state is present but holds no initialized manager, which leads to the second
  // message.
  desktop.shell->state().manage<notifications::NotificationManagerState>(
      std::make_shared<notifications::NotificationManagerState>());
  toast();
  EXPECT_EQ(logs.count_containing("Notification manager not initialized; the refused hotkey Start went unreported"), 1u);
}

}  // namespace
}  // namespace corvane::desktop::shortcut
