/*
 * Builds the GTK shell, runs its main loop, sends events to the pages and takes everything down
 * again. The shell's state sits in one heap-allocated Impl, whose address GTK and WebKit callbacks
 * receive as user data. The build goes from GTK through the web context and its URI schemes to the
 * plug-ins and the setup hook, which already see a complete shell. Work that touches windows is
 * handed to the main thread, either posted or waited for, while in-process listeners are told
 * directly on the caller's thread.
 */
#include "shell/gtk/gtk_shell.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "shell/gtk/glib_log.h"
#include "shell/gtk/gtk_shell_impl.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/process.h"
// Last: the X11 headers define macros (Status, None, Bool) that would clash with this program's names.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#undef Status
#undef None
#undef Bool

namespace corvane::shell::gtk {
namespace {

constexpr std::string_view kLogTarget = "corvane::shell::gtk";

// Four 32-bit draws, each padded to eight hex digits, always make 32 characters: a draw of 255
// adds "000000ff".
std::string random_token() {
  std::random_device device;
  std::string out;
  for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", device());
  return out;
}

// Only a file that cannot be opened is an error; an empty one gives an empty string. The path is
// redacted because the message can end up in a log.
Result<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::fail(fmt::format("cannot read {}", util::redact_path(path)));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// The shell object: building, running, events to the pages
// ---------------------------------------------------------------------------------------------------------------

WindowConfig main_window_config() {
  WindowConfig config;
  config.label = "main";
  config.title = "Corvane Zyle";
  // Every place lays out from 1024 x 640 on; the window starts larger where the screen has room (make_window fits
  // it to the screen).
  config.width = 1280;
  config.height = 800;
  config.min_width = 1024;
  config.min_height = 640;
  return config;
}

// The Impl itself does not move, only its owner does, so the raw pointers that build registered as
// callback data stay valid.
GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->shell = this; }

GtkShell::~GtkShell() {
  // Tasks may still hold the shell: stop them before the members go. A task may be waiting for the main thread
  // (a window query), so the loop keeps turning until the runtime has stopped. Windows destroyed from here on
  // send no exit request.
  std::atomic<bool> stopped{false};
  // The shutdown runs on a helper thread because this one must keep serving the main context that
  // tasks may be waiting for.
  std::thread stopper([&] {
    impl_->runtime->shutdown();
    stopped = true;
    // The loop below blocks while it has no events. The flag is set before this wake-up, so the
    // loop is sure to see it and end.
    g_main_context_wakeup(nullptr);
  });
  while (!stopped) g_main_context_iteration(nullptr, TRUE);
  stopper.join();
  impl_->exiting = true;
  // A copy, so that a destroy handler which alters the map cannot upset the iteration.
  auto windows = impl_->windows;
  for (auto& [label, w] : windows)
    if (!w->destroyed) gtk_widget_destroy(w->window);
  if (impl_->tray_menu) gtk_widget_destroy(impl_->tray_menu);
  if (impl_->tray) g_object_unref(impl_->tray);
  if (impl_->context) g_object_unref(impl_->context);
  if (impl_->loop) g_main_loop_unref(impl_->loop);
  // Let the web views' last callbacks run while the shell still exists.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

namespace {

// The pages' web context. Their storage (local storage, IndexedDB, cookies, caches) lives under the app-data
// folder, private to the user, so what a page keeps is there after a restart; without that folder the context
// is ephemeral and says so.
WebKitWebContext* web_context(const Result<std::filesystem::path>& app_data) {
  if (app_data) {
    std::filesystem::path root = *app_data / WEB_STORAGE_FOLDER;
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    // Set on every start, so a folder that already existed with wider permissions is narrowed too.
    // An error here leads to the ephemeral context below.
    if (!ec) std::filesystem::permissions(root, std::filesystem::perms::owner_all, ec);
    if (!ec) {
      std::string data = (root / "data").string();
      std::string cache = (root / "cache").string();
      WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
          "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
      WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
      // The context holds its own reference to the manager; this drops ours.
      g_object_unref(manager);
      return context;
    }
    CZ_WARN("The web storage folder {} could not be made private: {}; pages keep nothing between runs",
            util::redact_path(root), ec.message());
  } else {
    CZ_WARN("No app data folder for web storage ({}); pages keep nothing between runs", app_data.error());
  }
  return webkit_web_context_new_ephemeral();
}

// "1.2.3" as three numbers; a missing or non-numeric part is 0.
std::array<guint64, 3> version_numbers(std::string_view text) {
  // Each part counts up to its first non-digit, and a part that does not start with a digit keeps
  // its 0: "2.x.5" gives 2, 0, 5 and "1.4-beta" gives 1, 4, 0. Parts after the third are ignored.
  std::array<guint64, 3> out{0, 0, 0};
  for (std::size_t i = 0; i < out.size() && !text.empty(); ++i) {
    auto dot = text.find('.');
    auto part = text.substr(0, dot);
    std::from_chars(part.data(), part.data() + part.size(), out[i]);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return out;
}

// A WebDriver session asks for a browsing context: it drives the main window's view, the only one it is given.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  auto it = impl->windows.find("main");
  // The entry may still be in the map while its widget is already destroyed, so both are checked,
  // here and wherever a window is looked up.
  if (it == impl->windows.end() || it->second->destroyed) {
    CZ_WARN("An automation session asked for a view, but the main window is not open");
    return nullptr;
  }
  return it->second->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->options.application_name.c_str());
  auto [major, minor, micro] = version_numbers(impl->options.application_version);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  // The session keeps its own reference to the info.
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), impl);
  CZ_INFO("An automation session started");
}

}  // namespace

Result<std::unique_ptr<GtkShell>> GtkShell::build(ShellHooks hooks, GtkShellOptions options) {
  // Comes before GTK starts, so that messages from its initialisation already reach the log.
  install_glib_log_writer();
  if (!gtk_init_check(nullptr, nullptr)) return util::fail("failed to build the application: failed to open the display");
  auto impl = std::make_unique<Impl>();
  // The thread that calls build becomes the main thread and must also be the one that calls run.
  impl->main_thread = std::this_thread::get_id();
  impl->options = std::move(options);
  impl->hooks = std::move(hooks);
  // A registry supplied by the hooks is shared with whoever made it; otherwise the shell has its
  // own.
  impl->state = impl->hooks.state ? impl->hooks.state : std::make_shared<StateRegistry>();
  impl->runtime = std::make_unique<Runtime>(impl->options.worker_threads);
  impl->stores = std::make_unique<FileKvStores>(impl->hooks.app_data_dir);
  impl->token = random_token();
  if (impl->hooks.app_data_dir == nullptr) return util::fail("failed to build the application: failed to resolve app data dir");

  // Read once and kept, so a wrong page folder fails the build instead of leaving windows whose
  // pages cannot reach the program.
  auto bridge = read_text_file(impl->options.page_folder / "bridge.js");
  if (!bridge) return util::fail("failed to build the application: the page bridge is missing: " + bridge.error());
  impl->bridge_source = std::move(*bridge);
  impl->app_menu = default_app_menu();
  impl->loop = g_main_loop_new(nullptr, FALSE);

  impl->context = web_context(impl->hooks.app_data_dir());
  if (impl->options.automation) {
    CZ_WARN("Automation is allowed in this launch (--automation): a WebDriver session may drive its windows");
    webkit_web_context_set_automation_allowed(impl->context, TRUE);
    g_signal_connect(impl->context, "automation-started", G_CALLBACK(on_automation_started), impl.get());
  }
  // On another display server, such as Wayland, both X11 fields keep their initial values.
  if (GdkDisplay* display = gdk_display_get_default(); display != nullptr && GDK_IS_X11_DISPLAY(display)) {
    impl->x11_display_name = gdk_display_get_name(display);
    impl->x11_scale = gdk_window_get_scale_factor(gdk_get_default_root_window());
  }
  // Before any window is made: the first frame of every window is drawn in the desktop's style.
  impl->color_scheme = std::make_unique<ColorSchemeWatch>([raw = impl.get()] { raw->apply_color_scheme(); });
  impl->apply_color_scheme();
  if (!impl->options.icon_file.empty()) {
    GError* error = nullptr;
    // A missing or broken icon only costs a warning; the build goes on.
    if (!gtk_window_set_default_icon_from_file(impl->options.icon_file.c_str(), &error)) {
      CZ_WARN("The application icon could not be loaded: {}", error ? error->message : "unknown error");
    }
    if (error) g_error_free(error);
  }
  webkit_web_context_register_uri_scheme(impl->context, "app", on_app_scheme, impl.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  // Marked secure, so that WebKit does not block the scheme's content as insecure, and
  // CORS-enabled, so that requests from another origin are possible. The asset scheme needs both
  // as well, since the pages under "app" load from it across origins.
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  webkit_web_context_register_uri_scheme(impl->context, "asset", on_asset_scheme, impl.get(), nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, "asset");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "asset");

  // The constructor is private, which rules out make_unique. From here on a failing step returns
  // through the destructor, which stops the runtime and releases the GTK objects.
  std::unique_ptr<GtkShell> shell(new GtkShell(std::move(impl)));
  // The local pointer has been moved from and is null now, so the Impl is reached through the
  // shell.
  Impl& s = *shell->impl_;
  for (const auto& plugin : s.hooks.plugins) {
    if (!plugin) continue;
    // Plug-ins run in list order and before the setup hook, so a later one can use what an earlier
    // one registered. The first failure ends the build.
    if (auto set_up = plugin->setup(*shell); !set_up) {
      return util::fail("failed to build the application: " + set_up.error());
    }
  }
  if (s.hooks.setup) {
    if (auto set_up = s.hooks.setup(*shell); !set_up) {
      return util::fail("failed to build the application: " + set_up.error());
    }
  }
  return shell;
}

int GtkShell::run(RunEventHandler on_run_event) {
  impl_->on_run_event = std::move(on_run_event);
  RunEvent ready;
  ready.kind = RunEventKind::Ready;
  impl_->send_run_event(ready);
  // The Ready handler may already have asked to exit. Quitting a GLib loop that is not yet running
  // has no effect, so entering it now would never return.
  if (!impl_->exiting) g_main_loop_run(impl_->loop);
  if (impl_->restart_requested && !impl_->options.arguments.empty()) {
    std::vector<std::string> argv = impl_->options.arguments;
    // The running binary is started whatever the working directory or PATH, with the other
    // arguments kept: {"app", "--x"} becomes {"/proc/self/exe", "--x"}.
    argv.front() = "/proc/self/exe";
    // A failed restart is only logged; the exit code stays the one that was asked for.
    if (auto child = util::ChildGuard::spawn(argv); !child) {
      CZ_ERROR("Failed to restart: {}", child.error());
    } else {
      // The new process outlives this one: let go of it without killing it.
      std::thread([owned = std::make_shared<util::ChildGuard>(std::move(*child))] {}).detach();
    }
  }
  return impl_->exit_code;
}

Result<WindowImage> GtkShell::capture_window(std::string_view label) {
  return impl_->ask_main([&]() -> Result<WindowImage> {
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end() || it->second->destroyed) return util::fail(fmt::format("window {} not found", label));
    GdkWindow* gdk = gtk_widget_get_window(it->second->window);
    // A window that was never realised has no GdkWindow, and a hidden one has no picture to read.
    if (!gdk || !gtk_widget_get_visible(it->second->window)) return util::fail("the window is not shown");
    int width = gdk_window_get_width(gdk);
    int height = gdk_window_get_height(gdk);
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk, 0, 0, width, height);
    if (!pixbuf) return util::fail("the window could not be read");
    WindowImage image;
    image.width = gdk_pixbuf_get_width(pixbuf);
    image.height = gdk_pixbuf_get_height(pixbuf);
    image.channels = gdk_pixbuf_get_n_channels(pixbuf);
    image.row_stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    // The last row of a pixbuf may lack its padding, so a full stride is counted for all rows but
    // that one. With width 3, height 2, 3 channels and a stride of 12 this copies 12 + 9 = 21
    // bytes; copying 24 could read past the end.
    image.pixels.assign(pixels, pixels + static_cast<std::size_t>(image.row_stride) * (image.height - 1) +
                                            static_cast<std::size_t>(image.width) * image.channels);
    g_object_unref(pixbuf);
    return image;
  });
}

Status GtkShell::emit(std::string_view event, const OrderedJson& payload) {
  // Event and payload are captured by value because the task may run after this call has returned.
  impl_->on_main_or_post([impl = impl_.get(), event = std::string(event), payload] {
    for (auto& [label, w] : impl->windows)
      if (!w->destroyed) (void)impl->emit_script(*w, event, payload);
  });
  // Runs on the calling thread, so with a posted task the listeners may hear of the event before
  // the pages do. Success says nothing about whether a page received it.
  listeners().notify(event, payload);
  return util::ok();
}

Status GtkShell::emit_to(std::string_view window_label, std::string_view event, const OrderedJson& payload) {
  // Waits for the main thread's answer, so that an unknown label fails at once and neither a page
  // nor a listener hears of the event.
  bool exists = impl_->ask_main([&] {
    auto it = impl_->windows.find(window_label);
    return it != impl_->windows.end() && !it->second->destroyed;
  });
  if (!exists) return util::fail(fmt::format("window {} not found", window_label));
  impl_->on_main_or_post([impl = impl_.get(), label = std::string(window_label), event = std::string(event), payload] {
    // Looked up again, since the window may have closed between the answer above and this task;
    // the event is then dropped for the page without an error.
    auto it = impl->windows.find(label);
    if (it != impl->windows.end() && !it->second->destroyed) (void)impl->emit_script(*it->second, event, payload);
  });
  listeners().notify(event, payload);
  return util::ok();
}

// This reference and the next two are valid only as long as the shell.
StateRegistry& GtkShell::state() { return *impl_->state; }
Runtime& GtkShell::runtime() { return *impl_->runtime; }
KvStores& GtkShell::stores() { return *impl_->stores; }

Result<std::filesystem::path> GtkShell::app_data_dir() {
  // Calling an empty hook would throw, so its absence becomes an error result. The hook is asked
  // anew each time; nothing is cached here.
  if (!impl_->hooks.app_data_dir) return util::fail("failed to resolve app data dir");
  return impl_->hooks.app_data_dir();
}

}  // namespace corvane::shell::gtk
