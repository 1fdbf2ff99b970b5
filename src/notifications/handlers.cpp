/*
 * Routes the answers from toasts to a replaceable action object. The callbacks registered with the
 * toast bridge look that object up at the moment of each answer, so actions may be installed,
 * swapped or removed after registration.
 */
#include "notifications/handlers.h"

#include <mutex>

#include "notifications/toast_bridge.h"
#include "util/log.h"

namespace corvane::notifications {
namespace {

constexpr std::string_view kLogTarget = "corvane::notifications::handlers";

std::mutex actions_mutex;
std::shared_ptr<NotificationActions> installed_actions;

}  // namespace

void install_notification_actions(std::shared_ptr<NotificationActions> actions) {
  std::lock_guard lock(actions_mutex);
  installed_actions = std::move(actions);
}

std::shared_ptr<NotificationActions> notification_actions() {
  std::lock_guard lock(actions_mutex);
  return installed_actions;
}

void setup_notification_handlers(shell::Shell& shell) {
  // The callback keeps this bare pointer, so clear_notification_handlers must run before the shell
  // is destroyed.
  shell::Shell* app = &shell;
  setup_notification_confirm_handler([app](std::string toast_id, std::string deep_link) {
    // The local shared pointer keeps the object alive for the whole call, even if another thread
    // removes it meanwhile.
    if (auto actions = notification_actions()) {
      actions->handle_notification_action(*app, toast_id, deep_link);
      return;
    }
    CZ_INFO("No notification actions in this build; answer '{}' of {} not acted on", deep_link, toast_id);
  });
  setup_notification_dismiss_handler([](std::string) {
    CZ_INFO("continue_recording received - no state change; recording and tracking are unaffected");
  });
  CZ_INFO("Toast confirm + dismiss handlers registered");
}

void clear_notification_handlers() {
  setup_notification_confirm_handler({});
  setup_notification_dismiss_handler({});
}

}  // namespace corvane::notifications
