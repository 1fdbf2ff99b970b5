// HeadlessShell: the shell without a display, for tests and for driving the application in-process. Commands are
// called through invoke(); events, windows, menus, the tray and opened links are recorded; dialogs take their
// answers from a script; the key-value store, the managed state and the task runtime are the real ones. The
// desktop (monitors, pointer, colour scheme) is what the test scripts (HeadlessDesktop); windows send Moved and
// Resized when their position or size changes. The "main thread" is whichever thread calls into the shell:
// main-thread work runs inline, serialised.
#pragma once

#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shell/desktop_facts.h"
#include "shell/kv_store.h"
#include "shell/runtime.h"
#include "shell/shell.h"
#include "shell/state.h"

namespace corvane::shell {

struct HeadlessOptions {
  std::size_t worker_threads = 4;
  std::vector<std::string> launch_deep_links;
  std::vector<WindowConfig> windows;  // created before the plug-ins are set up, like configured windows
};

struct RecordedEvent {
  std::string window;  // empty: emitted to every window
  std::string event;
  OrderedJson payload;
};

enum class DialogKind { PickFile, PickFiles, PickFolder, SaveFile, Message, Ask };

struct RecordedDialog {
  DialogKind kind;
  FileDialogOptions file;
  MessageDialogOptions message;
};

// A scripted answer for the next dialog: a path (pick/save), several paths, a yes/no, or cancel.
struct Cancel {};
using DialogAnswer = std::variant<Cancel, std::filesystem::path, std::vector<std::filesystem::path>, bool>;

// The desktop as the fake describes it, until a test scripts another: one 1920 × 1080 monitor "HEADLESS-1" at
// the origin whose work area is all of it, primary; no readable pointer; the light colour scheme.
struct HeadlessDesktop {
  std::vector<Monitor> monitors;
  std::optional<std::size_t> primary = 0;  // index into monitors; none: the desktop names no primary monitor
  std::optional<std::string> monitors_error;  // when set, monitors() and primary_monitor() fail with it
  std::optional<LogicalPosition> cursor;
  bool dark = false;
  std::optional<std::string> floating_error;  // when set, show_floating fails with it (a desktop like Wayland)
};
HeadlessDesktop default_headless_desktop();

// The state of a window, as the fake records it.
struct WindowRecord {
  WindowConfig config;
  bool visible = true;
  bool focused = false;
  bool minimized = false;
  bool destroyed = false;
  bool ignore_cursor = false;
  int drag_starts = 0;
  int attention_requests = 0;
  int floating_shows = 0;      // show_floating calls that showed the window floating
  std::optional<bool> dark;    // the last set_dark
  double scale_factor = 1.0;
  std::vector<std::string> scripts;
};

class HeadlessShell final : public Shell, public DesktopFacts {
 public:
  // Builds the shell: windows of the options, each plug-in's set-up in order, then the setup hook. A failing
  // set-up fails the build with "failed to build the application: {error}".
  static Result<std::unique_ptr<HeadlessShell>> build(ShellHooks hooks, HeadlessOptions options = {});
  ~HeadlessShell() override;

  // ---- Calling commands as a page would -------------------------------------------------------------------
  // The identity of the main window's page.
  static CallerIdentity own_page(std::string window_label = "main");

  // Starts a call and gives the future of its answer. A name no handler knows is rejected with
  // "Command {name} not found".
  std::future<InvokeOutcome> invoke_async(std::string command, InvokeBody body, CallerIdentity caller = own_page());
  // The same, waiting for the answer.
  InvokeOutcome invoke(std::string command, OrderedJson args = OrderedJson::object(),
                       CallerIdentity caller = own_page());
  // The same, with a resolved answer as the text the page receives: an answer already written as it is, a tree in
  // its compact form. A rejection is its value.
  std::expected<std::string, OrderedJson> invoke_written(std::string command,
                                                         OrderedJson args = OrderedJson::object(),
                                                         CallerIdentity caller = own_page());

  // ---- Recorded output ------------------------------------------------------------------------------------
  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> events_named(std::string_view event) const;
  void clear_events();
  // When set, emit/emit_to fail with this text (to test callers' handling of an emit failure).
  void fail_emits(std::optional<std::string> error);

  std::vector<RecordedDialog> dialogs() const;
  void script_dialog(DialogAnswer answer);  // answers the next dialog; unscripted dialogs are cancelled

  std::optional<WindowRecord> window_record(std::string_view label) const;
  std::optional<Menu> app_menu() const override;
  std::optional<TrayConfig> tray() const;
  std::vector<std::string> opened() const;  // URLs and paths given to the opener, in order
  std::vector<std::string> plugin_setup_order() const;
  std::optional<int> exit_code() const;  // set once the shell exited
  int restarts() const;

  // ---- Driving the shell as the desktop would -------------------------------------------------------------
  HeadlessDesktop desktop() const;
  void set_desktop(HeadlessDesktop desktop);
  void set_cursor(std::optional<LogicalPosition> cursor);
  void send_run_event(RunEvent& event);  // plug-ins first, then the run-event handler
  void start(RunEventHandler on_run_event);  // installs the run-event handler and sends Ready
  void click_menu(std::string_view item_id);
  void click_tray_menu(std::string_view item_id);
  void click_tray(TrayClick click);
  void user_closes_window(std::string_view label);  // the close button: CloseRequested, may be prevented
  void deliver_deep_links(std::vector<std::string> urls);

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

 private:
  class HeadlessWindow;
  friend class HeadlessWindow;
  HeadlessShell(ShellHooks hooks, HeadlessOptions options);
  // Hands the call to the invoke handler on the "main thread"; rejects a name that no handler knows.
  void deliver(std::string command, InvokeBody body, CallerIdentity caller, Responder responder);
  DialogAnswer next_dialog_answer(RecordedDialog dialog);
  void window_event(WindowEvent& event);
  void do_exit(int code);

  ShellHooks hooks_;
  HeadlessOptions options_;
  std::shared_ptr<StateRegistry> state_;
  FileKvStores stores_;
  RunEventHandler on_run_event_;
  std::recursive_mutex main_thread_;

  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
  std::optional<std::string> emit_failure_;
  std::vector<RecordedDialog> dialogs_;
  std::deque<DialogAnswer> dialog_script_;
  std::map<std::string, std::shared_ptr<WindowRecord>, std::less<>> windows_;
  HeadlessDesktop desktop_ = default_headless_desktop();
  std::optional<Menu> app_menu_;
  std::optional<TrayConfig> tray_;
  std::vector<std::string> opened_;
  std::vector<std::string> plugin_setups_;
  std::optional<int> exit_code_;
  int restarts_ = 0;
  // Last, so that it goes first: the tasks it still holds are dropped while every member they may touch is there.
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace corvane::shell
