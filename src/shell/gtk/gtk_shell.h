// GtkShell: the desktop shell of the program, on GTK 3 and WebKitGTK. Each window is a GtkWindow holding a web
// view (and, for decorated windows, the application menu bar); pages are served from the `app://localhost/`
// scheme out of one page folder, and the files the asset scope grants from `asset://localhost/` (byte ranges,
// 403 for anything not granted); the page's bridge (ui/bridge.js, injected into the top frame of the app's own
// pages) sends commands through a script message handler, which takes each message at once, and gets its
// promise resolved or rejected later by a call of the page's `__corvane_answer(id, answer)`; events reach every
// page through evaluated JavaScript. The pages' web storage persists in the app-data folder's
// "webview" folder (0700). The tray is an ayatana app indicator, dialogs are GtkFileChooserNative and
// GtkMessageDialog, the opener is `xdg-open` spawned from an argument vector and watched for its exit. GLib's log records (GTK, WebKit,
// the tray library) go to the application's log (glib_log.h). Monitors are GDK's; the pointer is read through
// a connection to the X display of the reading thread's own; the colour scheme is color_scheme.h's watch.
//
// Threads: build, run and every GTK call happen on the thread that built the shell (the main thread). Shell and
// Window operations may be called from any thread: changes are posted to the main thread (a window that is
// already gone still fails at once), queries wait for the main thread's answer. Command answers may be given
// from any thread.
//
//   auto shell = GtkShell::build(std::move(hooks), {.page_folder = "/usr/share/corvane-zyle/ui"});
//   (*shell)->create_window(main_window_config());
//   return (*shell)->run(on_run_event);
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/deep_links.h"
#include "shell/desktop_facts.h"
#include "shell/shell.h"
#include "util/process.h"

namespace corvane::shell::gtk {

// The port of the loopback audio file server whose media the pages may play.
inline constexpr std::uint16_t AUDIO_SERVER_PORT = 9876;

// The folder of the pages' web storage inside the app-data folder (created 0700).
inline constexpr std::string_view WEB_STORAGE_FOLDER = "webview";

// Opens a URL or path with the desktop's handler; the default spawns `xdg-open` without waiting.
using Opener = std::function<Status(const std::string& target)>;

struct GtkShellOptions {
  std::filesystem::path page_folder;       // the `ui/` folder; only files beneath it are served
  std::vector<std::string> arguments;      // the process's command line (program first): deep links, restart
  std::size_t worker_threads = 0;          // of the task runtime; 0 picks by processor count
  Opener opener;                           // empty: xdg-open
  std::string application_id = "com.corvane.zyle";
  // The application's icon file ("<application id>.svg"): the windows' default icon, and the tray finds its
  // icon by name in this file's folder. Empty: the icon theme alone is asked for the application id.
  std::filesystem::path icon_file;
  // Lets a WebDriver session drive the windows (the `--automation` switch, shell/launch_arguments.h): the web
  // context allows automation, a session that starts is told this application's name and version and is given
  // the main window's view whenever it asks for a new one, and every view is built as controlled by automation.
  // Off in a normal launch, where a driver can attach to nothing.
  bool automation = false;
  std::string application_name = "Corvane Zyle";
  std::string application_version;  // "major.minor.micro"; parts that are not numbers count as 0
};

// A picture of a window's contents, 8-bit RGB(A) rows.
struct WindowImage {
  int width = 0;
  int height = 0;
  int channels = 0;
  int row_stride = 0;
  std::vector<std::uint8_t> pixels;
};

// The main window as the application opens it: label "main", minimum logical size 1,100 × 600.
WindowConfig main_window_config();

// What the desktop's opener is handed: the words of its failures name folders or links.
enum class DesktopTarget { Folder, Link };

// xdg-open on PATH, spawned with `target` as its only argument, watched for up to `wait`: an exit other than 0
// within it fails with opener_failure_text's words (what the opener said is logged); one still running then counts
// as opened and is reaped in the background. A `wait` of 0 starts it unwatched. A missing xdg-open fails naming the
// package that brings it.
Status open_with_desktop(const std::string& target, DesktopTarget kind, std::chrono::milliseconds wait);

// A failed xdg-open in a few words, what its exit means for `kind`: "no program on this desktop opens folders".
// Its own words on its standard error, which name the target, go to the (redacted) log instead.
std::string opener_failure_text(const util::ExitStatus& status, DesktopTarget kind);

class GtkShell final : public Shell, public DesktopFacts {
 public:
  // Initialises GTK (fails without a display: "failed to open the display"), then sets up each plug-in in order
  // and runs the setup hook; a failing step fails the build with "failed to build the application: {error}".
  static Result<std::unique_ptr<GtkShell>> build(ShellHooks hooks, GtkShellOptions options);
  ~GtkShell() override;

  // Runs the event loop: the Ready run event, then events until the shell exits. Returns the exit code.
  int run(RunEventHandler on_run_event);

  // The desktop activated the application again (a second launch, the tray): the Reopen run event.
  void reopen();
  // Deep links that reached the running application (for example forwarded by a second launch).
  void deliver_deep_links(std::vector<std::string> urls);
  // A second launch forwarded to this one: its deep links go to the deep-link hook (whose router decides
  // whether to raise), a launch without links reactivates the application (reopen).
  void second_launch(const std::vector<std::string>& arguments);

  // Activates the tray menu's item with this id as a click would; false when there is no tray or no such item.
  // Main thread.
  bool activate_tray_item(std::string_view id);
  // The id of the tray menu item that a middle click on the icon activates, as the indicator holds it; none when
  // no item is its target.
  std::optional<std::string> tray_middle_click_item();

  // What a window shows right now (its whole client area, menu bar included). Main thread.
  Result<WindowImage> capture_window(std::string_view label);

  // ---- Shell ----------------------------------------------------------------------------------------------
  Status emit(std::string_view event, const OrderedJson& payload) override;
  Status emit_to(std::string_view window_label, std::string_view event, const OrderedJson& payload) override;
  StateRegistry& state() override;
  Runtime& runtime() override;
  KvStores& stores() override;
  Result<std::filesystem::path> app_data_dir() override;
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
  std::shared_ptr<Window> window(std::string_view label) override;
  std::vector<std::string> window_labels() override;
  Result<std::vector<Monitor>> monitors() override;
  Result<std::optional<Monitor>> primary_monitor() override;
  std::optional<LogicalPosition> cursor_position() override;
  bool prefers_dark() override;
  std::optional<Menu> app_menu() const override;
  Status set_app_menu(const Menu& menu) override;
  Status create_tray(const TrayConfig& config) override;
  Status set_tray_menu(const Menu& menu) override;
  Status set_tray_tooltip(std::string_view tooltip) override;
  Status set_tray_icon(const std::filesystem::path& icon) override;
  void pick_file(const FileDialogOptions& options, PathAnswer answer) override;
  void pick_files(const FileDialogOptions& options, PathsAnswer answer) override;
  void pick_folder(const FileDialogOptions& options, PathAnswer answer) override;
  void save_file(const FileDialogOptions& options, PathAnswer answer) override;
  void message(const MessageDialogOptions& options, std::function<void()> closed) override;
  void ask(const MessageDialogOptions& options, BoolAnswer answer) override;
  std::vector<std::string> launch_deep_links() override;
  Status open_url(std::string_view url) override;
  Status open_path(const std::filesystem::path& path) override;
  void run_on_main_thread(std::function<void()> task) override;
  void request_exit(int exit_code) override;
  void exit(int exit_code) override;
  void restart() override;
  void pause_answering(std::chrono::milliseconds duration) override;

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::shell::gtk
