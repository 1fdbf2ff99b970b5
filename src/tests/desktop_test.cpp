// The application's handlers on the desktop shell: the tray's items under a display, and toolkit log records in
// the application's log file.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "app/logging.h"
#include "app/neighbours.h"
#include "shell/dispatcher.h"
#include "shell/gtk/glib_log.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/tests/gtk_test_support.h"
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
    auto menu = neighbours->build_tray_menu(desktop);
    ASSERT_TRUE(menu);
    ASSERT_TRUE(desktop.create_tray({.id = "main-tray", .tooltip = "Corvane", .menu = *menu}));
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

}  // namespace
}  // namespace corvane
