/*
 * Sends one desktop notification through the session bus and keeps the replaceable notifier that
 * callers get. The default notifier opens its own bus connection for each notify call, builds the
 * Notify message piece by piece, waits for the reply and closes the connection again. One mutex
 * guards the installed pointer, and no notify call runs under it.
 */
#include "notifications/desktop_notifier.h"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "config/app_paths.h"
#include "util/durable_write.h"

namespace corvane::notifications {
namespace {

constexpr std::uint64_t CALL_TIMEOUT_US = 5'000'000;

// The service's own message wins when the reply carried one; a local failure leaves error unset,
// so the negative errno in r is turned into text instead.
std::string bus_error_text(const sd_bus_error& error, int r) {
  if (sd_bus_error_is_set(&error) && error.message != nullptr) return error.message;
  return util::os_error_text(-r);
}

class SessionBusNotifier final : public DesktopNotifier {
 public:
  util::Status notify(std::string_view title, std::string_view body) override {
    sd_bus* bus = nullptr;
    int r = sd_bus_open_user(&bus);
    if (r < 0) return util::fail(util::os_error_text(-r));
    sd_bus_set_method_call_timeout(bus, CALL_TIMEOUT_US);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    // The views need not end in a null byte, so owned strings supply the C pointers used below.
    const std::string app_name(DESKTOP_APP_NAME), summary(title), text(body), icon(config::APP_IDENTIFIER);
    r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                       "org.freedesktop.Notifications", "Notify");
    // From here a negative r skips every later step and reaches the shared cleanup, so the first
    // failure is the one reported. The 0 replaces no earlier notification.
    if (r >= 0) r = sd_bus_message_append(call, "susss", app_name.c_str(), 0u, icon.c_str(), summary.c_str(), text.c_str());
    // Notify's signature still requires the actions array and the hints dictionary, so both are
    // sent empty.
    if (r >= 0) r = sd_bus_message_append_strv(call, nullptr);
    if (r >= 0) r = sd_bus_message_open_container(call, 'a', "{sv}");
    if (r >= 0) r = sd_bus_message_close_container(call);
    // An expiry of -1 leaves the display time to the notification service.
    if (r >= 0) r = sd_bus_message_append(call, "i", -1);
    // A timeout of 0 here means the connection's default, the 5 s set above.
    if (r >= 0) r = sd_bus_call(bus, call, 0, &error, &reply);
    // The text is copied out of error before the next line frees it.
    util::Status result = r >= 0 ? util::ok() : util::Status(util::fail(bus_error_text(error, r)));
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_flush_close_unref(bus);
    return result;
  }
};

std::mutex notifier_mutex;
std::shared_ptr<DesktopNotifier> installed;

}  // namespace

std::shared_ptr<DesktopNotifier> session_bus_notifier() { return std::make_shared<SessionBusNotifier>(); }

void install_desktop_notifier(std::shared_ptr<DesktopNotifier> notifier) {
  std::lock_guard lock(notifier_mutex);
  installed = std::move(notifier);
}

std::shared_ptr<DesktopNotifier> desktop_notifier() {
  std::lock_guard lock(notifier_mutex);
  // The caller gets a shared pointer of its own, so a later install cannot destroy a notifier in
  // use.
  return installed ? installed : session_bus_notifier();
}

}  // namespace corvane::notifications
