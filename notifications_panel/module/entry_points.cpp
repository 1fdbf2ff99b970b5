// The toast module's C entry points (the contract in notifications/toast_module.h) over the one shared
// ToastManager, which draws with GTK on GLib's default main context.
//
// Each entry point copies its texts, posts one block to the main context (blocks run in the order posted) and
// answers true; `show_notification` then pauses its caller for 0.1 s. The manager is made on first use, in a
// thread-safe one-time initialisation, and lives until the process ends. Without a display the posted block finds
// no work area and shows nothing. The callbacks go to the application's exported functions, synchronously, on
// the main thread.
#include <glib.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "notifications/toast_module.h"
#include "notifications_panel/gtk/glib_clock.h"
#include "notifications_panel/gtk/gtk_toast_renderer.h"
#include "notifications_panel/toast_manager.h"
#include "util/log.h"

namespace {

using namespace corvane::notifications_panel;

constexpr std::string_view kLogTarget = "corvane::notifications_panel::entry_points";

std::string text(ToastText t) { return t.data != nullptr ? std::string(t.data, t.length) : std::string(); }
std::optional<std::string> optional_text(ToastText t) {
  auto s = text(t);
  if (s.empty()) return std::nullopt;
  return s;
}

struct Module {
  GlibToastClock clock;
  GtkToastRenderer renderer;
  ToastManager manager{clock, renderer,
                       ToastCallbacks{
                           [](const std::string& id, const std::string& link) {
                             core_on_notification_confirm(id.c_str(), link.c_str());
                           },
                           [](const std::string& id) { core_on_notification_dismiss(id.c_str()); },
                       }};
};

// Never destroyed: toasts may be live until the process ends.
Module& shared_module() {
  static Module* module = new Module();
  return *module;
}

void post(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (const std::exception& e) {
          CZ_ERROR("Toast work failed: {}", e.what());
        } catch (...) {
          CZ_ERROR("Toast work failed with an unknown exception");
        }
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

extern "C" bool show_notification(ToastText title, ToastText message, ToastText deep_link, ToastText button_title,
                                  double timeout_seconds, ToastText app_name, double auto_fire_after_seconds,
                                  ToastText not_ready_reason) {
  ToastRequest request{text(title),     text(message),           optional_text(deep_link), optional_text(button_title),
                       timeout_seconds, optional_text(app_name), auto_fire_after_seconds,  text(not_ready_reason)};
  auto& module = shared_module();
  post([&module, request = std::move(request)] { module.manager.create_and_show_notification(request); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return true;
}

extern "C" bool set_notification_ready(ToastText deep_link) {
  auto& module = shared_module();
  post([&module, link = text(deep_link)] { module.manager.mark_ready(link); });
  return true;
}

extern "C" bool dismiss_notifications_with_deep_link(ToastText deep_link) {
  auto& module = shared_module();
  post([&module, link = text(deep_link)] { module.manager.dismiss_all(link); });
  return true;
}
