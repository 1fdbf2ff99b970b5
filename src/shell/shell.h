// The shell seam: everything the application asks of the desktop shell that hosts its web page. Windows, events
// to the page, commands from the page, menus, the tray, dialogs, the key-value store, deep links, plug-ins (the
// single-instance module is one), the opener, the path resolver and run events.
//
// Two implementations exist: the GTK 3 + WebKitGTK shell (shell/gtk/) and HeadlessShell (shell/headless/) for
// tests. The model is a main-thread event loop: run events, window and menu events and commands are delivered on
// the main thread; a command's answer may be given later from any thread (the implementation carries it back to
// the page). Every other operation of `Shell` may be called from any thread unless it says otherwise; a GTK
// implementation marshals it to the main thread itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "shell/asset_scope.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::shell {

class Shell;
class StateRegistry;
class Runtime;

using util::OrderedJson;
using util::Result;
using util::Status;

// ---------------------------------------------------------------------------------------------------------------
// Commands from the page
// ---------------------------------------------------------------------------------------------------------------

// The origin under which the shell serves the application's own pages (the custom `app://` scheme).
inline constexpr std::string_view APP_ORIGIN = "app://localhost";

// Who made a call: the window that delivered it, the origin of the document that called, and whether that
// document is the window's top frame (not an iframe).
struct CallerIdentity {
  std::string window_label;
  std::string origin;
  bool top_frame = false;
};

// True for a call made by one of the application's own pages: the app origin, in the top frame of a window.
bool is_own_page(const CallerIdentity& caller);

// The arguments of a call: normally a JSON object keyed by argument name; exceptionally a raw byte body.
using RawBytes = std::vector<std::uint8_t>;
using InvokeBody = std::variant<OrderedJson, RawBytes>;

// The outcome delivered to the page: resolve with a value, or reject with a value (for every command of this
// system a JSON string holding a message).
using InvokeOutcome = std::expected<OrderedJson, OrderedJson>;

// The answer channel of one call. Answers once; later answers are ignored. Callable from any thread; copies share
// the one channel. A responder destroyed unanswered leaves the page's call pending (the dispatcher never does).
//
// A command may resolve with its answer already written as JSON text (resolve_written). A shell that sends text to
// the page gives a written sink and receives the text as is; a channel without one receives the text parsed into
// its tree, so callers that inspect answers see no difference.
class Responder {
 public:
  using Sink = std::function<void(InvokeOutcome)>;
  using WrittenSink = std::function<void(util::JsonText)>;
  Responder() = default;
  explicit Responder(Sink sink, WrittenSink written = {});

  void resolve(OrderedJson value) const;
  void resolve_written(util::JsonText value) const;
  void reject(OrderedJson value) const;
  void reject_message(std::string message) const { reject(OrderedJson(std::move(message))); }
  void answer(InvokeOutcome outcome) const;
  bool answered() const;

 private:
  struct Channel;
  // Marks the channel answered and hands over its sinks; false when it was answered already.
  bool claim(Sink& sink, WrittenSink& written) const;
  std::shared_ptr<Channel> channel_;
};

// One call of an application command as the shell delivers it.
struct Invoke {
  std::string command;
  InvokeBody body;
  CallerIdentity caller;
  Responder responder;
};

// The application's handler of calls (the command dispatcher). Returns true when it handled the call (answered
// it, or will answer it from a task); false when the name is unknown, and the shell then rejects the call with
// "Command {name} not found".
using InvokeHandler = std::function<bool(Shell&, Invoke&&)>;

// The shell's rejection text for a name that no handler knows.
std::string command_not_found_message(std::string_view command);

// ---------------------------------------------------------------------------------------------------------------
// Events to the page
// ---------------------------------------------------------------------------------------------------------------

// Emits named events with JSON payloads to the page's listeners. Fails only when the shell cannot deliver
// (for example a window that does not exist for emit_to).
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // To every window.
  virtual Status emit(std::string_view event, const OrderedJson& payload) = 0;
  // To the window with this label only.
  virtual Status emit_to(std::string_view window_label, std::string_view event, const OrderedJson& payload) = 0;
};

// ---------------------------------------------------------------------------------------------------------------
// Key-value store
// ---------------------------------------------------------------------------------------------------------------

// One store file: a JSON object of top-level keys, kept in memory and persisted as a JSON file in the
// application-data folder. Every set/remove/clear saves the file (automatic save); save() persists explicitly
// and reports the failure. Thread-safe.
class KvStore {
 public:
  virtual ~KvStore() = default;
  virtual std::string file_name() const = 0;
  virtual std::optional<OrderedJson> get(std::string_view key) const = 0;
  virtual bool has(std::string_view key) const = 0;
  // Sets the key and saves automatically; a failed save is logged and undone in memory (see put).
  virtual void set(std::string_view key, OrderedJson value) = 0;
  // Sets the key and saves, answering the save's failure. A failed save changes nothing: the previous value (or
  // the key's absence) is back in memory, so readers keep seeing what is on disk.
  virtual Status put(std::string_view key, OrderedJson value) = 0;
  // Returns whether the key existed.
  virtual bool remove(std::string_view key) = 0;
  virtual void clear() = 0;
  virtual std::vector<std::string> keys() const = 0;
  virtual Status save() = 0;
  // Re-reads the file, replacing the in-memory contents.
  virtual Status reload() = 0;
};

// Opens store files by bare file name ("recording_preferences.json"). One open store per name is shared by all
// callers. Fails when the app-data folder cannot be resolved, the name is not a bare file name, or an existing
// file cannot be read or is not a JSON object.
class KvStores {
 public:
  virtual ~KvStores() = default;
  virtual Result<std::shared_ptr<KvStore>> open(std::string_view file_name) = 0;
  // Like open, for a writer that is about to store a whole record: an existing file that is not a JSON object
  // store (unparsable, not an object) is kept as "<name>.bak" beside it and the store starts empty, so the next
  // save writes a fresh file. Errors: open's, and the failure to keep the copy (the file is then left alone).
  virtual Result<std::shared_ptr<KvStore>> open_replacing_malformed(std::string_view file_name) = 0;
};

// ---------------------------------------------------------------------------------------------------------------
// Windows
// ---------------------------------------------------------------------------------------------------------------

struct WindowConfig {
  std::string label;
  std::string url = "index.html";  // relative to the application's pages
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height;
  std::optional<double> x, y;
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus = true;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  virtual Status unminimize() = 0;
  virtual Status close() = 0;    // asks to close: a close-requested window event that may be prevented
  virtual Status destroy() = 0;  // closes without asking
  virtual Result<bool> is_visible() const = 0;
  virtual Result<bool> is_minimized() const = 0;
  virtual Result<bool> is_focused() const = 0;
  virtual Result<double> scale_factor() const = 0;
  virtual Result<LogicalSize> inner_size() const = 0;
  virtual Status set_size(LogicalSize size) = 0;
  virtual Status set_min_size(std::optional<LogicalSize> size) = 0;
  virtual Result<LogicalPosition> outer_position() const = 0;
  virtual Status set_position(LogicalPosition position) = 0;
  virtual Status set_title(std::string_view title) = 0;
  virtual Status set_always_on_top(bool on) = 0;
  virtual Status set_ignore_cursor_events(bool ignore) = 0;
  virtual Status start_dragging() = 0;
  virtual Status eval_script(std::string_view script) = 0;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, Resized, Moved, ScaleFactorChanged };

// A window event. For CloseRequested, prevent_close() keeps the window open.
struct WindowEvent {
  std::string label;
  WindowEventKind kind = WindowEventKind::CloseRequested;
  bool focused = false;          // Focused/Unfocused
  LogicalSize size{};            // Resized
  LogicalPosition position{};    // Moved
  double scale_factor = 1.0;     // ScaleFactorChanged
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

using WindowEventHandler = std::function<void(Shell&, WindowEvent&)>;

// ---------------------------------------------------------------------------------------------------------------
// Menus and tray
// ---------------------------------------------------------------------------------------------------------------

enum class MenuItemKind { Normal, Check, Separator, Submenu };

struct MenuItem {
  std::string id;
  std::string text;
  MenuItemKind kind = MenuItemKind::Normal;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;  // "CmdOrCtrl+Q", empty for none
  std::vector<MenuItem> children;
};

struct Menu {
  std::vector<MenuItem> items;
};

// A click on a menu item of the application menu or the tray, by item id.
using MenuEventHandler = std::function<void(Shell&, std::string_view item_id)>;

struct TrayConfig {
  std::string id = "main";
  std::filesystem::path icon;  // empty: the application's icon
  std::string tooltip;
  Menu menu;
  // The menu item that a middle click on the icon activates (desktop trays report no other click on the icon
  // itself); none when empty or when the menu has no such item.
  std::string middle_click_item;
};

enum class TrayClick { Left, Right, Double };
using TrayClickHandler = std::function<void(Shell&, TrayClick)>;

// ---------------------------------------------------------------------------------------------------------------
// Dialogs (modal; answered asynchronously on the main thread)
// ---------------------------------------------------------------------------------------------------------------

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots
};

struct FileDialogOptions {
  std::string title;
  std::optional<std::filesystem::path> starting_folder;
  std::string file_name;  // suggested name (save dialogs)
  std::vector<FileFilter> filters;
};

enum class MessageKind { Info, Warning, Error };

struct MessageDialogOptions {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  std::string ok_label;      // empty: the toolkit's default
  std::string cancel_label;  // ask dialogs only
};

// A picked path, or none when the user cancelled.
using PathAnswer = std::function<void(std::optional<std::filesystem::path>)>;
using PathsAnswer = std::function<void(std::vector<std::filesystem::path>)>;
using BoolAnswer = std::function<void(bool)>;

// ---------------------------------------------------------------------------------------------------------------
// Run events and plug-ins
// ---------------------------------------------------------------------------------------------------------------

enum class RunEventKind { Ready, Reopen, ExitRequested, Exit };

// A run event of the event loop. ExitRequested carries the optional exit code and prevent_exit().
struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  std::optional<int> exit_code;
  bool has_visible_windows = false;  // Reopen
  void prevent_exit() { exit_prevented = true; }
  bool exit_prevented = false;
};

using RunEventHandler = std::function<void(Shell&, RunEvent&)>;

// A plug-in: a named set-up step run in registration order when the shell is built, and a hook on every run
// event. A failed set-up fails the build.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  virtual Status setup(Shell& shell) = 0;
  virtual void on_run_event(Shell&, RunEvent&) {}
};

// Resolves the application-data folder (injected so that this library does not depend on config).
using AppDataResolver = std::function<Result<std::filesystem::path>()>;

// Everything the application gives the shell before it is built.
struct ShellHooks {
  std::vector<std::shared_ptr<Plugin>> plugins;  // set up in this order
  std::shared_ptr<StateRegistry> state;          // managed state; created empty when null
  AppDataResolver app_data_dir;                  // required
  MenuEventHandler on_menu_event;
  WindowEventHandler on_window_event;
  std::function<Status(Shell&)> setup;  // run once after the plug-ins
  InvokeHandler invoke_handler;
  TrayClickHandler on_tray_click;
  MenuEventHandler on_tray_menu_event;
  std::function<void(Shell&, std::vector<std::string> urls)> on_deep_link;  // deep links after launch
  // Values that the application's own pages receive as they load (the bridge's `window.corvane.values`), such
  // as the audio file server's access token. They reach only the top frame of our own pages: never an HTTP
  // answer, another origin's document or the log.
  OrderedJson page_values = OrderedJson::object();
};

// ---------------------------------------------------------------------------------------------------------------
// The shell
// ---------------------------------------------------------------------------------------------------------------

// Listeners of the application's own events, inside the process: each emit (to every window or to one) calls
// the listeners of that event name on the emitting thread, after the event went to the page. A listener must
// return quickly (hand long work to the runtime's blocking pool). Listeners may be added and removed from any
// thread, also from inside a listener; a removed listener is not called again once `unlisten` returned.
class BackendListeners {
 public:
  using Listener = std::function<void(const OrderedJson& payload)>;
  std::uint64_t listen(std::string_view event, Listener listener);
  // True when the id was registered.
  bool unlisten(std::uint64_t id);
  void notify(std::string_view event, const OrderedJson& payload);
  std::size_t count(std::string_view event) const;

 private:
  struct Entry {
    std::uint64_t id;
    std::string event;
    std::shared_ptr<Listener> listener;
  };
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::vector<Entry> entries_;
};

class Shell : public EventEmitter {
 public:
  ~Shell() override = default;

  // The backend listeners of the application's events (see BackendListeners).
  BackendListeners& listeners() { return listeners_; }

  // The local files the page may load through the asset protocol (see asset_scope.h); grants only grow.
  AssetScope& asset_scope() { return asset_scope_; }

  // Shared state and the task runtime.
  virtual StateRegistry& state() = 0;
  virtual Runtime& runtime() = 0;

  // Key-value store files.
  virtual KvStores& stores() = 0;

  // Path resolver.
  virtual Result<std::filesystem::path> app_data_dir() = 0;

  // Windows.
  virtual Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) = 0;
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;  // null when no such window
  virtual std::vector<std::string> window_labels() = 0;

  // Menus and tray. The application menu as installed (none when the shell shows none).
  virtual std::optional<Menu> app_menu() const = 0;
  virtual Status set_app_menu(const Menu& menu) = 0;
  virtual Status create_tray(const TrayConfig& config) = 0;
  virtual Status set_tray_menu(const Menu& menu) = 0;
  virtual Status set_tray_tooltip(std::string_view tooltip) = 0;
  virtual Status set_tray_icon(const std::filesystem::path& icon) = 0;

  // Dialogs: the answer is delivered once on the main thread.
  virtual void pick_file(const FileDialogOptions& options, PathAnswer answer) = 0;
  virtual void pick_files(const FileDialogOptions& options, PathsAnswer answer) = 0;
  virtual void pick_folder(const FileDialogOptions& options, PathAnswer answer) = 0;
  virtual void save_file(const FileDialogOptions& options, PathAnswer answer) = 0;
  virtual void message(const MessageDialogOptions& options, std::function<void()> closed) = 0;
  virtual void ask(const MessageDialogOptions& options, BoolAnswer answer) = 0;

  // Deep links the process was launched with (scheme "corvanezyle"), in order.
  virtual std::vector<std::string> launch_deep_links() = 0;

  // Opener: the desktop's handler for a URL or a path (file manager for a folder). Does not wait.
  virtual Status open_url(std::string_view url) = 0;
  virtual Status open_path(const std::filesystem::path& path) = 0;

  // Main thread and lifetime.
  virtual void run_on_main_thread(std::function<void()> task) = 0;
  // Asks to exit: an ExitRequested run event (which may be prevented), then Exit and the end of the loop.
  virtual void request_exit(int exit_code) = 0;
  // Exits without an ExitRequested event.
  virtual void exit(int exit_code) = 0;
  virtual void restart() = 0;
  // Waits about `duration` for a caller that polls: on the window's thread (the exit sequence runs there) the
  // windows keep answering meanwhile (their events, the desktop's "is it alive" pings); elsewhere a plain sleep.
  virtual void pause_answering(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

 private:
  BackendListeners listeners_;
  AssetScope asset_scope_;
};

}  // namespace corvane::shell
