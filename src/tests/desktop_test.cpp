// The application's handlers on the desktop shell: the tray's items under a display, the floating recording pill
// (its window hints read back by xprop, its frame by X), and toolkit log records in the application's log file.
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

#include "app/audio_file_server.h"
#include "app/logging.h"
#include "app/shell_builder.h"
#include "app/neighbours.h"
#include "config/global_shortcut_config.h"
#include "desktop/commands.h"
#include "desktop/shortcut.h"
#include "desktop/pill_hover.h"
#include "shell/dispatcher.h"
#include "shell/gtk/glib_log.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/portal_global_shortcuts.h"
#include "shell/gtk/x11_global_shortcuts.h"
#include "shell/headless/headless_shell.h"
#include "shell/gtk/tests/gtk_test_support.h"
#include "util/process.h"
#include "util/testing/log_capture.h"
#include "util/testing/private_bus.h"
#include "util/testing/temp_dir.h"
// Last: the X11 headers define macros (Status, None) that clash with the program's names.
#include <gdk/gdkx.h>
#undef Status
#undef None

namespace corvane {
namespace {

namespace fs = std::filesystem;
using shell::gtk::GtkShell;
using shell::gtk::testing::pump_until;

// Initialised at namespace scope so that the GTK environment is prepared before a test body runs;
// the call matters here, not the value.
const bool kTestEnvironment = shell::gtk::testing::prepare_gtk_environment();

TEST(ToolkitLog, GlibWarningsReachTheLogFileRedactedAndChatterStaysOut) {
  util::testing::TempDir tmp("cz-glib-log", util::testing::TempDir::Home::Isolate);
  auto file = app::install_logging({.folder = tmp / "logs", .mode = app::LogMode::Normal});
  ASSERT_TRUE(file) << file.error();
  shell::gtk::install_glib_log_writer();
  shell::gtk::install_glib_log_writer();  // a second call is harmless
  // The path goes in as an argument, so redaction has to work on the finished message, not on the
  // format string.
  g_log("Gtk", G_LOG_LEVEL_WARNING, "widget trouble reading %s", "/home/someone/Board Meeting.txt");
  g_log("libayatana-appindicator", G_LOG_LEVEL_CRITICAL, "indicator trouble");
  g_log("WebKit", G_LOG_LEVEL_MESSAGE, "chatter of the web view");
  // The sink and filter are replaced by empty ones before the file is read, so that later tests do
  // not log through what was installed here.
  util::set_log_sink({});
  util::set_log_filter({});
  const std::string text = util::testing::read_file(tmp / "logs" / "Corvane Zyle.log");
  EXPECT_NE(text.find("[WARN][gtk]"), std::string::npos) << text;
  EXPECT_NE(text.find("widget trouble reading"), std::string::npos) << text;
  EXPECT_EQ(text.find("someone"), std::string::npos) << text;
  // GLib's critical level comes out as ERROR, and the hyphen of the domain becomes an underscore
  // in the target.
  EXPECT_NE(text.find("[ERROR][glib::libayatana_appindicator]"), std::string::npos) << text;
  EXPECT_EQ(text.find("chatter"), std::string::npos) << text;
}

// A domain without a name of its own goes under "glib::" in lower case, with blanks and hyphens
// turned into underscores, so "Foo Bar-Baz" gives "glib::foo_bar_baz".
TEST(ToolkitLog, TargetsOfTheDomains) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "glib"},         {"GLib", "glib"},    {"GLib-GObject", "glib::gobject"}, {"GLib-GIO", "gio"},
      {"Gtk", "gtk"},       {"Gdk", "gtk::gdk"}, {"WebKit", "webkit"},              {"Foo Bar-Baz", "glib::foo_bar_baz"}};
  for (const auto& [domain, target] : cases) EXPECT_EQ(shell::gtk::glib_log_target(domain), target) << domain;
}

// Tells the test when it has loaded (and may be sent elsewhere).
constexpr const char* kPage = R"html(<!doctype html><html><body><h1>Corvane Zyle</h1>
<script>window.corvane.invoke('page_loaded', {path: location.pathname});</script></body></html>)html";

TEST(Tray, EachItemDoesWhatItsLabelSays) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
  util::testing::TempDir tmp("cz-tray");
  util::testing::write_file(tmp / "ui" / "index.html", kPage);
  fs::copy_file(fs::path(CORVANE_SOURCE_DIR) / "ui" / "bridge.js", tmp / "ui" / "bridge.js");
  util::testing::LogCapture logs;

  auto neighbours = std::make_shared<app::Neighbours>();
  std::vector<shell::RunEventKind> run_events;
  shell::ShellHooks hooks;
  hooks.app_data_dir = [data = tmp / "data"] { return util::Result<fs::path>(data); };
  auto table = std::make_shared<shell::CommandTable>();
  std::atomic<int> loads{0};
  std::atomic<int> settings_loads{0};
  ASSERT_TRUE(table->add(shell::command(
      "page_loaded", shell::CommandMode::Immediate, 1,
      [&loads, &settings_loads](std::string path) {
        ++loads;
        // Counted apart from the other loads, so the first load of the page cannot pass for the
        // one the Settings item causes.
        if (path == "/settings") ++settings_loads;
      },
      shell::Arg<std::string>{"path"})));
  hooks.invoke_handler = shell::Dispatcher(table).handler();
  // The hook holds its own share of the neighbours, which keeps them alive for as long as the
  // shell keeps the hook.
  hooks.on_tray_menu_event = [neighbours](shell::Shell& s, std::string_view id) { neighbours->on_tray_menu_event(s, id); };
  auto built = GtkShell::build(std::move(hooks), {.page_folder = tmp / "ui", .worker_threads = 2});
  ASSERT_TRUE(built) << built.error();
  auto& desktop = **built;

  // The steps refer to the test's locals by reference; these are declared outside and outlive the
  // call of run() below.
  desktop.run_on_main_thread([&] {
    auto main = desktop.create_window(shell::gtk::main_window_config());
    ASSERT_TRUE(main) << main.error();
    // The menu once onboarding is done and nothing records.
    namespace tray = corvane::desktop::tray;
    auto menu = tray::build_menu(tray::RecordingState::Stopped, tray::TrayMode::Normal);
    ASSERT_TRUE(desktop.create_tray({.id = "main-tray", .tooltip = "Corvane", .menu = menu}));
    // is_visible() returns a result, so comparing it with a successful true makes an error count
    // as not shown.
    auto shown = [&] { return (*main)->is_visible() == util::Result<bool>(true); };
    ASSERT_TRUE(pump_until([&] { return loads > 0; }));

    // Open, the recording toggle and Settings bring the hidden main window back.
    for (const char* item : {"open_window", "toggle_recording", "settings"}) {
      // Hidden anew for each item, and the hiding awaited, so that a window still visible from the
      // item before cannot satisfy the check.
      ASSERT_TRUE((*main)->hide());
      ASSERT_TRUE(pump_until([&] { return !shown(); }));
      ASSERT_TRUE(desktop.activate_tray_item(item)) << item;
      EXPECT_TRUE(pump_until(shown)) << item;
    }
    // Settings also loads the page under /settings, which the page folder answers with the interface's page.
    EXPECT_TRUE(pump_until([&] { return settings_loads > 0; }));

    // Quit is an exit request, which this shell grants.
    ASSERT_TRUE(desktop.activate_tray_item("quit"));
  });
  int code = desktop.run([&](shell::Shell&, shell::RunEvent& event) { run_events.push_back(event.kind); });
  EXPECT_EQ(code, 0);
  // The whole list is compared, so a second exit request or an event out of order fails as well.
  EXPECT_EQ(run_events, (std::vector<shell::RunEventKind>{shell::RunEventKind::Ready, shell::RunEventKind::ExitRequested,
                                                          shell::RunEventKind::Exit}));
}

// Plays what the test names through the bridge: once with the URL the bridge makes, once without its token.
constexpr const char* kPlayerPage = R"html(<!doctype html><html><body><h1>Player</h1>
<script>
  const report = (key, value) => window.corvane.invoke('report', {key: key, value: value});
  function play(key, src) {
    const audio = new Audio();
    audio.preload = 'auto';
    audio.addEventListener('loadedmetadata', () => report(key, 'loaded'));
    audio.addEventListener('error', () => report(key, 'error'));
    audio.src = src;
    audio.load();
  }
  window.corvane.listen('play', (e) => {
    const url = window.corvane.audioFileUrl(e.payload.path, e.payload.port);
    report('carries_token', String(url.endsWith('?token=' + window.corvane.values.audio_server_token)));
    play('with', url);
    play('without', url.replace(/\?token=.*$/, ''));
  });
  window.corvane.invoke('page_loaded', {path: location.pathname});
</script></body></html>)html";

TEST(Playback, ThePagePlaysARecordingThroughTheBridgeAndNotWithoutItsToken) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
  util::testing::TempDir tmp("cz-play");
  util::testing::write_file(tmp / "ui" / "index.html", kPlayerPage);
  fs::copy_file(fs::path(CORVANE_SOURCE_DIR) / "ui" / "bridge.js", tmp / "ui" / "bridge.js");
  // A meeting folder whose name needs encoding, "%" included.
  const fs::path root = tmp / "recordings";
  // "%AB" reads as a percent escape: a path put into the URL without encoding its "%" would decode
  // to a different name and the file would not be found.
  const fs::path audio = root / "Budget 50%AB review" / "audio.mp4";
  fs::create_directories(audio.parent_path());
  // Makes a real two-second AAC recording, so the server has an existing file to open for the
  // player. The arguments go as a list, with no shell to trip over the blanks and the "%" in the
  // path.
  auto made = util::ChildGuard::spawn({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                       "sine=frequency=440:sample_rate=16000:duration=2", "-c:a", "aac",
                                       audio.string()},
                                      {.pipe_stdout = true, .pipe_stderr = true});
  ASSERT_TRUE(made) << made.error();
  auto encoded = std::move(*made).wait_with_output();
  ASSERT_TRUE(encoded && encoded->status.code() == 0) << (encoded ? encoded->stderr_data : encoded.error());
  util::testing::LogCapture logs;

  // Guards both reports and opened: the page's report command and the server's hook write them
  // while the steps below poll them.
  std::mutex mutex;
  std::map<std::string, std::string> reports;
  std::vector<fs::path> opened;
  shell::ShellHooks hooks;
  hooks.app_data_dir = [data = tmp / "data"] { return util::Result<fs::path>(data); };
  // The page builds its URL from the bridge's values and compares the end of it with
  // audio_server_token, so the shell must be given the application's own values here.
  hooks.page_values = app::own_page_values();
  auto table = std::make_shared<shell::CommandTable>();
  std::atomic<int> loads{0};
  ASSERT_TRUE(table->add(shell::command("page_loaded", shell::CommandMode::Immediate, 1, [&loads](std::string) { ++loads; },
                                        shell::Arg<std::string>{"path"})));
  ASSERT_TRUE(table->add(shell::command(
      "report", shell::CommandMode::Immediate, 1,
      [&](std::string key, std::string value) {
        std::lock_guard lock(mutex);
        reports[key] = value;
      },
      shell::Arg<std::string>{"key"}, shell::Arg<std::string>{"value"})));
  hooks.invoke_handler = shell::Dispatcher(table).handler();
  auto built = GtkShell::build(std::move(hooks), {.page_folder = tmp / "ui", .worker_threads = 2});
  ASSERT_TRUE(built) << built.error();
  auto& desktop = **built;

  app::AudioFileServer& server = app::audio_server();
  // The server is reached by reference and is not owned by this test, while the hook refers to
  // locals of the test. The hook therefore has to be taken off again before they go out of scope,
  // which happens once the loop has ended.
  server.set_before_open_hook([&](const fs::path& path) {
    std::lock_guard lock(mutex);
    opened.push_back(path);
  });
  auto port = app::start_audio_server(desktop.runtime(), root, 0);
  // Starting may succeed without handing back a port if the server has one already; either is
  // enough. The number used from here on is read from the server itself.
  ASSERT_TRUE(port && (*port || server.port())) << (port ? "" : port.error());
  const std::uint16_t bound = *server.port();

  desktop.run_on_main_thread([&] {
    // Every way out of here ends the loop.
    auto main = desktop.create_window(shell::gtk::main_window_config());
    // Plain branches instead of ASSERT, which would return from the lambda and skip the exit
    // request at its end. ADD_FAILURE records the failure and lets the steps go on to it.
    if (!main) {
      ADD_FAILURE() << main.error();
    } else if (!pump_until([&] { return loads > 0; })) {
      ADD_FAILURE() << "the page never loaded";
    } else {
      EXPECT_TRUE(desktop.emit("play", util::OrderedJson{{"path", audio.string()}, {"port", bound}}));
      // Waits for two independent signs: the refused player's report and the server's hook having
      // seen a file. The lock is taken anew for each poll, so the writers can get in between.
      EXPECT_TRUE(pump_until([&] {
        std::lock_guard lock(mutex);
        return reports.contains("without") && !opened.empty();
      }));
    }
    desktop.request_exit(0);
  });
  desktop.run([](shell::Shell&, shell::RunEvent&) {});
  server.set_before_open_hook({});

  std::lock_guard lock(mutex);
  EXPECT_EQ(reports["carries_token"], "true");
  // With the bridge's token the server opened the file for the player (200); without it the request was refused
  // before the path was looked at (403) and the player failed.
  std::string audio_lines;
  for (const auto& line : logs.lines()) {
    // "udio" matches both "Audio" and "audio". The collected lines serve only to explain a failure
    // below.
    if (line.message.find("udio") != std::string::npos) audio_lines += line.message + "\n";
  }
  ASSERT_FALSE(opened.empty()) << "the player's request never got through:\n" << audio_lines;
  // The server hands its hook the resolved path, so the expected one is made canonical too; a
  // symbolic link above the temporary folder would otherwise make them differ.
  for (const auto& path : opened) EXPECT_EQ(path, fs::canonical(audio));
  // At least one, since a media player may send more than one request for the same source.
  EXPECT_GE(logs.count_containing("Rejected audio request without the access token"), 1u);
  EXPECT_EQ(reports["without"], "error");
  // The token reached the page and nothing else: no log line holds it.
  EXPECT_EQ(logs.count_containing(server.token()), 0u);
}


// Returns what the program printed, waiting until it has ended. A failed start or wait comes back
// as text, so it appears in the caller's failure message; the exit status is not looked at.
std::string run_program(const std::vector<std::string>& argv) {
  auto child = util::ChildGuard::spawn(argv, {.pipe_stdout = true});
  if (!child) return "spawn failed: " + child.error();
  auto out = std::move(*child).wait_with_output();
  return out ? out->stdout_data : "wait failed";
}

// Finds a visible top-level window by its title, which may be null for a window without one. A
// hidden window is not found. Just the list is freed: the widgets in it belong to GTK, so the
// result is borrowed.
GtkWidget* toplevel_titled(std::string_view title) {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    const char* text = gtk_window_get_title(GTK_WINDOW(w->data));
    if (text != nullptr && title == text && gtk_widget_get_visible(GTK_WIDGET(w->data))) found = GTK_WIDGET(w->data);
  }
  g_list_free(windows);
  return found;
}

// The frame X reports for a window: its origin on the root window and its size.
shell::LogicalRect x_frame(GtkWidget* widget) {
  GdkWindow* gdk = gtk_widget_get_window(widget);
  // A widget that is not realised yet has no GDK window. The empty frame matches none of the
  // expected ones, so a polling caller simply goes on waiting.
  if (gdk == nullptr) return {};
  int x = 0, y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  return {static_cast<double>(x), static_cast<double>(y), static_cast<double>(gdk_window_get_width(gdk)),
          static_cast<double>(gdk_window_get_height(gdk))};
}

TEST(Pill, FloatsWithItsHintsKeepsItsCornerAndStartsWhereItWasLeft) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
  if (access("/usr/bin/xprop", X_OK) != 0) GTEST_SKIP() << "xprop missing";
  // The home is isolated because hiding the pill saves its position in the shortcut configuration,
  // which is read back further down.
  util::testing::TempDir tmp("cz-pill", util::testing::TempDir::Home::Isolate);
  auto table = std::make_shared<shell::CommandTable>();
  for (auto& entry : desktop::desktop_commands([log = tmp / "log"] { return util::Result<fs::path>(log); })) {
    ASSERT_TRUE(table->add(std::move(entry)));
  }
  // Kept as a named object because it is used twice: as the shell's handler and directly by the
  // test's own calls below.
  shell::Dispatcher dispatcher(table);
  shell::ShellHooks hooks;
  hooks.app_data_dir = [data = tmp / "data"] { return util::Result<fs::path>(data); };
  hooks.invoke_handler = dispatcher.handler();
  hooks.on_window_event = [](shell::Shell&, shell::WindowEvent& event) {
    if (event.label == desktop::pill::PILL_LABEL) desktop::pill::on_pill_window_event(event);
  };
  auto built = GtkShell::build(std::move(hooks), {.page_folder = fs::path(CORVANE_SOURCE_DIR) / "ui", .worker_threads = 2});
  ASSERT_TRUE(built) << built.error();
  auto& desktop = **built;

  // A command as the page calls it, the main loop turning until its answer came.
  auto call = [&](std::string command, util::OrderedJson args = util::OrderedJson::object()) {
    // Shared with the responder, because after a time-out this call returns while the responder
    // may still be held elsewhere and answer later.
    auto answer = std::make_shared<std::optional<shell::InvokeOutcome>>();
    auto mutex = std::make_shared<std::mutex>();
    shell::Responder responder([answer, mutex](shell::InvokeOutcome outcome) {
      std::lock_guard lock(*mutex);
      *answer = std::move(outcome);
    });
    // The call is made to look like one from the main window's page: its label and the
    // application's origin go with it.
    EXPECT_TRUE(dispatcher.dispatch(desktop, shell::Invoke{command, shell::InvokeBody(std::move(args)),
                                                           {"main", std::string(shell::APP_ORIGIN), true}, responder}));
    EXPECT_TRUE(pump_until([&] { return responder.answered(); })) << command;
    std::lock_guard lock(*mutex);
    // A call that was never answered yields an error, so it cannot be taken for the null that a
    // successful command returns.
    return answer->value_or(std::unexpected(util::OrderedJson("no answer")));
  };
  const shell::InvokeOutcome null_answer = util::OrderedJson(nullptr);

  desktop.run_on_main_thread([&] {
    // Every way out of here ends the loop.
    struct ExitAtEnd {
      GtkShell& shell;
      // A failed ASSERT returns from the lambda at once; the destructor makes sure the exit is
      // requested on that way too, so run() can return.
      ~ExitAtEnd() { shell.request_exit(0); }
    } exit_at_end{desktop};
    // Without a pill: nothing to hide, drag or resize.
    EXPECT_EQ(call("hide_recording_overlay"), null_answer);
    EXPECT_EQ(call("overlay_start_drag"), null_answer);
    EXPECT_EQ(call("set_overlay_expanded", {{"expanded", false}}), null_answer);
    EXPECT_EQ(desktop.window(desktop::pill::PILL_LABEL), nullptr);

    EXPECT_EQ(call("show_recording_overlay"), null_answer);
    GtkWidget* pill = nullptr;
    // Waits for the window to be mapped, not merely created, since the X window id and the hints
    // are read from it next.
    ASSERT_TRUE(pump_until([&] {
      pill = toplevel_titled("Corvane Recording");
      return pill != nullptr && gtk_widget_get_mapped(pill);
    }));
    // The hints are written as the window maps: let the server take them before xprop reads.
    gdk_display_sync(gtk_widget_get_display(pill));
    EXPECT_EQ(desktop.window_labels(), (std::vector<std::string>{"recording-overlay"}));
    const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(pill));
    const std::string props = run_program({"/usr/bin/xprop", "-id", std::to_string(xid), "_NET_WM_STATE", "WM_HINTS"});
    // Above the others, on all workspaces, and absent from the taskbar and the pager. The last
    // entry tells the window manager not to give the pill the keyboard focus, so that it does not
    // take typing away from another application.
    for (const char* hint : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR",
                             "_NET_WM_STATE_SKIP_PAGER", "Client accepts input or input focus: False"}) {
      EXPECT_NE(props.find(hint), std::string::npos) << hint << " in\n" << props;
    }
    // Sizes and positions are polled throughout, because the change is asked of the X server and
    // the window manager and arrives only later.
    EXPECT_TRUE(pump_until([&] { return x_frame(pill).width == 212 && x_frame(pill).height == 80; }));

    // Collapsed at (600, 40): the corner stays.
    auto window = desktop.window(desktop::pill::PILL_LABEL);
    ASSERT_TRUE(window->set_position({600, 40}));
    // The move has to have taken effect before the collapse, or the check of the corner would
    // compare with the wrong starting point.
    ASSERT_TRUE(pump_until([&] { return x_frame(pill).x == 600 && x_frame(pill).y == 40; }));
    EXPECT_EQ(call("set_overlay_expanded", {{"expanded", false}}), null_answer);
    EXPECT_TRUE(pump_until([&] { return x_frame(pill) == shell::LogicalRect{600, 40, 124, 34}; }))
        << x_frame(pill).x << "," << x_frame(pill).y << " " << x_frame(pill).width << "x" << x_frame(pill).height;

    // A second show reuses the window and undoes the collapse.
    EXPECT_EQ(call("show_recording_overlay"), null_answer);
    // The window collapsed to 124 x 34 has to be back at its full 212 x 80.
    EXPECT_TRUE(pump_until([&] { return x_frame(pill).width == 212 && x_frame(pill).height == 80; }));
    EXPECT_EQ(desktop.window_labels(), (std::vector<std::string>{"recording-overlay"}));

    // Hidden at (600, 40): the spot is saved, and the next show starts there.
    ASSERT_TRUE(window->set_position({600, 40}));
    ASSERT_TRUE(pump_until([&] { return x_frame(pill).x == 600 && x_frame(pill).y == 40; }));
    EXPECT_EQ(call("hide_recording_overlay"), null_answer);
    EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_visible(pill); }));
    auto saved = config::global_shortcut::get_global_shortcut_config();
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->pill_position_pt, (config::global_shortcut::PillPosition{600, 40}));
    // Moved away while hidden, so that turning up at (600, 40) proves the saved spot was used and
    // not simply the place where the window last was.
    ASSERT_TRUE(window->set_position({100, 100}));
    EXPECT_EQ(call("show_recording_overlay"), null_answer);
    EXPECT_TRUE(pump_until([&] { return gtk_widget_get_visible(pill) && x_frame(pill).x == 600 && x_frame(pill).y == 40; }));
    EXPECT_EQ(call("hide_recording_overlay"), null_answer);
  });
  desktop.run([](shell::Shell&, shell::RunEvent&) {});
}


// The hot key's actions as the test sees them: every start and stop with its origin, nothing else reached.
struct HotKeyActions {
  std::atomic<std::uint64_t> phase{0};
  std::atomic<int> starts{0}, stops{0};
  std::mutex mutex;
  std::vector<audio::session::Origin> origins;
  HotKeyActions() {
    // The functions capture this, so the services must not outlive the object; the destructor
    // replaces them with empty ones.
    desktop::shortcut::ShortcutServices s;
    // The phase word is what the press is judged by: at 0 a press starts a recording, and at 8 it
    // stops one.
    s.phase_word = [this] { return phase.load(); };
    s.start = [this](shell::Shell&, audio::session::StartCall call) -> shell::Task<util::Status> {
      // Recorded before the counter goes up, so a test that has seen the count also finds the
      // origin in the list.
      record(call.origin);
      ++starts;
      co_return util::ok();
    };
    s.stop = [this](shell::Shell&, audio::session::Origin origin, audio::session::StopRecordingOptions)
        -> shell::Task<util::Result<audio::session::StopOutcome>> {
      record(origin);
      ++stops;
      co_return audio::session::StopOutcome::stopped();
    };
    // The hot key is switched on and the pill off, so the stored configuration and the pill's
    // window play no part in these tests.
    s.read_config = [] { return util::Result<config::global_shortcut::GlobalShortcutConfig>(
                             config::global_shortcut::GlobalShortcutConfig{.enabled = true, .pill_enabled = false}); };
    s.update_tray = [](shell::Shell&) {};
    desktop::shortcut::install_services(std::move(s));
  }
  ~HotKeyActions() { desktop::shortcut::install_services({}); }
  void record(audio::session::Origin origin) {
    // Locked because the tests read the list from their own thread while the actions may run on
    // another.
    std::lock_guard lock(mutex);
    origins.push_back(origin);
  }
};

TEST(HotKey, TheX11GrabStartsThenStopsThroughTheSession) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
  if (access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool missing";
  util::testing::TempDir tmp("cz-hotkey");
  fs::create_directories(tmp / "ui");
  fs::copy_file(fs::path(CORVANE_SOURCE_DIR) / "ui" / "bridge.js", tmp / "ui" / "bridge.js");
  shell::ShellHooks hooks;
  hooks.app_data_dir = [data = tmp / "data"] { return util::Result<fs::path>(data); };
  auto built = GtkShell::build(std::move(hooks), {.page_folder = tmp / "ui", .worker_threads = 2});
  ASSERT_TRUE(built) << built.error();
  auto& desktop = **built;
  // Declared after the shell and so destroyed before it: the services are taken out while the
  // shell still exists.
  HotKeyActions actions;

  desktop.run_on_main_thread([&] {
    struct ExitAtEnd {
      GtkShell& shell;
      ~ExitAtEnd() { shell.request_exit(0); }
    } exit_at_end{desktop};
    auto keys = shell::gtk::create_x11_global_shortcuts(desktop);
    ASSERT_TRUE(keys) << keys.error();
    // Stored under the interface type, not the X11 one, and before registering. The portal test
    // stores its own back end the same way, so both run through the same registration code.
    desktop.state().manage<shell::GlobalShortcuts>(*keys);
    ASSERT_TRUE(desktop::shortcut::register_global_shortcut(desktop, std::nullopt));  // Option+M: Alt+M here
    // xdotool sends the key through the X server, so the press has to pass the real grab. The call
    // returns when the program has ended, and the pump after it lets the main loop deliver the
    // event.
    run_program({"/usr/bin/xdotool", "key", "alt+m"});
    EXPECT_TRUE(pump_until([&] { return actions.starts == 1; }));
    actions.phase = 8;  // capture live
    // The same key again: just the phase has changed, so a stop instead of a second start shows
    // that the phase decides.
    run_program({"/usr/bin/xdotool", "key", "alt+m"});
    EXPECT_TRUE(pump_until([&] { return actions.stops == 1; }));
    EXPECT_TRUE(desktop::shortcut::unregister_global_shortcut(desktop));
  });
  desktop.run([](shell::Shell&, shell::RunEvent&) {});
  // Checked again after the loop has ended, so a start set off late by the second press would show
  // here.
  EXPECT_EQ(actions.starts, 1);
  std::lock_guard lock(actions.mutex);
  EXPECT_EQ(actions.origins, (std::vector{audio::session::Origin::Hotkey, audio::session::Origin::Hotkey}));
}

TEST(HotKey, ThePortalsActivatedIsOneActionAndItsReleaseNone) {
  util::testing::PrivateBus bus;
  if (!bus.ready() || access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no dbus-daemon or python3";
  util::testing::ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  auto mock = util::ChildGuard::spawn({"/usr/bin/python3", "-m", "dbusmock", "--template",
                                       (fs::path(CORVANE_SOURCE_DIR) / "src" / "tests" / "global_shortcuts_portal.py").string()},
                                      {.inherit_stderr = false});
  ASSERT_TRUE(mock) << mock.error();
  // Begins as a failure so that the loop runs at least once.
  util::Result<std::shared_ptr<shell::GlobalShortcuts>> keys = util::fail("not yet");
  for (int i = 0; i < 200 && !keys; ++i) {
    keys = shell::gtk::create_portal_global_shortcuts(bus.address());
    if (!keys) g_usleep(50000);
  }
  ASSERT_TRUE(keys) << "python3-dbusmock did not come up: " << keys.error();

  util::testing::TempDir tmp("cz-portal");
  shell::ShellHooks hooks;
  hooks.app_data_dir = [data = tmp / "data"] { return util::Result<fs::path>(data); };
  // The portal is reached over D-Bus alone, so a shell without windows is enough and the test
  // needs no display.
  auto headless = shell::HeadlessShell::build(std::move(hooks));
  ASSERT_TRUE(headless) << headless.error();
  auto& shell = **headless;
  shell.state().manage<shell::GlobalShortcuts>(*keys);
  HotKeyActions actions;
  ASSERT_TRUE(desktop::shortcut::register_global_shortcut(shell, "CmdOrCtrl+Shift+KeyM"));

  // The test's own connection asks the stand-in what was bound and presses the key.
  GError* error = nullptr;
  // The message bus flag makes GLib register the connection with the bus daemon, without which it
  // could not call a service by name.
  GDBusConnection* own = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_NE(own, nullptr) << (error ? error->message : "");
  auto portal = [&](const char* method, GVariant* args) {
    GVariant* reply = g_dbus_connection_call_sync(own, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                                  "org.freedesktop.portal.GlobalShortcuts", method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    EXPECT_NE(reply, nullptr) << method << ": " << (error ? error->message : "");
    return reply;
  };
  GVariant* triggers = portal("BoundTriggers", nullptr);
  ASSERT_NE(triggers, nullptr);
  gchar* printed = g_variant_print(triggers, FALSE);
  // One trigger was bound, in the portal's notation: "CmdOrCtrl+Shift+KeyM" has become
  // "CTRL+SHIFT+m".
  EXPECT_STREQ(printed, "(['CTRL+SHIFT+m'],)");
  g_free(printed);
  g_variant_unref(triggers);

  // The new variant is floating and the call takes it over, so just the reply is released here.
  if (GVariant* pressed = portal("Press", g_variant_new("(s)", "<Control><Shift>m"))) g_variant_unref(pressed);
  EXPECT_TRUE(pump_until([&] { return actions.starts == 1; }));
  // The release (Deactivated) and whatever else is queued start nothing more.
  pump_until([] { return false; }, std::chrono::seconds(1));
  // The phase is still 0, so a second action would count as another start. Both counters are
  // checked, which covers a stray stop too.
  EXPECT_EQ(actions.starts, 1);
  EXPECT_EQ(actions.stops, 0);

  EXPECT_TRUE(desktop::shortcut::unregister_global_shortcut(shell));
  g_object_unref(own);
  headless->reset();
  mock->kill();
}

}  // namespace
}  // namespace corvane
