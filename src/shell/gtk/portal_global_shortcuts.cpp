/*
 * Binds and releases global shortcuts over D-Bus and turns the portal's signals into handler
 * calls. The factory opens a bus, probes the interface and hands its connection reference to the
 * object, which listens for both key signals from construction to destruction. Registering makes a
 * session, binds one shortcut in it and then records it in the map; a signal finds its handler
 * there by accelerator and session path. The mutex covers the map alone and is not held during a
 * portal call or a handler.
 */
#include "shell/gtk/portal_global_shortcuts.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <atomic>
#include <map>
#include <mutex>

#include "shell/gtk/desktop_portal.h"

namespace corvane::shell::gtk {
namespace {

constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";
// Each portal call blocks its caller for at most this long, so a registration that makes a
// session, fails to bind and closes it again can take about three seconds.
constexpr int kCallTimeoutMs = 1000;

// Frees the error as well as reading it, so a caller must not touch its pointer afterwards. A null
// error gives "unknown error".
std::string error_text(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// Calls a portal method and drops its answer; the error's text on failure.
util::Status call(GDBusConnection* bus, const std::string& path, const char* interface, const char* method,
                  GVariant* parameters) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kDesktopPortalName, path.c_str(), interface, method, parameters,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) return util::fail(error_text(error));
  g_variant_unref(reply);
  return util::ok();
}

// The portal names a session after the caller's unique bus name (":1.42" becomes "1_42") and the token asked for.
std::string session_path(GDBusConnection* bus, const std::string& token) {
  // A unique name exists only on a message bus connection, which both ways of open_bus ask for.
  std::string sender = g_dbus_connection_get_unique_name(bus);
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return fmt::format("{}/session/{}/{}", kDesktopPortalPath, sender, token);
}

class PortalGlobalShortcuts final : public GlobalShortcuts {
 public:
  explicit PortalGlobalShortcuts(GDBusConnection* bus) : bus_(bus) {
    for (const char* signal : {"Activated", "Deactivated"}) {
      // The raw `this` goes along as user data, so the destructor has to end these subscriptions.
      subscriptions_.push_back(g_dbus_connection_signal_subscribe(bus_, nullptr, kInterface, signal,
                                                                  kDesktopPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                  on_signal, this, nullptr));
    }
  }
  ~PortalGlobalShortcuts() override {
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
    std::map<std::string, Entry, std::less<>> bound;
    {
      // The map is emptied under the lock and the sessions are closed after it, as each close can
      // wait on the bus.
      std::lock_guard lock(mutex_);
      bound.swap(bound_);
    }
    for (const auto& [accelerator, entry] : bound) close_session(entry.session);
    g_object_unref(bus_);
  }

  bool is_registered(std::string_view accelerator) override {
    std::lock_guard lock(mutex_);
    return bound_.contains(accelerator);
  }

  util::Status register_shortcut(std::string_view accelerator, Handler handler) override {
    // is_registered takes the mutex itself, and the mutex is not recursive, so this check must
    // stay outside the lock below.
    if (is_registered(accelerator)) return util::fail(fmt::format("{} is already bound", accelerator));
    const std::string token = fmt::format("corvane_{}", next_token_.fetch_add(1));
    const std::string session = session_path(bus_, token);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(token.c_str()));
    if (auto made = call(bus_, kDesktopPortalPath, kInterface, "CreateSession", g_variant_new("(a{sv})", &options));
        !made) {
      return util::fail(fmt::format("the desktop portal refused a shortcut session: {}", made.error()));
    }
    const std::string id(accelerator);
    const std::string trigger = portal_trigger(accelerator);
    GVariantBuilder shortcut;
    g_variant_builder_init(&shortcut, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&shortcut, "{sv}", "description", g_variant_new_string("Start or stop a recording"));
    g_variant_builder_add(&shortcut, "{sv}", "preferred_trigger", g_variant_new_string(trigger.c_str()));
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    g_variant_builder_add(&shortcuts, "(sa{sv})", id.c_str(), &shortcut);
    GVariantBuilder bind_options;
    g_variant_builder_init(&bind_options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&bind_options, "{sv}", "handle_token", g_variant_new_string((token + "_bind").c_str()));
    auto bound = call(bus_, kDesktopPortalPath, kInterface, "BindShortcuts",
                      g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &shortcuts, "", &bind_options));
    if (!bound) {
      // The session was asked for already, so a failed binding closes it before the error is
      // reported.
      close_session(session);
      return util::fail(fmt::format("the desktop portal refused {}: {}", trigger, bound.error()));
    }
    std::lock_guard lock(mutex_);
    bound_.emplace(id, Entry{session, std::make_shared<Handler>(std::move(handler))});
    return util::ok();
  }

  util::Status unregister_shortcut(std::string_view accelerator) override {
    std::string session;
    {
      std::lock_guard lock(mutex_);
      auto it = bound_.find(accelerator);
      if (it == bound_.end()) return util::fail(fmt::format("{} is not registered", accelerator));
      session = it->second.session;
      bound_.erase(it);
    }
    close_session(session);
    return util::ok();
  }

 private:
  struct Entry {
    std::string session;
    // Shared so that a signal can keep the handler alive while another thread unregisters the
    // shortcut.
    std::shared_ptr<Handler> handler;
  };

  void close_session(const std::string& session) {
    (void)call(bus_, session, kSessionInterface, "Close", nullptr);
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                        GVariant* parameters, gpointer data) {
    // The getters below need this exact shape: session path, shortcut id, timestamp, options.
    // Their "&" forms borrow from `parameters`, so the two strings hold only during this call.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    g_variant_get_child(parameters, 0, "&o", &session);
    g_variant_get_child(parameters, 1, "&s", &id);
    auto* self = static_cast<PortalGlobalShortcuts*>(data);
    std::shared_ptr<Handler> handler;
    {
      std::lock_guard lock(self->mutex_);
      auto it = self->bound_.find(std::string_view(id));
      // The id alone is not enough: the same accelerator can be bound again in a new session, and
      // a late signal of the old one must not reach the new handler.
      if (it == self->bound_.end() || it->second.session != session) return;
      // Copied out so that the handler is called without the mutex; it may then register or
      // unregister without a deadlock.
      handler = it->second.handler;
    }
    (*handler)(std::string_view(signal) == "Activated");
  }

  GDBusConnection* bus_;
  std::vector<guint> subscriptions_;
  std::atomic<unsigned> next_token_{1};
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> bound_;
};

GDBusConnection* open_bus(std::string_view address) {
  GError* error = nullptr;
  GDBusConnection* bus = nullptr;
  if (address.empty()) {
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  } else {
    const std::string text(address);
    // The message bus flag makes GIO greet the bus and so obtain the unique name that session_path
    // reads.
    bus = g_dbus_connection_new_for_address_sync(
        text.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  }
  g_clear_error(&error);
  return bus;
}

}  // namespace

std::string portal_trigger(std::string_view accelerator) {
  std::string out;
  // Takes one "<Name>" off the front per turn. For "<Control><Shift>F5" the first ">" is at 8,
  // "Control" adds "CTRL+" and nine characters go; "<Shift>" adds "SHIFT+" and "F5" remains.
  // Another name adds nothing; an unclosed "<" ends the loop and is kept as text.
  while (accelerator.starts_with('<')) {
    const auto close = accelerator.find('>');
    if (close == std::string_view::npos) break;
    const std::string_view name = accelerator.substr(1, close - 1);
    if (name == "Control") {
      out += "CTRL+";
    } else if (name == "Alt") {
      out += "ALT+";
    } else if (name == "Shift") {
      out += "SHIFT+";
    } else if (name == "Super") {
      out += "LOGO+";
    }
    accelerator.remove_prefix(close + 1);
  }
  return out + std::string(accelerator);
}

util::Result<std::shared_ptr<GlobalShortcuts>> create_portal_global_shortcuts(std::string_view bus_address) {
  GDBusConnection* bus = open_bus(bus_address);
  if (bus == nullptr) return util::fail(std::string(NO_SHORTCUT_SERVICE));
  GError* error = nullptr;
  // A readable property shows that the interface is there; its value is not used.
  GVariant* version = g_dbus_connection_call_sync(
      bus, kDesktopPortalName, kDesktopPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kInterface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
      nullptr, &error);
  if (version == nullptr) {
    g_clear_error(&error);
    g_object_unref(bus);
    return util::fail(std::string(NO_SHORTCUT_SERVICE));
  }
  g_variant_unref(version);
  // The object takes over the reference on `bus`, so it is not released here.
  return std::shared_ptr<GlobalShortcuts>(std::make_shared<PortalGlobalShortcuts>(bus));
}

}  // namespace corvane::shell::gtk
