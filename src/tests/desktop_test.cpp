// The application's handlers on the desktop shell: the tray's items under a display, and toolkit log records in
// the application's log file.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

#include "app/audio_file_server.h"
#include "app/logging.h"
#include "app/shell_builder.h"
#include "app/neighbours.h"
#include "shell/dispatcher.h"
#include "shell/gtk/glib_log.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/tests/gtk_test_support.h"
#include "util/process.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using shell::gtk::GtkShell;
using shell::gtk::testing::pump_until;

const bool kTestEnvironment = shell::gtk::testing::prepare_gtk_environment();

TEST(ToolkitLog, GlibWarningsReachTheLogFileRedactedAndChatterStaysOut) {
  util::testing::TempDir tmp("cz-glib-log", util::testing::TempDir::Home::Isolate);
  auto file = app::install_logging({.folder = tmp / "logs", .mode = app::LogMode::Normal});
  ASSERT_TRUE(file) << file.error();
  shell::gtk::install_glib_log_writer();
  shell::gtk::install_glib_log_writer();  // a second call is harmless
  g_log("Gtk", G_LOG_LEVEL_WARNING, "widget trouble reading %s", "/home/someone/Board Meeting.txt");
  g_log("libayatana-appindicator", G_LOG_LEVEL_CRITICAL, "indicator trouble");
  g_log("WebKit", G_LOG_LEVEL_MESSAGE, "chatter of the web view");
  util::set_log_sink({});
  util::set_log_filter({});
  const std::string text = util::testing::read_file(tmp / "logs" / "Corvane Zyle.log");
  EXPECT_NE(text.find("[WARN][gtk]"), std::string::npos) << text;
  EXPECT_NE(text.find("widget trouble reading"), std::string::npos) << text;
  EXPECT_EQ(text.find("someone"), std::string::npos) << text;
  EXPECT_NE(text.find("[ERROR][glib::libayatana_appindicator]"), std::string::npos) << text;
  EXPECT_EQ(text.find("chatter"), std::string::npos) << text;
}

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
  ASSERT_TRUE(table->add(shell::command("page_loaded", shell::CommandMode::Immediate, 1, [&loads](std::string) { ++loads; },
                                        shell::Arg<std::string>{"path"})));
  hooks.invoke_handler = shell::Dispatcher(table).handler();
  hooks.on_tray_menu_event = [neighbours](shell::Shell& s, std::string_view id) { neighbours->on_tray_menu_event(s, id); };
  auto built = GtkShell::build(std::move(hooks), {.page_folder = tmp / "ui", .worker_threads = 2});
  ASSERT_TRUE(built) << built.error();
  auto& desktop = **built;

  desktop.run_on_main_thread([&] {
    auto main = desktop.create_window(shell::gtk::main_window_config());
    ASSERT_TRUE(main) << main.error();
    // The menu once onboarding is done and nothing records.
    namespace tray = corvane::desktop::tray;
    auto menu = tray::build_menu(tray::RecordingState::Stopped, tray::TrayMode::Normal);
    ASSERT_TRUE(desktop.create_tray({.id = "main-tray", .tooltip = "Corvane", .menu = menu}));
    auto shown = [&] { return (*main)->is_visible() == util::Result<bool>(true); };
    ASSERT_TRUE(pump_until([&] { return loads > 0; }));

    // Open, the recording toggle and Settings bring the hidden main window back.
    for (const char* item : {"open_window", "toggle_recording", "settings"}) {
      ASSERT_TRUE((*main)->hide());
      ASSERT_TRUE(pump_until([&] { return !shown(); }));
      ASSERT_TRUE(desktop.activate_tray_item(item)) << item;
      EXPECT_TRUE(pump_until(shown)) << item;
    }
    // Settings also sends the page to the settings route.
    EXPECT_TRUE(pump_until([&] { return logs.count_containing("app://localhost/settings") > 0; }));

    // Quit is an exit request, which this shell grants.
    ASSERT_TRUE(desktop.activate_tray_item("quit"));
  });
  int code = desktop.run([&](shell::Shell&, shell::RunEvent& event) { run_events.push_back(event.kind); });
  EXPECT_EQ(code, 0);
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
  const fs::path audio = root / "Budget 50%AB review" / "audio.mp4";
  fs::create_directories(audio.parent_path());
  auto made = util::ChildGuard::spawn({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                       "sine=frequency=440:sample_rate=16000:duration=2", "-c:a", "aac",
                                       audio.string()},
                                      {.pipe_stdout = true, .pipe_stderr = true});
  ASSERT_TRUE(made) << made.error();
  auto encoded = std::move(*made).wait_with_output();
  ASSERT_TRUE(encoded && encoded->status.code() == 0) << (encoded ? encoded->stderr_data : encoded.error());
  util::testing::LogCapture logs;

  std::mutex mutex;
  std::map<std::string, std::string> reports;
  std::vector<fs::path> opened;
  shell::ShellHooks hooks;
  hooks.app_data_dir = [data = tmp / "data"] { return util::Result<fs::path>(data); };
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
  server.set_before_open_hook([&](const fs::path& path) {
    std::lock_guard lock(mutex);
    opened.push_back(path);
  });
  auto port = app::start_audio_server(desktop.runtime(), root, 0);
  ASSERT_TRUE(port && (*port || server.port())) << (port ? "" : port.error());
  const std::uint16_t bound = *server.port();

  desktop.run_on_main_thread([&] {
    // Every way out of here ends the loop.
    auto main = desktop.create_window(shell::gtk::main_window_config());
    if (!main) {
      ADD_FAILURE() << main.error();
    } else if (!pump_until([&] { return loads > 0; })) {
      ADD_FAILURE() << "the page never loaded";
    } else {
      EXPECT_TRUE(desktop.emit("play", util::OrderedJson{{"path", audio.string()}, {"port", bound}}));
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
    if (line.message.find("udio") != std::string::npos) audio_lines += line.message + "\n";
  }
  ASSERT_FALSE(opened.empty()) << "the player's request never got through:\n" << audio_lines;
  for (const auto& path : opened) EXPECT_EQ(path, fs::canonical(audio));
  EXPECT_GE(logs.count_containing("Rejected audio request without the access token"), 1u);
  EXPECT_EQ(reports["without"], "error");
  // The token reached the page and nothing else: no log line holds it.
  EXPECT_EQ(logs.count_containing(server.token()), 0u);
}

}  // namespace
}  // namespace corvane
