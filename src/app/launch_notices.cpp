/*
 * Runs one task that waits for the notification manager and then shows the interrupted-import
 * notices in list order. The wait happens once for the whole list, so a missing manager turns each
 * notice into a log line.
 */
#include "app/launch_notices.h"

#include <memory>
#include <utility>

#include "import/unfinished_imports.h"
#include "notifications/manager.h"
#include "notifications/types.h"
#include "shell/runtime.h"
#include "util/log.h"

namespace corvane::app {
namespace {

constexpr std::string_view kLogTarget = "corvane::app::launch_notices";
constexpr auto kPoll = std::chrono::milliseconds(200);

// Looks before it checks the deadline, so at least one look happens. Nullptr means that time ran
// out.
shell::Task<std::shared_ptr<notifications::NotificationManager>> wait_for_manager(shell::Shell& shell) {
  const auto deadline = std::chrono::steady_clock::now() + NOTICE_MANAGER_WAIT;
  for (;;) {
    if (auto slot = shell.state().try_get<notifications::NotificationManagerState>()) {
      std::shared_ptr<notifications::NotificationManager> manager;
      {
        // The read lock is held only while the shared pointer is copied, not across the sleep or
        // the later toasts.
        auto guard = co_await slot->lock.read();
        manager = slot->manager;
      }
      // The slot can exist while its manager is still null; polling then goes on.
      if (manager) co_return manager;
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return nullptr;
    co_await shell::sleep_for(kPoll);
  }
}

}  // namespace

void tell_interrupted_imports(shell::Shell& shell, std::vector<std::string> source_files) {
  if (source_files.empty()) return;
  // The task keeps this plain pointer, so the shell must outlive it.
  shell::Shell* target = &shell;
  shell.runtime().spawn_task([target, files = std::move(source_files)]() -> shell::Task<void> {
    auto manager = co_await wait_for_manager(*target);
    for (const auto& file : files) {
      const std::string text = import::interrupted_import_notice(file);
      if (!manager) {
        CZ_WARN("no notification manager within {} s; an interrupted import notice was not shown",
                NOTICE_MANAGER_WAIT.count());
        continue;
      }
      auto notice = notifications::Notification::make(
          std::string(INTERRUPTED_IMPORT_TITLE), text,
          notifications::NotificationType::with_text(notifications::NotificationKind::SystemError, text));
      notice.priority = notifications::NotificationPriority::High;
      notice.timeout = notifications::NotificationTimeout::never();
      // A failed toast is logged and the loop goes on to the next file.
      if (auto shown = co_await manager->show_notification(std::move(notice)); !shown) {
        CZ_WARN("could not show the interrupted import notice: {}", shown.error());
      }
    }
  });
}

}  // namespace corvane::app
