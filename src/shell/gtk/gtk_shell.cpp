#include "shell/gtk/gtk_shell.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "shell/dispatcher.h"
#include "shell/floating_window.h"
#include "shell/window_attention.h"
#include "shell/gtk/color_scheme.h"
#include "shell/gtk/window_size.h"
#include "shell/gtk/glib_log.h"
#include "shell/gtk/gtk_menus.h"
#include "shell/gtk/page_source.h"
#include "shell/kv_store.h"
#include "shell/runtime.h"
#include "shell/state.h"
#include "util/json.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/process.h"
#include "util/program_launch.h"
// Last: the X11 headers define macros (Status, None, Bool) that would clash with this program's names.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#undef Status
#undef None
#undef Bool

namespace corvane::shell::gtk {
namespace {
constexpr std::string_view kLogTarget = "corvane::shell::gtk";
constexpr const char* kChannel = "corvane";

std::string random_token() {
  std::random_device device;
  std::string out;
  for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", device());
  return out;
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::fail(fmt::format("cannot read {}", util::redact_path(path)));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a std::function posted to the main loop.
gboolean run_posted(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  try {
    (*task)();
  } catch (...) {
    detail::log_task_exception("main-thread task", std::current_exception());
  }
  return G_SOURCE_REMOVE;
}
void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Shared state of the shell
// ---------------------------------------------------------------------------------------------------------------

struct WindowState : std::enable_shared_from_this<WindowState> {
  GtkShell::Impl* impl = nullptr;
  WindowConfig config;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;
  GtkAccelGroup* accels = nullptr;
  WebKitWebView* view = nullptr;
  std::atomic<bool> destroyed{false};
  LogicalSize last_size{};
  LogicalPosition last_position{};
  int last_scale = 1;
  // Events sent before the window's first page finished loading wait here (in order, a bounded number), since a
  // script evaluated then reaches no page: the launch sends some before the web view is ready.
  bool page_loaded = false;
  std::vector<std::string> early_scripts;
};

inline constexpr std::size_t EARLY_SCRIPT_LIMIT = 256;

struct GtkShell::Impl {
  GtkShell* shell = nullptr;
  ShellHooks hooks;
  GtkShellOptions options;
  std::shared_ptr<StateRegistry> state;
  std::unique_ptr<FileKvStores> stores;
  std::thread::id main_thread;
  GMainLoop* loop = nullptr;
  WebKitWebContext* context = nullptr;
  std::string token;
  std::string bridge_source;
  RunEventHandler on_run_event;
  std::atomic<bool> exiting{false};
  int exit_code = 0;
  bool restart_requested = false;
  // The X display the pointer is read from on other threads (empty: not an X11 display), and its scale.
  std::string x11_display_name;
  std::atomic<int> x11_scale{1};
  std::unique_ptr<ColorSchemeWatch> color_scheme;

  // Main thread only.
  std::map<std::string, std::shared_ptr<WindowState>, std::less<>> windows;
  Menu app_menu;
  AppIndicator* tray = nullptr;
  std::string tray_id;
  std::filesystem::path tray_icon;
  GtkWidget* tray_menu = nullptr;
  std::string tray_middle_click_item;

  // Last, so that it goes first: the tasks it still holds are dropped while every member they may touch is there.
  std::unique_ptr<Runtime> runtime;

  // An icon of the tray: a given file, else the application's icon by name.
  std::string tray_icon_name(const std::filesystem::path& icon) const {
    return icon.empty() ? options.application_id : icon.string();
  }

  // Builds the menu, hands it to the indicator and lets the previous one go. Main thread.
  void install_tray_menu(const Menu& menu) {
    GtkWidget* old = tray_menu;
    tray_menu = build_menu_shell(menu, gtk_menu_new(), nullptr, [this](std::string_view id) { tray_menu_event(id); });
    g_object_ref_sink(tray_menu);
    gtk_widget_show_all(tray_menu);
    // The indicator checks its click target against a new menu by walking up from it: a target left in the old
    // menu walks up to a menu attached to nothing, and GTK logs an assertion at every rebuild.
    app_indicator_set_secondary_activate_target(tray, nullptr);
    app_indicator_set_menu(tray, GTK_MENU(tray_menu));
    // The indicator protocol's one click on the icon itself: a middle click, aimed at a menu item.
    GtkWidget* target =
        tray_middle_click_item.empty() ? nullptr : find_menu_item(tray_menu, tray_middle_click_item);
    app_indicator_set_secondary_activate_target(tray, target);
    if (old) {
      gtk_widget_destroy(old);
      g_object_unref(old);
    }
  }

  bool on_main() const { return std::this_thread::get_id() == main_thread; }

  // Always runs later, in the loop, even when called on the main thread.
  void post(std::function<void()> task) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_posted, new std::function<void()>(std::move(task)), delete_posted);
    g_source_attach(source, nullptr);
    g_source_unref(source);
  }

  // Runs `task` on the main thread now (when called there) or later.
  void on_main_or_post(std::function<void()> task) {
    if (on_main()) {
      run_posted(&task);
    } else {
      post(std::move(task));
    }
  }

  // Runs `query` on the main thread and waits for its answer.
  template <class F>
  auto ask_main(F query) -> decltype(query()) {
    if (on_main()) return query();
    std::promise<decltype(query())> answer;
    auto future = answer.get_future();
    post([&] { answer.set_value(query()); });
    return future.get();
  }

  // Runs `query` on the main thread and waits for its answer at most `limit`: none when it did not come.
  template <class F>
  auto ask_main_within(F query, std::chrono::milliseconds limit) -> std::optional<decltype(query())> {
    using T = decltype(query());
    if (on_main()) return query();
    auto answer = std::make_shared<std::promise<T>>();
    auto future = answer->get_future();
    post([answer, query = std::move(query)]() mutable { answer->set_value(query()); });
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  void send_run_event(RunEvent& event) {
    for (const auto& plugin : hooks.plugins) {
      if (!plugin) continue;
      try {
        plugin->on_run_event(*shell, event);
      } catch (...) {
        detail::log_task_exception("run-event handler", std::current_exception());
      }
    }
    if (!on_run_event) return;
    try {
      on_run_event(*shell, event);
    } catch (...) {
      detail::log_task_exception("run-event handler", std::current_exception());
    }
  }

  void window_event(WindowEvent& event) {
    if (!hooks.on_window_event) return;
    try {
      hooks.on_window_event(*shell, event);
    } catch (...) {
      detail::log_task_exception("window-event handler", std::current_exception());
    }
  }

  void menu_event(std::string_view id) {
    if (!hooks.on_menu_event) {
      if (id == QUIT_MENU_ITEM_ID) request_exit(0);
      return;
    }
    try {
      hooks.on_menu_event(*shell, id);
    } catch (...) {
      detail::log_task_exception("menu-event handler", std::current_exception());
    }
  }

  void tray_menu_event(std::string_view id) {
    if (!hooks.on_tray_menu_event) return;
    try {
      hooks.on_tray_menu_event(*shell, id);
    } catch (...) {
      detail::log_task_exception("tray menu handler", std::current_exception());
    }
  }

  void request_exit(std::optional<int> code) {
    RunEvent request;
    request.kind = RunEventKind::ExitRequested;
    request.exit_code = code;
    send_run_event(request);
    if (request.exit_prevented) {
      CZ_DEBUG("Exit request was prevented");
      return;
    }
    do_exit(code.value_or(0));
  }

  void do_exit(int code) {
    if (exiting.exchange(true)) return;
    exit_code = code;
    RunEvent exit_event;
    exit_event.kind = RunEventKind::Exit;
    exit_event.exit_code = code;
    send_run_event(exit_event);
    if (loop) g_main_loop_quit(loop);
  }

  GtkWindow* dialog_parent() {
    auto it = windows.find("main");
    if (it != windows.end() && !it->second->destroyed) return GTK_WINDOW(it->second->window);
    for (auto& [label, w] : windows)
      if (!w->destroyed && gtk_widget_get_visible(w->window)) return GTK_WINDOW(w->window);
    return nullptr;
  }

  Status emit_script(WindowState& w, std::string_view event, const OrderedJson& payload) {
    std::string script = fmt::format("window.__corvane_emit && window.__corvane_emit({}, {});",
                                     util::to_compact(OrderedJson(std::string(event))), util::to_compact(payload));
    if (!w.page_loaded) {
      if (w.early_scripts.size() < EARLY_SCRIPT_LIMIT) w.early_scripts.push_back(std::move(script));
      return util::ok();
    }
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return util::ok();
  }

  Result<std::shared_ptr<WindowState>> make_window(const WindowConfig& config);
  // The desktop's stated colour scheme, applied to GTK's process-wide setting, which every window's theme variant
  // and every web view's prefers-color-scheme follow; without a stated one, GTK's own theme decides. Main thread.
  void apply_color_scheme();
  void rebuild_menubar(WindowState& w);
  void handle_message(WindowState& w, JSCValue* value, WebKitScriptMessageReply* reply);
  void forget_window(WindowState& w);
};

// ---------------------------------------------------------------------------------------------------------------
// Commands from the page
// ---------------------------------------------------------------------------------------------------------------

namespace {

// The page function that settles a waiting call, with the call's id and its answer's JSON text as arguments.
constexpr std::string_view kAnswerFunction = "if (window.__corvane_answer) window.__corvane_answer(id, answer);";

// Hands one call's answer to the page of `w`, unless that window is gone. Main thread.
//
// The answer travels as an argument of a page function rather than as the reply to the page's message: a reply
// must be a value of the JavaScript context the message came in, and WebKit drops that context (its whole VM)
// after some seconds without use, so a reply made later (a file dialog kept open, a slow command) would be a
// value of a dead VM. A function call's arguments are built by WebKit at the moment of the call.
void send_answer(WindowState& w, const std::string& id, const std::string& answer) {
  if (w.destroyed || w.view == nullptr) return;
  // A variant's text must be UTF-8: bytes that are not (a file name read from disk) become U+FFFD, as they would
  // in a script value.
  auto text = [](const std::string& raw) {
    return g_variant_new_take_string(g_utf8_make_valid(raw.data(), static_cast<gssize>(raw.size())));
  };
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&arguments, "{sv}", "id", text(id));
  g_variant_builder_add(&arguments, "{sv}", "answer", text(answer));
  webkit_web_view_call_async_javascript_function(w.view, kAnswerFunction.data(),
                                                 static_cast<gssize>(kAnswerFunction.size()),
                                                 g_variant_builder_end(&arguments), nullptr, nullptr, nullptr,
                                                 nullptr, nullptr);
}

void return_refusal(WebKitScriptMessageReply* reply, const std::string& text) {
  webkit_script_message_reply_return_error_message(reply, text.c_str());
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  try {
    w->impl->handle_message(*w, value, reply);
  } catch (...) {
    detail::log_task_exception("page message", std::current_exception());
    return_refusal(reply, "internal error");
  }
  return TRUE;
}

}  // namespace

void GtkShell::Impl::handle_message(WindowState& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  std::string text;
  if (jsc_value_is_string(value)) {
    gchar* raw = jsc_value_to_string(value);
    text = raw ? raw : "";
    g_free(raw);
  }
  auto message = util::parse_strict(text);
  std::string command;
  bool own_token = false;
  std::string kind;
  if (message && message->is_object()) {
    if (auto it = message->find("cmd"); it != message->end() && it->is_string()) command = it->get<std::string>();
    if (auto it = message->find("kind"); it != message->end() && it->is_string()) kind = it->get<std::string>();
    if (auto it = message->find("token"); it != message->end() && it->is_string()) {
      own_token = it->get<std::string>() == token;
    }
  }
  const char* uri = webkit_web_view_get_uri(w.view);
  CallerIdentity caller{w.config.label, url_origin(uri ? uri : ""), own_token};
  if (!is_own_page(caller)) {
    CZ_WARN("Refused a page call of {} from a document that is not an application page", command);
    return_refusal(reply, caller_refused_message(command));
    return;
  }

  if (kind == "open") {
    std::string url;
    if (auto it = message->find("url"); it != message->end() && it->is_string()) url = it->get<std::string>();
    if (!is_external_link_scheme(url)) {
      return_refusal(reply, "only web, mail and telephone links are opened");
      return;
    }
    auto opened = shell->open_url(url);
    std::string answer = opened ? R"({"ok":null})" : util::to_compact(OrderedJson{{"err", opened.error()}});
    JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
    return;
  }
  if (kind != "invoke") {
    return_refusal(reply, "unknown bridge message");
    return;
  }

  std::string id;
  if (auto it = message->find("id"); it != message->end() && it->is_string()) id = it->get<std::string>();
  if (id.empty()) {
    return_refusal(reply, "a call without an id");
    return;
  }
  auto reply_with = [this, window = w.weak_from_this(), id](std::string answer) {
    on_main_or_post([window, id, answer = std::move(answer)] {
      if (auto w = window.lock()) send_answer(*w, id, answer);
    });
  };
  Responder responder(
      [reply_with](InvokeOutcome outcome) {
        OrderedJson envelope = OrderedJson::object();
        if (outcome) {
          envelope["ok"] = std::move(*outcome);
        } else {
          envelope["err"] = std::move(outcome.error());
        }
        reply_with(util::to_compact(envelope));
      },
      // The envelope around an answer already written, byte for byte the envelope's compact form.
      [reply_with](util::JsonText written) {
        std::string answer;
        answer.reserve(written.text().size() + 7);
        answer.append(R"({"ok":)").append(written.text()).push_back('}');
        reply_with(std::move(answer));
      });

  OrderedJson args = OrderedJson::object();
  if (auto it = message->find("args"); it != message->end()) args = *it;
  Invoke call{command, InvokeBody(std::move(args)), caller, responder};
  bool handled = false;
  try {
    if (hooks.invoke_handler) handled = hooks.invoke_handler(*shell, std::move(call));
  } catch (...) {
    detail::log_task_exception("command handler", std::current_exception());
    responder.reject_message(fmt::format("Command {} failed", command));
    handled = true;
  }
  if (!handled) responder.reject_message(command_not_found_message(command));
  // The message itself is answered at once, with nothing: the call's answer comes by send_answer.
  JSCValue* taken = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, taken);
  g_object_unref(taken);
}

// ---------------------------------------------------------------------------------------------------------------
// Pages: the app:// scheme and navigation
// ---------------------------------------------------------------------------------------------------------------

namespace {

void finish_not_found(WebKitURISchemeRequest* request, const std::string& why) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (url_origin(uri ? uri : "") != APP_ORIGIN) {
    finish_not_found(request, "unknown host");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto file = resolve_page_file(impl->options.page_folder, path ? path : "/");
  if (!file) {
    CZ_DEBUG("Page request {} refused: {}", util::redact_url(uri ? uri : ""), file.error());
    finish_not_found(request, file.error());
    return;
  }
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(file->path.c_str(), &contents, &length, nullptr)) {
    finish_not_found(request, "page not readable");
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, static_cast<gssize>(length), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The most bytes one range answer carries: a player asking for "bytes=0-" of a long recording gets the first part
// and asks on from there, so no request holds a whole file in memory.
constexpr std::uint64_t ASSET_RANGE_LIMIT = 8u * 1024u * 1024u;

// Finishes an asset request with a status, its headers and a body (the stream is taken over, null for none).
namespace fs = std::filesystem;

using HeaderList = std::vector<std::pair<std::string, std::string>>;
void finish_asset(WebKitURISchemeRequest* request, guint status, const char* reason, GInputStream* body,
                  gint64 length, const std::string& content_type, const HeaderList& extra) {
  if (body == nullptr) body = g_memory_input_stream_new();
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
  webkit_uri_scheme_response_set_status(response, status, reason);
  if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The page (app://localhost) fetches these; nothing else may read them.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(APP_ORIGIN).c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Methods", "GET, HEAD");
  soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Range");
  soup_message_headers_append(headers, "Access-Control-Expose-Headers",
                              "Content-Range, Accept-Ranges, Content-Length");
  soup_message_headers_append(headers, "Accept-Ranges", "bytes");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  for (const auto& [name, value] : extra) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(body);
}

void on_asset_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* request_path = webkit_uri_scheme_request_get_path(request);
  auto path = asset_file_path(request_path ? request_path : "");
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method != nullptr && std::string_view(method) == "OPTIONS") {  // the page's preflight for a range request
    finish_asset(request, 204, "No Content", nullptr, 0, "", {});
    return;
  }
  if (url_origin(uri ? uri : "") != ASSET_ORIGIN || !path || !impl->shell->asset_scope().allows(*path)) {
    CZ_DEBUG("Asset request {} refused", util::redact_url(uri ? uri : ""));
    finish_asset(request, 403, "Forbidden", nullptr, 0, "text/plain", {});
    return;
  }
  // Served from the resolved file, so a link swapped in after the check is not followed to another file.
  std::error_code ec;
  const fs::path real = fs::canonical(*path, ec);
  const std::uint64_t size = ec ? 0 : fs::file_size(real, ec);
  GFile* file = g_file_new_for_path(real.c_str());
  GFileInputStream* stream = ec ? nullptr : g_file_read(file, nullptr, nullptr);
  g_object_unref(file);
  if (stream == nullptr) {
    finish_asset(request, 403, "Forbidden", nullptr, 0, "text/plain", {});
    return;
  }
  const std::string type = asset_content_type(real);
  SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request);
  const char* range_header = asked ? soup_message_headers_get_one(asked, "Range") : nullptr;
  const ByteRange range = parse_byte_range(range_header ? range_header : "", size, ASSET_RANGE_LIMIT);
  if (range.kind == ByteRange::Kind::Whole) {
    finish_asset(request, 200, "OK", G_INPUT_STREAM(stream), static_cast<gint64>(size), type, {});
    return;
  }
  if (range.kind == ByteRange::Kind::Unsatisfiable) {
    g_object_unref(stream);
    finish_asset(request, 416, "Range Not Satisfiable", nullptr, 0, "text/plain",
                 {{"Content-Range", fmt::format("bytes */{}", size)}});
    return;
  }
  const gsize count = static_cast<gsize>(range.last - range.first + 1);
  auto* bytes = static_cast<guint8*>(g_malloc(count));
  gsize got = 0;
  const bool read = g_seekable_seek(G_SEEKABLE(stream), static_cast<goffset>(range.first), G_SEEK_SET, nullptr,
                                    nullptr) &&
                    g_input_stream_read_all(G_INPUT_STREAM(stream), bytes, count, &got, nullptr, nullptr) &&
                    got == count;
  g_object_unref(stream);
  if (!read) {
    g_free(bytes);
    finish_asset(request, 403, "Forbidden", nullptr, 0, "text/plain", {});
    return;
  }
  GInputStream* body = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(count), g_free);
  finish_asset(request, 206, "Partial Content", body, static_cast<gint64>(count), type,
               {{"Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, size)}});
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(response_decision);
    const char* uri = webkit_uri_request_get_uri(request);
    if (main_frame_may_show(uri ? uri : "")) return FALSE;
    CZ_WARN("Refused to show {} in window {}", util::redact_url(uri ? uri : ""), w->config.label);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* raw_uri = webkit_uri_request_get_uri(request);
  std::string uri = raw_uri ? raw_uri : "";
  bool link_click = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  NavigationVerdict verdict = navigation_verdict(uri, link_click);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && verdict == NavigationVerdict::Allow) {
    verdict = NavigationVerdict::Refuse;  // pages never open windows of their own
  }
  switch (verdict) {
    case NavigationVerdict::Allow:
      return FALSE;
    case NavigationVerdict::OpenExternally:
      webkit_policy_decision_ignore(decision);
      if (auto opened = w->impl->shell->open_url(uri); !opened) CZ_WARN("Failed to open link: {}", opened.error());
      return TRUE;
    case NavigationVerdict::Refuse:
      CZ_WARN("Refused navigation to {} in window {}", util::redact_url(uri), w->config.label);
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
  return FALSE;
}

GtkWidget* on_create_web_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The first page's load finished: the events that waited for it are evaluated there, in the order sent.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  if (event != WEBKIT_LOAD_FINISHED || w->page_loaded) return;
  w->page_loaded = true;
  for (const auto& script : std::exchange(w->early_scripts, {})) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  CZ_ERROR("The web process of window {} ended (reason {}); reloading", w->config.label, static_cast<int>(reason));
  webkit_web_view_reload(view);
}

// ---- Window signals ----

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  WindowEvent close;
  close.label = w->config.label;
  close.kind = WindowEventKind::CloseRequested;
  w->impl->window_event(close);
  return close.close_prevented ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  w->impl->forget_window(*w);
}

gboolean on_focus_change(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  WindowEvent focus;
  focus.label = w->config.label;
  focus.focused = event->in != 0;
  focus.kind = focus.focused ? WindowEventKind::Focused : WindowEventKind::Unfocused;
  w->impl->window_event(focus);
  return FALSE;
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  LogicalSize size{static_cast<double>(width), static_cast<double>(height)};
  LogicalPosition position{static_cast<double>(x), static_cast<double>(y)};
  if (size.width != w->last_size.width || size.height != w->last_size.height) {
    w->last_size = size;
    WindowEvent resized;
    resized.label = w->config.label;
    resized.kind = WindowEventKind::Resized;
    resized.size = size;
    w->impl->window_event(resized);
  }
  if (position.x != w->last_position.x || position.y != w->last_position.y) {
    w->last_position = position;
    WindowEvent moved;
    moved.label = w->config.label;
    moved.kind = WindowEventKind::Moved;
    moved.position = position;
    w->impl->window_event(moved);
  }
  return FALSE;
}

void on_scale_factor(GObject* object, GParamSpec*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(object));
  if (scale == w->last_scale) return;
  w->last_scale = scale;
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(object), &width, &height);
  WindowEvent changed;
  changed.label = w->config.label;
  changed.kind = WindowEventKind::ScaleFactorChanged;
  changed.scale_factor = scale;
  // The event carries the inner size in physical pixels, as the handlers expect.
  changed.size = LogicalSize{static_cast<double>(width) * scale, static_cast<double>(height) * scale};
  w->impl->window_event(changed);
}

// Keeps a window at exactly this size (the window manager's size hints).
void hold_size(GtkWindow* window, int width, int height) {
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

// The work area of the primary monitor (else the first), none when the display names no monitor.
WindowSize primary_work_area() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return {};
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return {};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return {area.width, area.height};
}

std::string bridge_user_script(const std::string& token, const OrderedJson& page_values, const std::string& bridge) {
  return fmt::format(
      "(function () {{\nconst CORVANE_BRIDGE_TOKEN = {};\nconst CORVANE_PAGE_VALUES = {};\n{}\n}})();\n",
      util::to_compact(OrderedJson(token)), util::to_compact(page_values.is_object() ? page_values : OrderedJson::object()),
      bridge);
}

}  // namespace

void GtkShell::Impl::apply_color_scheme() {
  if (!color_scheme) return;  // the watch's first reading, inside its constructor: applied once it is kept
  const auto stated = color_scheme->stated();
  if (!stated) return;
  // GTK gives every window the theme's variant (and its X11 theme variant) from this setting, as it changes.
  if (GtkSettings* settings = gtk_settings_get_default(); settings != nullptr) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", *stated ? TRUE : FALSE, nullptr);
  }
}

Result<std::shared_ptr<WindowState>> GtkShell::Impl::make_window(const WindowConfig& config) {
  if (config.label.empty()) return util::fail("a window needs a label");
  if (auto it = windows.find(config.label); it != windows.end() && !it->second->destroyed) {
    return util::fail(fmt::format("a window with label `{}` already exists", config.label));
  }
  auto w = std::make_shared<WindowState>();
  w->impl = this;
  w->config = config;

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(w->window);
  gtk_window_set_title(window, config.title.c_str());
  WindowSize size{static_cast<int>(config.width), static_cast<int>(config.height)};
  if (config.resizable) {
    size = fit_window(size, primary_work_area(),
                      {static_cast<int>(config.min_width.value_or(0)), static_cast<int>(config.min_height.value_or(0))});
  }
  gtk_window_set_default_size(window, size.width, size.height);
  if (config.min_width || config.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(config.min_width.value_or(0));
    hints.min_height = static_cast<int>(config.min_height.value_or(0));
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (config.x && config.y) gtk_window_move(window, static_cast<int>(*config.x), static_cast<int>(*config.y));
  // A window the user cannot resize is held at its size by the hints the window manager reads (min = max), not by
  // GTK's own non-resizable mode, which sizes the window to its page's request and ignores later resizes.
  if (!config.resizable) hold_size(window, static_cast<int>(config.width), static_cast<int>(config.height));
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  gtk_window_set_accept_focus(window, config.focus || config.decorations);
  gtk_window_set_focus_on_map(window, config.focus);
  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(w->window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w->window, visual);
    gtk_widget_set_app_paintable(w->window, TRUE);
  }
  w->accels = gtk_accel_group_new();
  gtk_window_add_accel_group(window, w->accels);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::corvane", G_CALLBACK(on_script_message), w.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, nullptr);
  std::string source = bridge_user_script(token, hooks.page_values, bridge_source);
  const gchar* allow[] = {"app://localhost/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // Construct-only: a view driven by a WebDriver session must be built as such. Only our own pages load here, and
  // they start a recording's audio when the person presses play: WebKit's default lets sound start only close to
  // the press, which a player that first asks the backend for its audio can outlast, and the play is refused.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                         "is-controlled-by-automation", options.automation ? TRUE : FALSE,
                                         "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, std::getenv("CORVANE_DEVTOOLS") != nullptr);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  if (config.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(on_create_web_view), w.get());
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());

  w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(w->window), w->box);
  gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
  if (config.decorations) rebuild_menubar(*w);

  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete_event), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_change), w.get());
  g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus_change), w.get());
  g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w.get());
  g_signal_connect(w->window, "notify::scale-factor", G_CALLBACK(on_scale_factor), w.get());
  w->last_scale = gtk_widget_get_scale_factor(w->window);

  webkit_web_view_load_uri(w->view, app_page_url(config.url).c_str());
  gtk_widget_show_all(w->box);
  if (config.visible) {
    if (config.focus) {
      gtk_window_present(window);
    } else {
      gtk_widget_show(w->window);
    }
  }
  windows.insert_or_assign(config.label, w);
  return w;
}

void GtkShell::Impl::rebuild_menubar(WindowState& w) {
  if (w.menubar) {
    gtk_widget_destroy(w.menubar);
    w.menubar = nullptr;
  }
  // Accelerators of the previous menu go with its items; a new group keeps none behind.
  gtk_window_remove_accel_group(GTK_WINDOW(w.window), w.accels);
  g_object_unref(w.accels);
  w.accels = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(w.window), w.accels);
  w.menubar = build_menu_shell(app_menu, gtk_menu_bar_new(), w.accels,
                               [this](std::string_view id) { menu_event(id); });
  gtk_box_pack_start(GTK_BOX(w.box), w.menubar, FALSE, FALSE, 0);
  gtk_widget_show_all(w.menubar);
}

void GtkShell::Impl::forget_window(WindowState& w) {
  if (w.destroyed.exchange(true)) return;
  std::string label = w.config.label;
  g_object_unref(w.accels);
  w.accels = nullptr;
  // The map may hold the last reference: keep the state alive until this handler is done.
  std::shared_ptr<WindowState> keep;
  if (auto it = windows.find(label); it != windows.end() && it->second.get() == &w) {
    keep = it->second;
    windows.erase(it);
  }
  WindowEvent destroyed;
  destroyed.label = label;
  destroyed.kind = WindowEventKind::Destroyed;
  window_event(destroyed);
  if (windows.empty() && !exiting) request_exit(std::nullopt);
}

// ---------------------------------------------------------------------------------------------------------------
// Windows
// ---------------------------------------------------------------------------------------------------------------

namespace {

class GtkWindowHandle final : public Window, public AttentionRequest, public FloatingWindow {
 public:
  explicit GtkWindowHandle(std::shared_ptr<WindowState> state) : w_(std::move(state)) {}

  std::string label() const override { return w_->config.label; }
  Status show() override {
    return change([](WindowState& w) { gtk_widget_show(w.window); });
  }
  Status hide() override {
    return change([](WindowState& w) { gtk_widget_hide(w.window); });
  }
  Status set_focus() override {
    return change([](WindowState& w) { gtk_window_present(GTK_WINDOW(w.window)); });
  }
  Status unminimize() override {
    return change([](WindowState& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
  }
  // The window manager clears the hint once the user turns to the window.
  Status request_attention() override {
    return change([](WindowState& w) { gtk_window_set_urgency_hint(GTK_WINDOW(w.window), TRUE); });
  }
  // The hints again (a window manager may have dropped them while the window was hidden), then a show that does
  // not activate. Only X11 lets a client keep its window above the others and out of the focus.
  Status show_floating() override {
    auto shown = query([](WindowState& w) -> Status {
      if (!GDK_IS_X11_DISPLAY(gtk_widget_get_display(w.window))) return util::fail("no X11 surface on this display");
      GtkWindow* window = GTK_WINDOW(w.window);
      gtk_window_set_keep_above(window, TRUE);
      gtk_window_stick(window);
      gtk_window_set_skip_taskbar_hint(window, TRUE);
      gtk_window_set_skip_pager_hint(window, TRUE);
      gtk_window_set_accept_focus(window, FALSE);
      gtk_window_set_focus_on_map(window, FALSE);
      gtk_widget_show(w.window);
      return util::ok();
    });
    if (!shown) return util::fail(shown.error());
    return *shown;
  }
  // The window's own theme variant (the X11 property the theme's dark look is read from); its web view's
  // prefers-color-scheme follows the dark variant of the GTK theme.
  Status set_dark(bool dark) override {
    return change([dark](WindowState& w) {
      GtkSettings* settings = gtk_widget_get_settings(w.window);
      if (settings != nullptr) g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
      GdkWindow* gdk = gtk_widget_get_window(w.window);
      if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) gdk_x11_window_set_theme_variant(gdk, const_cast<char*>(dark ? "dark" : "light"));
    });
  }
  Status close() override {
    return change([](WindowState& w) {
      if (on_delete_event(w.window, nullptr, &w) == FALSE) gtk_widget_destroy(w.window);
    });
  }
  Status destroy() override {
    return change([](WindowState& w) { gtk_widget_destroy(w.window); });
  }
  Result<bool> is_visible() const override {
    return query([](WindowState& w) -> bool { return gtk_widget_get_visible(w.window); });
  }
  Result<bool> is_minimized() const override {
    return query([](WindowState& w) -> bool {
      GdkWindow* gdk = gtk_widget_get_window(w.window);
      return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    });
  }
  Result<bool> is_focused() const override {
    return query([](WindowState& w) -> bool { return gtk_window_is_active(GTK_WINDOW(w.window)); });
  }
  Result<double> scale_factor() const override {
    return query([](WindowState& w) -> double { return gtk_widget_get_scale_factor(w.window); });
  }
  Result<LogicalSize> inner_size() const override {
    return query([](WindowState& w) {
      int width = 0, height = 0;
      gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
      return LogicalSize{static_cast<double>(width), static_cast<double>(height)};
    });
  }
  Status set_size(LogicalSize size) override {
    return change([size](WindowState& w) {
      const int width = static_cast<int>(size.width);
      const int height = static_cast<int>(size.height);
      if (!w.config.resizable) hold_size(GTK_WINDOW(w.window), width, height);
      gtk_window_resize(GTK_WINDOW(w.window), width, height);
    });
  }
  Status set_min_size(std::optional<LogicalSize> size) override {
    return change([size](WindowState& w) {
      GdkGeometry hints{};
      if (size) {
        hints.min_width = static_cast<int>(size->width);
        hints.min_height = static_cast<int>(size->height);
      }
      gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints,
                                    size ? GDK_HINT_MIN_SIZE : static_cast<GdkWindowHints>(0));
    });
  }
  Result<LogicalPosition> outer_position() const override {
    return query([](WindowState& w) {
      int x = 0, y = 0;
      gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
      return LogicalPosition{static_cast<double>(x), static_cast<double>(y)};
    });
  }
  Status set_position(LogicalPosition p) override {
    return change([p](WindowState& w) {
      gtk_window_move(GTK_WINDOW(w.window), static_cast<int>(p.x), static_cast<int>(p.y));
    });
  }
  Status set_title(std::string_view title) override {
    return change([t = std::string(title)](WindowState& w) { gtk_window_set_title(GTK_WINDOW(w.window), t.c_str()); });
  }
  Status set_always_on_top(bool on) override {
    return change([on](WindowState& w) { gtk_window_set_keep_above(GTK_WINDOW(w.window), on); });
  }
  Status set_ignore_cursor_events(bool ignore) override {
    return change([ignore](WindowState& w) {
      GdkWindow* gdk = gtk_widget_get_window(w.window);
      if (!gdk) return;
      if (ignore) {
        cairo_region_t* empty = cairo_region_create();
        gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
        cairo_region_destroy(empty);
      } else {
        gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
      }
    });
  }
  Status start_dragging() override {
    return change([](WindowState& w) {
      GdkDisplay* display = gtk_widget_get_display(w.window);
      GdkSeat* seat = gdk_display_get_default_seat(display);
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return;
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(GTK_WINDOW(w.window), 1, x, y, GDK_CURRENT_TIME);
    });
  }
  Status eval_script(std::string_view script) override {
    return change([s = std::string(script)](WindowState& w) {
      webkit_web_view_evaluate_javascript(w.view, s.c_str(), static_cast<gssize>(s.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }

 private:
  Status gone() const { return util::fail("window " + w_->config.label + " was destroyed"); }

  // Changes run on the main thread; from another thread they are posted and reported as done.
  template <class F>
  Status change(F f) {
    if (w_->destroyed) return gone();
    auto w = w_;
    w->impl->on_main_or_post([w, f = std::move(f)]() mutable {
      if (!w->destroyed) f(*w);
    });
    return util::ok();
  }

  template <class F>
  auto query(F f) const -> Result<decltype(f(std::declval<WindowState&>()))> {
    using T = decltype(f(std::declval<WindowState&>()));
    auto w = w_;
    return w->impl->ask_main([w, &f]() -> Result<T> {
      if (w->destroyed) return util::fail("window " + w->config.label + " was destroyed");
      return f(*w);
    });
  }

  std::shared_ptr<WindowState> w_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// GtkShell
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

Status open_with_desktop(const std::string& target) {
  if (target.empty() || target.front() == '-') return util::fail("refused to open an empty or option-like target");
  auto program = util::find_program_on_path("xdg-open");
  if (!program) {
    return util::fail("xdg-open not found: folders and links open through xdg-open, from the package xdg-utils");
  }
  // xdg-open hands the target on and ends; it is reaped without making the caller wait.
  if (auto launched = util::launch_detached({program->string(), target}); !launched) {
    return util::fail("Failed to start xdg-open: " + launched.error());
  }
  return util::ok();
}

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->shell = this; }

GtkShell::~GtkShell() {
  // Tasks may still hold the shell: stop them before the members go. A task may be waiting for the main thread
  // (a window query), so the loop keeps turning until the runtime has stopped. Windows destroyed from here on
  // send no exit request.
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    impl_->runtime->shutdown();
    stopped = true;
    g_main_context_wakeup(nullptr);
  });
  while (!stopped) g_main_context_iteration(nullptr, TRUE);
  stopper.join();
  impl_->exiting = true;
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
    if (!ec) std::filesystem::permissions(root, std::filesystem::perms::owner_all, ec);
    if (!ec) {
      std::string data = (root / "data").string();
      std::string cache = (root / "cache").string();
      WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
          "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
      WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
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
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), impl);
  CZ_INFO("An automation session started");
}

}  // namespace

Result<std::unique_ptr<GtkShell>> GtkShell::build(ShellHooks hooks, GtkShellOptions options) {
  install_glib_log_writer();
  if (!gtk_init_check(nullptr, nullptr)) return util::fail("failed to build the application: failed to open the display");
  auto impl = std::make_unique<Impl>();
  impl->main_thread = std::this_thread::get_id();
  impl->options = std::move(options);
  impl->hooks = std::move(hooks);
  impl->state = impl->hooks.state ? impl->hooks.state : std::make_shared<StateRegistry>();
  impl->runtime = std::make_unique<Runtime>(impl->options.worker_threads);
  impl->stores = std::make_unique<FileKvStores>(impl->hooks.app_data_dir);
  impl->token = random_token();
  if (impl->hooks.app_data_dir == nullptr) return util::fail("failed to build the application: failed to resolve app data dir");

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
  if (GdkDisplay* display = gdk_display_get_default(); display != nullptr && GDK_IS_X11_DISPLAY(display)) {
    impl->x11_display_name = gdk_display_get_name(display);
    impl->x11_scale = gdk_window_get_scale_factor(gdk_get_default_root_window());
  }
  // Before any window is made: the first frame of every window is drawn in the desktop's style.
  impl->color_scheme = std::make_unique<ColorSchemeWatch>([raw = impl.get()] { raw->apply_color_scheme(); });
  impl->apply_color_scheme();
  if (!impl->options.icon_file.empty()) {
    GError* error = nullptr;
    if (!gtk_window_set_default_icon_from_file(impl->options.icon_file.c_str(), &error)) {
      CZ_WARN("The application icon could not be loaded: {}", error ? error->message : "unknown error");
    }
    if (error) g_error_free(error);
  }
  webkit_web_context_register_uri_scheme(impl->context, "app", on_app_scheme, impl.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  webkit_web_context_register_uri_scheme(impl->context, "asset", on_asset_scheme, impl.get(), nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, "asset");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "asset");

  std::unique_ptr<GtkShell> shell(new GtkShell(std::move(impl)));
  Impl& s = *shell->impl_;
  for (const auto& plugin : s.hooks.plugins) {
    if (!plugin) continue;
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
  if (!impl_->exiting) g_main_loop_run(impl_->loop);
  if (impl_->restart_requested && !impl_->options.arguments.empty()) {
    std::vector<std::string> argv = impl_->options.arguments;
    argv.front() = "/proc/self/exe";
    if (auto child = util::ChildGuard::spawn(argv); !child) {
      CZ_ERROR("Failed to restart: {}", child.error());
    } else {
      // The new process outlives this one: let go of it without killing it.
      std::thread([owned = std::make_shared<util::ChildGuard>(std::move(*child))] {}).detach();
    }
  }
  return impl_->exit_code;
}

void GtkShell::reopen() {
  impl_->on_main_or_post([impl = impl_.get()] {
    RunEvent event;
    event.kind = RunEventKind::Reopen;
    for (auto& [label, w] : impl->windows)
      if (!w->destroyed && gtk_widget_get_visible(w->window)) event.has_visible_windows = true;
    impl->send_run_event(event);
  });
}

void GtkShell::second_launch(const std::vector<std::string>& arguments) {
  if (auto links = deep_links_in_arguments(arguments); !links.empty()) {
    deliver_deep_links(std::move(links));
  } else {
    reopen();
  }
}

void GtkShell::deliver_deep_links(std::vector<std::string> urls) {
  impl_->on_main_or_post([impl = impl_.get(), urls = std::move(urls)]() mutable {
    if (impl->hooks.on_deep_link) impl->hooks.on_deep_link(*impl->shell, std::move(urls));
  });
}

Result<WindowImage> GtkShell::capture_window(std::string_view label) {
  return impl_->ask_main([&]() -> Result<WindowImage> {
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end() || it->second->destroyed) return util::fail(fmt::format("window {} not found", label));
    GdkWindow* gdk = gtk_widget_get_window(it->second->window);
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
    image.pixels.assign(pixels, pixels + static_cast<std::size_t>(image.row_stride) * (image.height - 1) +
                                            static_cast<std::size_t>(image.width) * image.channels);
    g_object_unref(pixbuf);
    return image;
  });
}

Status GtkShell::emit(std::string_view event, const OrderedJson& payload) {
  impl_->on_main_or_post([impl = impl_.get(), event = std::string(event), payload] {
    for (auto& [label, w] : impl->windows)
      if (!w->destroyed) (void)impl->emit_script(*w, event, payload);
  });
  listeners().notify(event, payload);
  return util::ok();
}

Status GtkShell::emit_to(std::string_view window_label, std::string_view event, const OrderedJson& payload) {
  bool exists = impl_->ask_main([&] {
    auto it = impl_->windows.find(window_label);
    return it != impl_->windows.end() && !it->second->destroyed;
  });
  if (!exists) return util::fail(fmt::format("window {} not found", window_label));
  impl_->on_main_or_post([impl = impl_.get(), label = std::string(window_label), event = std::string(event), payload] {
    auto it = impl->windows.find(label);
    if (it != impl->windows.end() && !it->second->destroyed) (void)impl->emit_script(*it->second, event, payload);
  });
  listeners().notify(event, payload);
  return util::ok();
}

StateRegistry& GtkShell::state() { return *impl_->state; }
Runtime& GtkShell::runtime() { return *impl_->runtime; }
KvStores& GtkShell::stores() { return *impl_->stores; }

Result<std::filesystem::path> GtkShell::app_data_dir() {
  if (!impl_->hooks.app_data_dir) return util::fail("failed to resolve app data dir");
  return impl_->hooks.app_data_dir();
}

Result<std::shared_ptr<Window>> GtkShell::create_window(const WindowConfig& config) {
  return impl_->ask_main([&]() -> Result<std::shared_ptr<Window>> {
    auto made = impl_->make_window(config);
    if (!made) return util::fail(made.error());
    return std::shared_ptr<Window>(std::make_shared<GtkWindowHandle>(*made));
  });
}

std::shared_ptr<Window> GtkShell::window(std::string_view label) {
  return impl_->ask_main([&]() -> std::shared_ptr<Window> {
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end() || it->second->destroyed) return nullptr;
    return std::make_shared<GtkWindowHandle>(it->second);
  });
}

std::vector<std::string> GtkShell::window_labels() {
  return impl_->ask_main([&] {
    std::vector<std::string> out;
    for (auto& [label, w] : impl_->windows)
      if (!w->destroyed) out.push_back(label);
    return out;
  });
}

// ---- The desktop ----

namespace {

constexpr std::chrono::milliseconds kDesktopAnswerLimit{1000};

Monitor monitor_of(GdkMonitor* monitor) {
  GdkRectangle frame{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &frame);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  auto rect = [](const GdkRectangle& r) {
    return LogicalRect{static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.width),
                       static_cast<double>(r.height)};
  };
  return Monitor{.name = model ? model : "",
                 .frame = rect(frame),
                 .work_area = rect(work),
                 .scale_factor = static_cast<double>(gdk_monitor_get_scale_factor(monitor))};
}

std::string no_desktop_answer() { return "the main thread did not answer within 1 s"; }

// This thread's own connection to the X display: Xlib connections must not be shared between threads without
// locking, and the pointer is read from the runtime's threads while the main thread runs GTK.
class ThreadDisplay {
 public:
  ~ThreadDisplay() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  ::Display* get(const std::string& name) {
    if (display_ == nullptr && !tried_) {
      tried_ = true;
      display_ = XOpenDisplay(name.c_str());
    }
    return display_;
  }

 private:
  ::Display* display_ = nullptr;
  bool tried_ = false;
};

}  // namespace

Result<std::vector<Monitor>> GtkShell::monitors() {
  auto answer = impl_->ask_main_within(
      [] {
        std::vector<Monitor> out;
        GdkDisplay* display = gdk_display_get_default();
        const int count = display ? gdk_display_get_n_monitors(display) : 0;
        for (int i = 0; i < count; ++i) {
          if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) out.push_back(monitor_of(monitor));
        }
        return out;
      },
      kDesktopAnswerLimit);
  if (!answer) return util::fail(no_desktop_answer());
  return std::move(*answer);
}

Result<std::optional<Monitor>> GtkShell::primary_monitor() {
  auto answer = impl_->ask_main_within(
      [] {
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
        return monitor ? std::optional<Monitor>(monitor_of(monitor)) : std::nullopt;
      },
      kDesktopAnswerLimit);
  if (!answer) return util::fail(no_desktop_answer());
  return std::move(*answer);
}

std::optional<LogicalPosition> GtkShell::cursor_position() {
  if (impl_->x11_display_name.empty()) return std::nullopt;
  thread_local ThreadDisplay own;
  ::Display* display = own.get(impl_->x11_display_name);
  if (display == nullptr) return std::nullopt;
  ::Window root = 0;
  ::Window child = 0;
  int root_x = 0, root_y = 0, window_x = 0, window_y = 0;
  unsigned int buttons = 0;
  if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &window_x, &window_y,
                     &buttons)) {
    return std::nullopt;  // the pointer is on another screen
  }
  const double scale = std::max(1, impl_->x11_scale.load());
  return LogicalPosition{root_x / scale, root_y / scale};
}

bool GtkShell::prefers_dark() { return impl_->color_scheme && impl_->color_scheme->dark(); }

std::optional<Menu> GtkShell::app_menu() const {
  return impl_->ask_main([&] { return std::optional<Menu>(impl_->app_menu); });
}

Status GtkShell::set_app_menu(const Menu& menu) {
  impl_->on_main_or_post([impl = impl_.get(), menu] {
    impl->app_menu = menu;
    for (auto& [label, w] : impl->windows)
      if (!w->destroyed && w->config.decorations) impl->rebuild_menubar(*w);
  });
  return util::ok();
}

Status GtkShell::create_tray(const TrayConfig& config) {
  return impl_->ask_main([&]() -> Status {
    Impl& s = *impl_;
    if (s.tray) return util::fail(fmt::format("a tray icon with id `{}` already exists", s.tray_id));
    std::string indicator_id = s.options.application_id + "-" + config.id;
    AppIndicator* tray = app_indicator_new(indicator_id.c_str(), s.tray_icon_name(config.icon).c_str(),
                                           APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!tray) return util::fail("the tray indicator could not be created");
    s.tray = tray;
    s.tray_id = config.id;
    s.tray_icon = config.icon;
    s.tray_middle_click_item = config.middle_click_item;
    if (!s.options.icon_file.empty() && config.icon.empty()) {
      app_indicator_set_icon_theme_path(tray, s.options.icon_file.parent_path().c_str());
    }
    if (!config.tooltip.empty()) app_indicator_set_title(tray, config.tooltip.c_str());
    s.install_tray_menu(config.menu);
    app_indicator_set_status(tray, APP_INDICATOR_STATUS_ACTIVE);
    return util::ok();
  });
}

Status GtkShell::set_tray_menu(const Menu& menu) {
  return impl_->ask_main([&]() -> Status {
    if (!impl_->tray) return util::fail("no tray icon");
    impl_->install_tray_menu(menu);
    return util::ok();
  });
}

std::optional<std::string> GtkShell::tray_middle_click_item() {
  return impl_->ask_main([&]() -> std::optional<std::string> {
    GtkWidget* target = impl_->tray ? app_indicator_get_secondary_activate_target(impl_->tray) : nullptr;
    if (target == nullptr) return std::nullopt;
    return menu_item_id(target);
  });
}

bool GtkShell::activate_tray_item(std::string_view id) {
  return impl_->ask_main([&] {
    GtkWidget* item = impl_->tray_menu ? find_menu_item(impl_->tray_menu, id) : nullptr;
    if (item == nullptr) return false;
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
    return true;
  });
}

Status GtkShell::set_tray_tooltip(std::string_view tooltip) {
  return impl_->ask_main([&]() -> Status {
    if (!impl_->tray) return util::fail("no tray icon");
    app_indicator_set_title(impl_->tray, std::string(tooltip).c_str());
    return util::ok();
  });
}

Status GtkShell::set_tray_icon(const std::filesystem::path& icon) {
  return impl_->ask_main([&]() -> Status {
    if (!impl_->tray) return util::fail("no tray icon");
    impl_->tray_icon = icon;
    app_indicator_set_icon_full(impl_->tray, impl_->tray_icon_name(icon).c_str(), "Corvane Zyle");
    return util::ok();
  });
}

// ---- Dialogs ----

namespace {

struct FileDialogRequest {
  GtkFileChooserAction action;
  bool multiple;
  std::function<void(std::vector<std::filesystem::path>)> answer;
};

// A dialog without a title of its caller's is named after what it does, so the desktop never shows a nameless
// window.
const char* file_dialog_title(const FileDialogOptions& options, GtkFileChooserAction action) {
  if (!options.title.empty()) return options.title.c_str();
  switch (action) {
    case GTK_FILE_CHOOSER_ACTION_SAVE: return "Save as";
    case GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER: return "Choose a folder";
    default: return "Choose a file";
  }
}

// At realize, once the chooser has taken its remembered size, caps it to fit its screen. The cap is a maximum-size
// hint rather than one resize: the chooser sets its own default size again whenever its contents change (at show,
// on a change of mode), and GTK keeps every later size within the hint.
void fit_chooser_to_screen(GtkWidget* widget, gpointer) {
  GtkWindow* window = GTK_WINDOW(widget);
  GdkDisplay* display = gtk_widget_get_display(widget);
  GtkWindow* parent = gtk_window_get_transient_for(window);
  GdkWindow* near = parent && gtk_widget_get_window(GTK_WIDGET(parent)) ? gtk_widget_get_window(GTK_WIDGET(parent))
                                                                          : gtk_widget_get_window(widget);
  GdkMonitor* monitor = near ? gdk_display_get_monitor_at_window(display, near) : gdk_display_get_primary_monitor(display);
  if (!monitor) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  const WindowSize most = fit_dialog({area.width, area.height}, {area.width, area.height});
  if (most.width <= 0 || most.height <= 0) return;
  GdkGeometry hints{};
  hints.max_width = most.width;
  hints.max_height = most.height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MAX_SIZE);
  int width = 0, height = 0;
  gtk_window_get_default_size(window, &width, &height);
  if (width > most.width || height > most.height) {
    gtk_window_set_default_size(window, std::min(width, most.width), std::min(height, most.height));
  }
}

// GTK's own chooser (used where no desktop portal shows one) is a toplevel the native dialog makes at once; a
// portal's dialog is the desktop's to size.
void fit_new_choosers(GList* before) {
  GList* after = gtk_window_list_toplevels();
  for (GList* l = after; l; l = l->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && !g_list_find(before, l->data)) {
      g_signal_connect_after(l->data, "realize", G_CALLBACK(fit_chooser_to_screen), nullptr);
    }
  }
  g_list_free(after);
}

void start_file_dialog(GtkShell::Impl& impl, const FileDialogOptions& options, FileDialogRequest request) {
  impl.on_main_or_post([&impl, options, request = std::move(request)]() mutable {
    const char* accept = request.action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open";
    GList* before = gtk_window_list_toplevels();
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(file_dialog_title(options, request.action),
                                                               impl.dialog_parent(), request.action, accept, "_Cancel");
    fit_new_choosers(before);
    g_list_free(before);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, request.multiple);
    if (request.action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (options.starting_folder) gtk_file_chooser_set_current_folder(chooser, options.starting_folder->c_str());
    if (!options.file_name.empty() && request.action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_current_name(chooser, options.file_name.c_str());
    }
    for (const auto& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) {
        std::string lower_ext = ext, upper_ext = ext;
        for (auto& c : lower_ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (auto& c : upper_ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        gtk_file_filter_add_pattern(filter, ("*." + lower_ext).c_str());
        gtk_file_filter_add_pattern(filter, ("*." + upper_ext).c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    auto* held = new FileDialogRequest(std::move(request));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       std::unique_ptr<FileDialogRequest> req(static_cast<FileDialogRequest*>(data));
                       std::vector<std::filesystem::path> picked;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                         for (GSList* f = files; f; f = f->next) {
                           picked.emplace_back(static_cast<char*>(f->data));
                           g_free(f->data);
                         }
                         g_slist_free(files);
                       }
                       g_object_unref(d);
                       try {
                         req->answer(std::move(picked));
                       } catch (...) {
                         detail::log_task_exception("dialog answer", std::current_exception());
                       }
                     }),
                     held);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

PathAnswer single(PathAnswer answer) { return answer; }

}  // namespace

void GtkShell::pick_file(const FileDialogOptions& options, PathAnswer answer) {
  start_file_dialog(*impl_, options,
                    {GTK_FILE_CHOOSER_ACTION_OPEN, false, [answer = single(std::move(answer))](auto paths) {
                       answer(paths.empty() ? std::nullopt : std::optional(paths.front()));
                     }});
}

void GtkShell::pick_files(const FileDialogOptions& options, PathsAnswer answer) {
  start_file_dialog(*impl_, options, {GTK_FILE_CHOOSER_ACTION_OPEN, true, std::move(answer)});
}

void GtkShell::pick_folder(const FileDialogOptions& options, PathAnswer answer) {
  start_file_dialog(*impl_, options,
                    {GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false, [answer = std::move(answer)](auto paths) {
                       answer(paths.empty() ? std::nullopt : std::optional(paths.front()));
                     }});
}

void GtkShell::save_file(const FileDialogOptions& options, PathAnswer answer) {
  start_file_dialog(*impl_, options,
                    {GTK_FILE_CHOOSER_ACTION_SAVE, false, [answer = std::move(answer)](auto paths) {
                       answer(paths.empty() ? std::nullopt : std::optional(paths.front()));
                     }});
}

namespace {

void start_message_dialog(GtkShell::Impl& impl, const MessageDialogOptions& options, bool with_cancel,
                          std::function<void(bool)> answer) {
  impl.on_main_or_post([&impl, options, with_cancel, answer = std::move(answer)]() mutable {
    GtkMessageType type = options.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                          : options.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                                 : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(impl.dialog_parent(), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                               options.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    if (with_cancel) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), options.cancel_label.empty() ? "_Cancel" : options.cancel_label.c_str(),
                            GTK_RESPONSE_CANCEL);
    }
    gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.empty() ? "_OK" : options.ok_label.c_str(),
                          GTK_RESPONSE_OK);
    auto* held = new std::function<void(bool)>(std::move(answer));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       std::unique_ptr<std::function<void(bool)>> a(static_cast<std::function<void(bool)>*>(data));
                       gtk_widget_destroy(GTK_WIDGET(d));
                       try {
                         (*a)(response == GTK_RESPONSE_OK);
                       } catch (...) {
                         detail::log_task_exception("dialog answer", std::current_exception());
                       }
                     }),
                     held);
    gtk_widget_show(dialog);
  });
}

}  // namespace

void GtkShell::message(const MessageDialogOptions& options, std::function<void()> closed) {
  start_message_dialog(*impl_, options, false, [closed = std::move(closed)](bool) {
    if (closed) closed();
  });
}

void GtkShell::ask(const MessageDialogOptions& options, BoolAnswer answer) {
  start_message_dialog(*impl_, options, true, std::move(answer));
}

// ---- Opener, deep links, lifetime ----

std::vector<std::string> GtkShell::launch_deep_links() { return deep_links_in_arguments(impl_->options.arguments); }

Status GtkShell::open_url(std::string_view url) {
  // Only well-formed absolute URLs reach the desktop's handler.
  if (url_origin(url).empty() && !is_external_link_scheme(url)) {
    return util::fail(fmt::format("refused to open {}: not an absolute URL", util::redact_url(url)));
  }
  std::string target(url);
  return impl_->options.opener ? impl_->options.opener(target) : open_with_desktop(target);
}

Status GtkShell::open_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec || path.empty()) return util::fail("refused to open an empty path");
  std::string target = absolute.string();
  return impl_->options.opener ? impl_->options.opener(target) : open_with_desktop(target);
}

void GtkShell::run_on_main_thread(std::function<void()> task) { impl_->post(std::move(task)); }

void GtkShell::request_exit(int exit_code) {
  impl_->on_main_or_post([impl = impl_.get(), exit_code] { impl->request_exit(exit_code); });
}

void GtkShell::exit(int exit_code) {
  impl_->on_main_or_post([impl = impl_.get(), exit_code] { impl->do_exit(exit_code); });
}

void GtkShell::restart() {
  impl_->on_main_or_post([impl = impl_.get()] {
    impl->restart_requested = true;
    impl->do_exit(0);
  });
}

}  // namespace corvane::shell::gtk
