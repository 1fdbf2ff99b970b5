// The app:// scheme, which serves the application's pages out of the page folder, and the navigation signals of
// a window's view: which documents a frame may load, the first load's waiting events, a web process that ended.
#include "shell/gtk/gtk_shell_impl.h"

#include <string>
#include <utility>

#include "shell/gtk/page_source.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::shell::gtk {
namespace {

constexpr std::string_view kLogTarget = "corvane::shell::gtk";

// Ends the request as a failed load with `why` as its message. WebKit does not take the GError
// over, so it is freed here once the request is finished.
void finish_not_found(WebKitURISchemeRequest* request, const std::string& why) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

}  // namespace

// Checks run from cheapest to dearest: the origin, then the path within the page folder, then the
// read. Each branch finishes the request exactly once and returns, so a new early exit must finish
// it too, or the page waits for an answer that does not come.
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
  // On failure GLib allocates nothing, so there is no buffer to free on this branch.
  if (!g_file_get_contents(file->path.c_str(), &contents, &length, nullptr)) {
    finish_not_found(request, "page not readable");
    return;
  }
  // The stream now owns `contents` and releases it with g_free, so the buffer must not be freed
  // here. An empty file works the same way, with length 0.
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, static_cast<gssize>(length), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The response holds its own reference to the stream, and the request to the response; these two
  // calls drop only the local references.
  g_object_unref(response);
  g_object_unref(stream);
}

// Returning FALSE leaves the decision to WebKit's default, which goes ahead; TRUE says it was
// settled here, so every TRUE branch first calls ignore. A document is checked twice, when the
// navigation starts and when its response arrives, which also covers an address reached through
// redirects.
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
  // The two types left, navigation and new-window actions, both carry a navigation decision, so
  // one cast serves them.
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* raw_uri = webkit_uri_request_get_uri(request);
  std::string uri = raw_uri ? raw_uri : "";
  bool link_click = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  NavigationVerdict verdict = navigation_verdict(uri, link_click);
  // Only Allow is turned into Refuse. A link that asks for a new window but has the verdict
  // OpenExternally keeps it and still goes to the desktop.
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

// Null tells WebKit that no view was made, so a script's request for a new window gets none.
GtkWidget* on_create_web_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The first page's load finished: the events that waited for it are evaluated there, in the order sent.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  // The signal also fires when a load starts and commits, and again for later loads; the flag lets
  // only the first finished one through.
  if (event != WEBKIT_LOAD_FINISHED || w->page_loaded) return;
  w->page_loaded = true;
  // The exchange empties the member before the first script is evaluated, and the loop walks the
  // list that was taken out, so nothing is evaluated twice.
  for (const auto& script : std::exchange(w->early_scripts, {})) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

// `page_loaded` is not reset here, so once the first load has finished, a reload does not replay
// the early scripts.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  CZ_ERROR("The web process of window {} ended (reason {}); reloading", w->config.label, static_cast<int>(reason));
  webkit_web_view_reload(view);
}

}  // namespace corvane::shell::gtk
