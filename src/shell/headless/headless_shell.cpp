/*
 * Keeps windows, events, dialogs and the tray as plain records, and calls the application's hooks
 * directly in place of a desktop. Two locks divide the work: main_thread_ is recursive and is held
 * while commands, events and queued tasks run, while mutex_ guards the recorded data for short
 * stretches. Hooks may call back into the shell, which takes mutex_ again, so mutex_ has to be
 * released before a hook or listener runs. Where both are held, main_thread_ comes first; the
 * opposite order could deadlock. Window handles reach the same records through shared pointers and
 * send their events through the shell.
 */
#include "shell/headless/headless_shell.h"

#include <fmt/format.h>

#include <algorithm>

#include "shell/floating_window.h"
#include "shell/window_attention.h"
#include "util/log.h"

namespace corvane::shell {
namespace {
constexpr std::string_view kLogTarget = "corvane::shell::headless";
}

// A handle to a window record. Several handles may share one record, so a change through one shows
// in the others. A handle can outlive its window: once the record is marked destroyed, the
// operations that go through check, update or read fail with the window's label in the message.
class HeadlessShell::HeadlessWindow final : public Window, public AttentionRequest, public FloatingWindow {
 public:
  HeadlessWindow(HeadlessShell* shell, std::shared_ptr<WindowRecord> record)
      : shell_(shell), record_(std::move(record)) {}

  // Takes no lock: the label is set in create_window and not written again.
  std::string label() const override { return record_->config.label; }
  Status show() override { return update([](WindowRecord& r) { r.visible = true; }); }
  Status hide() override { return update([](WindowRecord& r) { r.visible = false; }); }
  Status set_focus() override { return update([](WindowRecord& r) { r.focused = true; }); }
  Status unminimize() override { return update([](WindowRecord& r) { r.minimized = false; }); }
  Status request_attention() override { return update([](WindowRecord& r) { ++r.attention_requests; }); }
  // Both failures return before anything is written, so a refused call leaves visibility and the
  // floating_shows count as they were.
  Status show_floating() override {
    std::lock_guard lock(shell_->mutex_);
    if (record_->destroyed) return util::fail("window " + record_->config.label + " was destroyed");
    if (shell_->desktop_.floating_error) return util::fail(*shell_->desktop_.floating_error);
    record_->visible = true;
    ++record_->floating_shows;
    return util::ok();
  }
  Status set_dark(bool dark) override { return update([dark](WindowRecord& r) { r.dark = dark; }); }
  // Takes the same path as the close button, so the window hook can prevent it. The result is ok
  // in that case too: it says that the request was made, not that the window is gone.
  Status close() override {
    if (auto alive = check(); !alive) return alive;
    shell_->user_closes_window(label());
    return util::ok();
  }
  // Closes without asking: no CloseRequested goes out. The record stays in the shell's map with
  // its destroyed flag set, so window_record can still report it while window() no longer finds
  // it.
  Status destroy() override {
    if (auto alive = check(); !alive) return alive;
    {
      // The flag is set before Destroyed is sent, so a hook that looks the label up gets null and
      // may already create a new window under it. The scope ends first because the hook may need
      // mutex_.
      std::lock_guard lock(shell_->mutex_);
      record_->destroyed = true;
      record_->visible = false;
    }
    WindowEvent destroyed;
    destroyed.label = label();
    destroyed.kind = WindowEventKind::Destroyed;
    shell_->window_event(destroyed);
    return util::ok();
  }
  Result<bool> is_visible() const override { return read([](const WindowRecord& r) { return r.visible; }); }
  Result<bool> is_minimized() const override { return read([](const WindowRecord& r) { return r.minimized; }); }
  Result<bool> is_focused() const override { return read([](const WindowRecord& r) { return r.focused; }); }
  Result<double> scale_factor() const override { return read([](const WindowRecord& r) { return r.scale_factor; }); }
  Result<LogicalSize> inner_size() const override {
    return read([](const WindowRecord& r) { return LogicalSize{r.config.width, r.config.height}; });
  }
  // A size or a position that changes sends Resized or Moved, as a desktop's configure would.
  Status set_size(LogicalSize size) override {
    WindowEvent resized;
    resized.kind = WindowEventKind::Resized;
    resized.size = size;
    return update_then_send(resized, [size](WindowRecord& r) {
      // Compared before the fields are overwritten. Setting 800 × 600 on a window that is already
      // 800 × 600 gives false, and no Resized follows; 800 × 601 gives true.
      const bool changed = r.config.width != size.width || r.config.height != size.height;
      r.config.width = size.width;
      r.config.height = size.height;
      return changed;
    });
  }
  // No size clears both limits. The limits are recorded and not enforced: set_size does not clamp
  // to them.
  Status set_min_size(std::optional<LogicalSize> size) override {
    return update([size](WindowRecord& r) {
      r.config.min_width = size ? std::optional(size->width) : std::nullopt;
      r.config.min_height = size ? std::optional(size->height) : std::nullopt;
    });
  }
  Result<LogicalPosition> outer_position() const override {
    // A window created without a position reads as 0, 0.
    return read([](const WindowRecord& r) { return LogicalPosition{r.config.x.value_or(0), r.config.y.value_or(0)}; });
  }
  Status set_position(LogicalPosition p) override {
    WindowEvent moved;
    moved.kind = WindowEventKind::Moved;
    moved.position = p;
    return update_then_send(moved, [p](WindowRecord& r) {
      // An unset coordinate differs from every number. Moving a window without a position to 0, 0
      // therefore counts as a change and sends Moved, although outer_position gave 0, 0 before as
      // well.
      const bool changed = r.config.x != p.x || r.config.y != p.y;
      r.config.x = p.x;
      r.config.y = p.y;
      return changed;
    });
  }
  Status set_title(std::string_view title) override {
    return update([t = std::string(title)](WindowRecord& r) { r.config.title = t; });
  }
  Status set_always_on_top(bool on) override { return update([on](WindowRecord& r) { r.config.always_on_top = on; }); }
  Status set_ignore_cursor_events(bool ignore) override {
    return update([ignore](WindowRecord& r) { r.ignore_cursor = ignore; });
  }
  Status start_dragging() override { return update([](WindowRecord& r) { ++r.drag_starts; }); }
  // The script is stored in call order and not run.
  Status eval_script(std::string_view script) override {
    return update([s = std::string(script)](WindowRecord& r) { r.scripts.push_back(s); });
  }

 private:
  // The answer holds for the moment of the call, as the lock is released on return. It lets close
  // and destroy fail early, so destroying a window again sends no second Destroyed.
  Status check() const {
    std::lock_guard lock(shell_->mutex_);
    if (record_->destroyed) return util::fail("window " + record_->config.label + " was destroyed");
    return util::ok();
  }
  template <class F>
  Status update(F f) {
    // `f` runs with mutex_ held, and that mutex is not recursive: `f` may touch the record but
    // must not call a shell method that locks.
    std::lock_guard lock(shell_->mutex_);
    if (record_->destroyed) return util::fail("window " + record_->config.label + " was destroyed");
    f(*record_);
    return util::ok();
  }
  // Applies `change` (which tells whether it changed anything) and then, outside the lock, sends `event`.
  template <class F>
  Status update_then_send(WindowEvent event, F change) {
    bool changed = false;
    // `changed` stays false when the window is destroyed, because update then returns without
    // calling the lambda.
    auto done = update([&](WindowRecord& r) { changed = change(r); });
    if (done && changed) {
      event.label = label();
      shell_->window_event(event);
    }
    return done;
  }
  template <class F>
  auto read(F f) const -> Result<decltype(f(std::declval<const WindowRecord&>()))> {
    std::lock_guard lock(shell_->mutex_);
    if (record_->destroyed) return util::fail("window " + record_->config.label + " was destroyed");
    // The value is copied into the result before the lock is released, so callers hold no
    // reference into the record.
    return f(*record_);
  }

  // Not owned: the shell has to outlive its window handles.
  HeadlessShell* shell_;
  std::shared_ptr<WindowRecord> record_;
};

// The parameters are moved into hooks_ and options_ first, and the later initialisers read those
// members. This relies on the two being declared ahead of state_, stores_ and runtime_. A registry
// supplied by the hooks is shared; otherwise the shell makes its own.
HeadlessShell::HeadlessShell(ShellHooks hooks, HeadlessOptions options)
    : hooks_(std::move(hooks)),
      options_(std::move(options)),
      state_(hooks_.state ? hooks_.state : std::make_shared<StateRegistry>()),
      stores_(hooks_.app_data_dir),
      runtime_(std::make_unique<Runtime>(options_.worker_threads)) {}

HeadlessShell::~HeadlessShell() {
  // Tasks may still hold the shell: stop them before the members go.
  runtime_->shutdown();
}

Result<std::unique_ptr<HeadlessShell>> HeadlessShell::build(ShellHooks hooks, HeadlessOptions options) {
  // The constructor is private, so make_unique could not reach it.
  std::unique_ptr<HeadlessShell> shell(new HeadlessShell(std::move(hooks), std::move(options)));
  // Windows come first so that plug-ins and the setup hook can find them by label. The first
  // failure returns at once, which destroys the half-built shell and stops its runtime.
  for (const auto& config : shell->options_.windows) {
    if (auto made = shell->create_window(config); !made) {
      return util::fail("failed to build the application: " + made.error());
    }
  }
  for (const auto& plugin : shell->hooks_.plugins) {
    if (!plugin) continue;
    {
      // The name is noted before the set-up runs. The lock covers just this line, since the
      // plug-in receives the shell and may call methods that take mutex_.
      std::lock_guard lock(shell->mutex_);
      shell->plugin_setups_.push_back(plugin->name());
    }
    if (auto set_up = plugin->setup(*shell); !set_up) {
      return util::fail("failed to build the application: " + set_up.error());
    }
  }
  if (shell->hooks_.setup) {
    if (auto set_up = shell->hooks_.setup(*shell); !set_up) {
      return util::fail("failed to build the application: " + set_up.error());
    }
  }
  return shell;
}

HeadlessDesktop default_headless_desktop() {
  HeadlessDesktop out;
  const LogicalRect whole{0, 0, 1920, 1080};
  out.monitors.push_back(Monitor{.name = "HEADLESS-1", .frame = whole, .work_area = whole, .scale_factor = 1.0});
  return out;
}

HeadlessDesktop HeadlessShell::desktop() const {
  std::lock_guard lock(mutex_);
  return desktop_;
}

// Replaces the whole description, including the pointer and the scripted errors. No event is sent,
// and existing windows keep their records.
void HeadlessShell::set_desktop(HeadlessDesktop desktop) {
  std::lock_guard lock(mutex_);
  desktop_ = std::move(desktop);
}

void HeadlessShell::set_cursor(std::optional<LogicalPosition> cursor) {
  std::lock_guard lock(mutex_);
  desktop_.cursor = cursor;
}

Result<std::vector<Monitor>> HeadlessShell::monitors() {
  std::lock_guard lock(mutex_);
  if (desktop_.monitors_error) return util::fail(*desktop_.monitors_error);
  return desktop_.monitors;
}

Result<std::optional<Monitor>> HeadlessShell::primary_monitor() {
  std::lock_guard lock(mutex_);
  if (desktop_.monitors_error) return util::fail(*desktop_.monitors_error);
  // An index past the end counts as no primary monitor, not as an error. With an empty list and
  // the default index 0, 0 >= 0 holds and the answer is empty.
  if (!desktop_.primary || *desktop_.primary >= desktop_.monitors.size()) return std::optional<Monitor>();
  return std::optional<Monitor>(desktop_.monitors[*desktop_.primary]);
}

std::optional<LogicalPosition> HeadlessShell::cursor_position() {
  std::lock_guard lock(mutex_);
  return desktop_.cursor;
}

bool HeadlessShell::prefers_dark() {
  std::lock_guard lock(mutex_);
  return desktop_.dark;
}

CallerIdentity HeadlessShell::own_page(std::string window_label) {
  return CallerIdentity{std::move(window_label), std::string(APP_ORIGIN), true};
}

void HeadlessShell::deliver(std::string command, InvokeBody body, CallerIdentity caller, Responder responder) {
  // The command and the responder are copied into the call because both are needed below, after
  // the call has been moved into the handler.
  Invoke call{command, std::move(body), std::move(caller), responder};
  bool handled = false;
  {
    std::lock_guard main(main_thread_);
    if (hooks_.invoke_handler) handled = hooks_.invoke_handler(*this, std::move(call));
  }
  // Reached with handled false when the handler declines the command or when there is no handler.
  if (!handled) responder.reject_message(command_not_found_message(command));
}

std::future<InvokeOutcome> HeadlessShell::invoke_async(std::string command, InvokeBody body, CallerIdentity caller) {
  // deliver copies the responder and a promise can only be moved, so the copies share one promise.
  // It also has to live on when the answer comes after this method has returned.
  auto promise = std::make_shared<std::promise<InvokeOutcome>>();
  auto future = promise->get_future();
  deliver(std::move(command), std::move(body), std::move(caller),
          Responder([promise](InvokeOutcome outcome) { promise->set_value(std::move(outcome)); }));
  return future;
}

// Blocks until the command is answered. Called from inside a hook, it waits with main_thread_
// still held by this thread, so a command whose answer needs main-thread work from another thread
// would never finish.
InvokeOutcome HeadlessShell::invoke(std::string command, OrderedJson args, CallerIdentity caller) {
  return invoke_async(std::move(command), InvokeBody(std::move(args)), std::move(caller)).get();
}

std::expected<std::string, OrderedJson> HeadlessShell::invoke_written(std::string command, OrderedJson args,
                                                                      CallerIdentity caller) {
  using Written = std::expected<std::string, OrderedJson>;
  auto promise = std::make_shared<std::promise<Written>>();
  auto future = promise->get_future();
  deliver(std::move(command), InvokeBody(std::move(args)), std::move(caller),
          Responder(
              [promise](InvokeOutcome outcome) {
                promise->set_value(outcome ? Written(util::to_compact(*outcome))
                                           : Written(std::unexpect, std::move(outcome.error())));
              },
              [promise](util::JsonText written) { promise->set_value(std::move(written).release()); }));
  return future.get();
}

std::vector<RecordedEvent> HeadlessShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Matches the exact name and keeps the order of sending, for broadcast events and those sent to
// one window alike.
std::vector<RecordedEvent> HeadlessShell::events_named(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedEvent> out;
  for (const auto& e : events_)
    if (e.event == event) out.push_back(e);
  return out;
}

void HeadlessShell::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

// Lasts until it is called again with no value. While it is set, failing emits are neither
// recorded nor passed to listeners.
void HeadlessShell::fail_emits(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  emit_failure_ = std::move(error);
}

std::vector<RecordedDialog> HeadlessShell::dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

void HeadlessShell::script_dialog(DialogAnswer answer) {
  std::lock_guard lock(mutex_);
  dialog_script_.push_back(std::move(answer));
}

// Returns a snapshot that later changes do not touch. Unlike window(), it also finds a destroyed
// window, until a new one takes the label.
std::optional<WindowRecord> HeadlessShell::window_record(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return *it->second;
}

std::optional<Menu> HeadlessShell::app_menu() const {
  std::lock_guard lock(mutex_);
  return app_menu_;
}

std::optional<TrayConfig> HeadlessShell::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

std::vector<std::string> HeadlessShell::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::vector<std::string> HeadlessShell::plugin_setup_order() const {
  std::lock_guard lock(mutex_);
  return plugin_setups_;
}

std::optional<int> HeadlessShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

int HeadlessShell::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

// The one event object passes through every receiver by reference, so a flag set by one is seen by
// the next and by the caller; request_exit reads exit_prevented this way.
void HeadlessShell::send_run_event(RunEvent& event) {
  std::lock_guard main(main_thread_);
  for (const auto& plugin : hooks_.plugins)
    if (plugin) plugin->on_run_event(*this, event);
  if (on_run_event_) on_run_event_(*this, event);
}

void HeadlessShell::start(RunEventHandler on_run_event) {
  {
    // send_run_event reads the handler under main_thread_, so it is written under it too. It has
    // to be in place before Ready goes out, or it would miss that event.
    std::lock_guard main(main_thread_);
    on_run_event_ = std::move(on_run_event);
  }
  RunEvent ready;
  ready.kind = RunEventKind::Ready;
  send_run_event(ready);
}

// The id goes straight to the hook without a look at the recorded menu, so it need not belong to
// an item there.
void HeadlessShell::click_menu(std::string_view item_id) {
  std::lock_guard main(main_thread_);
  if (hooks_.on_menu_event) hooks_.on_menu_event(*this, item_id);
}

void HeadlessShell::click_tray_menu(std::string_view item_id) {
  std::lock_guard main(main_thread_);
  if (hooks_.on_tray_menu_event) hooks_.on_tray_menu_event(*this, item_id);
}

void HeadlessShell::click_tray(TrayClick click) {
  std::lock_guard main(main_thread_);
  if (hooks_.on_tray_click) hooks_.on_tray_click(*this, click);
}

// Takes main_thread_, so callers must have released mutex_. The hook can write to the event, which
// is how close_prevented gets back to user_closes_window.
void HeadlessShell::window_event(WindowEvent& event) {
  std::lock_guard main(main_thread_);
  if (hooks_.on_window_event) hooks_.on_window_event(*this, event);
}

// Does nothing for an unknown or destroyed window. Unless prevented, a close sends two events:
// CloseRequested, then Destroyed from within destroy.
void HeadlessShell::user_closes_window(std::string_view label) {
  auto w = window(label);
  if (!w) return;
  WindowEvent close;
  close.label = std::string(label);
  close.kind = WindowEventKind::CloseRequested;
  window_event(close);
  // The result is dropped because the hook may have destroyed the window itself; destroy then
  // fails and sends nothing more.
  if (!close.close_prevented) (void)w->destroy();
}

void HeadlessShell::deliver_deep_links(std::vector<std::string> urls) {
  std::lock_guard main(main_thread_);
  if (hooks_.on_deep_link) hooks_.on_deep_link(*this, std::move(urls));
}

Status HeadlessShell::emit(std::string_view event, const OrderedJson& payload) {
  {
    std::lock_guard lock(mutex_);
    if (emit_failure_) return util::fail(*emit_failure_);
    events_.push_back({"", std::string(event), payload});
  }
  // Runs after the lock is released, so a listener may emit again or read the events, and it finds
  // this one already recorded.
  listeners().notify(event, payload);
  return util::ok();
}

Status HeadlessShell::emit_to(std::string_view window_label, std::string_view event, const OrderedJson& payload) {
  std::unique_lock lock(mutex_);
  if (emit_failure_) return util::fail(*emit_failure_);
  auto it = windows_.find(window_label);
  // Destroyed windows stay in the map, so finding the label is not enough.
  if (it == windows_.end() || it->second->destroyed) {
    return util::fail(fmt::format("window {} not found", window_label));
  }
  events_.push_back({std::string(window_label), std::string(event), payload});
  lock.unlock();
  // The listeners get no window label: to them this looks the same as an event sent by emit.
  listeners().notify(event, payload);
  return util::ok();
}

StateRegistry& HeadlessShell::state() { return *state_; }
Runtime& HeadlessShell::runtime() { return *runtime_; }
KvStores& HeadlessShell::stores() { return stores_; }

Result<std::filesystem::path> HeadlessShell::app_data_dir() {
  if (!hooks_.app_data_dir) return util::fail("failed to resolve app data dir");
  return hooks_.app_data_dir();
}

// A label must be unique among live windows, while that of a destroyed window can be used again.
// Creation sends no window event.
Result<std::shared_ptr<Window>> HeadlessShell::create_window(const WindowConfig& config) {
  if (config.label.empty()) return util::fail("a window needs a label");
  std::lock_guard lock(mutex_);
  auto it = windows_.find(config.label);
  if (it != windows_.end() && !it->second->destroyed) {
    return util::fail(fmt::format("a window with label `{}` already exists", config.label));
  }
  auto record = std::make_shared<WindowRecord>();
  record->config = config;
  record->visible = config.visible;
  // A hidden window does not start focused: visible false with focus true gives false.
  record->focused = config.visible && config.focus;
  // Replaces the record of a destroyed window. Older handles keep that old record and go on
  // failing instead of reaching the new window.
  windows_.insert_or_assign(config.label, record);
  return std::shared_ptr<Window>(std::make_shared<HeadlessWindow>(this, record));
}

// Makes a new handle on each call, so compare windows by label and not by pointer.
std::shared_ptr<Window> HeadlessShell::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end() || it->second->destroyed) return nullptr;
  return std::make_shared<HeadlessWindow>(this, it->second);
}

// The labels come in the map's sorted order, not in the order of creation.
std::vector<std::string> HeadlessShell::window_labels() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, record] : windows_)
    if (!record->destroyed) out.push_back(label);
  return out;
}

Status HeadlessShell::set_app_menu(const Menu& menu) {
  std::lock_guard lock(mutex_);
  app_menu_ = menu;
  return util::ok();
}

// There is room for one tray, so a second call fails even with a different id. The setters below
// fail until this has succeeded.
Status HeadlessShell::create_tray(const TrayConfig& config) {
  std::lock_guard lock(mutex_);
  if (tray_) return util::fail(fmt::format("a tray icon with id `{}` already exists", tray_->id));
  tray_ = config;
  return util::ok();
}

Status HeadlessShell::set_tray_menu(const Menu& menu) {
  std::lock_guard lock(mutex_);
  if (!tray_) return util::fail("no tray icon");
  tray_->menu = menu;
  return util::ok();
}

Status HeadlessShell::set_tray_tooltip(std::string_view tooltip) {
  std::lock_guard lock(mutex_);
  if (!tray_) return util::fail("no tray icon");
  tray_->tooltip = std::string(tooltip);
  return util::ok();
}

Status HeadlessShell::set_tray_icon(const std::filesystem::path& icon) {
  std::lock_guard lock(mutex_);
  if (!tray_) return util::fail("no tray icon");
  tray_->icon = icon;
  return util::ok();
}

// The dialog is recorded even when no answer is scripted. Answers are used up in the order they
// were scripted, whatever kind of dialog asks.
DialogAnswer HeadlessShell::next_dialog_answer(RecordedDialog dialog) {
  std::lock_guard lock(mutex_);
  dialogs_.push_back(std::move(dialog));
  if (dialog_script_.empty()) return Cancel{};
  DialogAnswer answer = std::move(dialog_script_.front());
  dialog_script_.pop_front();
  return answer;
}

namespace {
// Fits an answer to a dialog that wants one path: a list of a and b gives a, while an empty list,
// a yes/no and a cancel give none.
std::optional<std::filesystem::path> as_path(const DialogAnswer& answer) {
  if (const auto* p = std::get_if<std::filesystem::path>(&answer)) return *p;
  if (const auto* many = std::get_if<std::vector<std::filesystem::path>>(&answer); many && !many->empty()) {
    return many->front();
  }
  return std::nullopt;
}
}  // namespace

void HeadlessShell::pick_file(const FileDialogOptions& options, PathAnswer answer) {
  auto a = next_dialog_answer({DialogKind::PickFile, options, {}});
  // The task runs before run_on_main_thread returns, which is why it can capture locals by
  // reference and why the answer arrives before pick_file returns.
  run_on_main_thread([&] { answer(as_path(a)); });
}

void HeadlessShell::pick_files(const FileDialogOptions& options, PathsAnswer answer) {
  auto a = next_dialog_answer({DialogKind::PickFiles, options, {}});
  std::vector<std::filesystem::path> paths;
  // The variant holds one alternative, so at most one of these two lines adds paths. A cancelled
  // dialog answers with an empty list.
  if (const auto* many = std::get_if<std::vector<std::filesystem::path>>(&a)) paths = *many;
  if (const auto* one = std::get_if<std::filesystem::path>(&a)) paths.push_back(*one);
  run_on_main_thread([&] { answer(std::move(paths)); });
}

void HeadlessShell::pick_folder(const FileDialogOptions& options, PathAnswer answer) {
  auto a = next_dialog_answer({DialogKind::PickFolder, options, {}});
  run_on_main_thread([&] { answer(as_path(a)); });
}

void HeadlessShell::save_file(const FileDialogOptions& options, PathAnswer answer) {
  auto a = next_dialog_answer({DialogKind::SaveFile, options, {}});
  run_on_main_thread([&] { answer(as_path(a)); });
}

// Uses up a scripted answer although it has no use for one. With a script of just true, a message
// followed by ask leaves ask with a cancel, which it reports as false.
void HeadlessShell::message(const MessageDialogOptions& options, std::function<void()> closed) {
  (void)next_dialog_answer({DialogKind::Message, {}, options});
  if (closed) run_on_main_thread([&] { closed(); });
}

void HeadlessShell::ask(const MessageDialogOptions& options, BoolAnswer answer) {
  auto a = next_dialog_answer({DialogKind::Ask, {}, options});
  const auto* yes = std::get_if<bool>(&a);
  // Only a scripted true means yes; a cancel, a path or a list gives false.
  bool result = yes != nullptr && *yes;
  run_on_main_thread([&] { answer(result); });
}

std::vector<std::string> HeadlessShell::launch_deep_links() { return options_.launch_deep_links; }

Status HeadlessShell::open_url(std::string_view url) {
  std::lock_guard lock(mutex_);
  opened_.emplace_back(url);
  return util::ok();
}

Status HeadlessShell::open_path(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  opened_.push_back(path.string());
  return util::ok();
}

// Runs the task on the calling thread and returns when it is done. The mutex is recursive, so a
// task may queue another, which then runs nested at once.
void HeadlessShell::run_on_main_thread(std::function<void()> task) {
  std::lock_guard main(main_thread_);
  try {
    task();
  } catch (...) {
    // An exception ends here in the log and does not reach the caller. An empty task lands here
    // too, since calling an empty std::function throws.
    detail::log_task_exception("main-thread task", std::current_exception());
  }
}

// Asks first: plug-ins and the run-event handler see ExitRequested and can stop the exit, in which
// case no exit code is recorded. exit() skips this question.
void HeadlessShell::request_exit(int exit_code) {
  RunEvent request;
  request.kind = RunEventKind::ExitRequested;
  request.exit_code = exit_code;
  send_run_event(request);
  if (request.exit_prevented) {
    CZ_DEBUG("Exit request with code {} was prevented", exit_code);
    return;
  }
  do_exit(exit_code);
}

void HeadlessShell::exit(int exit_code) { do_exit(exit_code); }

void HeadlessShell::do_exit(int code) {
  {
    std::lock_guard lock(mutex_);
    // The first exit wins. After exit(0), a call of exit(3) leaves the code at 0 and sends no
    // second Exit, which also ends the recursion when a receiver of Exit calls exit itself.
    if (exit_code_) return;
    exit_code_ = code;
  }
  RunEvent exit_event;
  exit_event.kind = RunEventKind::Exit;
  exit_event.exit_code = code;
  // Sent after the code is stored and the lock released, so receivers can already read
  // exit_code().
  send_run_event(exit_event);
}

// Counts the request; it sends no run event and sets no exit code.
void HeadlessShell::restart() {
  std::lock_guard lock(mutex_);
  ++restarts_;
}

}  // namespace corvane::shell
