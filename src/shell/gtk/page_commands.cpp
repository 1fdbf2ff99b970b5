// Commands from the page: the bridge's messages, checked and handed to the command handler, and the
// answers sent back to the page.
#include "shell/gtk/gtk_shell_impl.h"

#include <string>
#include <utility>

#include "shell/dispatcher.h"
#include "shell/gtk/page_source.h"
#include "shell/page_report.h"
#include "util/log.h"

namespace corvane::shell::gtk {
namespace {
constexpr std::string_view kLogTarget = "corvane::shell::gtk";
}  // namespace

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
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "id", text(id));
  g_variant_builder_add(&builder, "{sv}", "answer", text(answer));
  // The builder's result is floating and WebKit only reads the arguments, never sinking them: without a reference
  // of our own to drop, every answer (a whole transcript, for one) would stay in memory for good.
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&builder));
  webkit_web_view_call_async_javascript_function(w.view, kAnswerFunction.data(),
                                                 static_cast<gssize>(kAnswerFunction.size()), arguments, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(arguments);
}

std::string unreadable_call_message(std::string_view why) { return fmt::format("The call could not be read: {}", why); }

void return_refusal(WebKitScriptMessageReply* reply, const std::string& text) {
  webkit_script_message_reply_return_error_message(reply, text.c_str());
}

}  // namespace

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

void GtkShell::Impl::handle_message(WindowState& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  const bool is_text = jsc_value_is_string(value);
  std::string text;
  if (is_text) {
    gchar* raw = jsc_value_to_string(value);
    text = raw ? raw : "";
    g_free(raw);
  }
  auto message = util::parse_strict(text);
  // A message that does not parse (arguments with a lone surrogate, nested past the reader's limit) has no token
  // to read, so nothing is known of where it came from: it is refused for what it is, and runs nothing.
  if (!is_text || !message || !message->is_object()) {
    const std::string why = !is_text  ? std::string("the message is not text")
                            : message ? std::string("the message is not a JSON object")
                                      : message.error();
    CZ_WARN("Refused a page call that could not be read: {}", why);
    return_refusal(reply, unreadable_call_message(why));
    return;
  }
  std::string command;
  bool own_token = false;
  std::string kind;
  if (auto it = message->find("cmd"); it != message->end() && it->is_string()) command = it->get<std::string>();
  if (auto it = message->find("kind"); it != message->end() && it->is_string()) kind = it->get<std::string>();
  if (auto it = message->find("token"); it != message->end() && it->is_string()) {
    own_token = it->get<std::string>() == token;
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
  if (kind == "report") {
    log_page_report(w.config.label, *message);
    JSCValue* done = jsc_value_new_string(jsc_value_get_context(value), R"({"ok":null})");
    webkit_script_message_reply_return_value(reply, done);
    g_object_unref(done);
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

}  // namespace corvane::shell::gtk
