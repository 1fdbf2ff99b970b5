/*
 * Offers the notification manager to the front end as shell commands and shows the notices for a
 * recording's start and stop. Both sides meet in one NotificationManagerState slot, which stays
 * empty until a manager has been created, initialised and stored. Calls through the slot run under
 * its read lock and storing takes the write lock, so a task must give up its read guard before it
 * builds a manager. An empty slot is met in different ways: many commands refuse, the start notice
 * builds a manager on the spot, and the stop notice goes to a desktop fallback that reads the
 * settings itself.
 */
#include "notifications/commands.h"

#include "notifications/desktop_notifier.h"
#include "notifications/toast_bridge.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::notifications {
namespace {

constexpr std::string_view kLogTarget = "corvane::notifications::commands";

using shell::CommandMode;
using util::OrderedJson;
using Answer = shell::Task<util::Result<OrderedJson>>;
using Slot = std::shared_ptr<NotificationManagerState>;

constexpr int AREA = 30;
const shell::StateParam<NotificationManagerState> MANAGER_STATE{"managerState"};

util::Result<OrderedJson> not_initialized() { return util::fail(std::string(NOT_INITIALIZED)); }

std::string prefixed(std::string_view prefix, const std::string& error) { return std::string(prefix) + error; }

// Which switch of the file allows a desktop notification in place of the toast.
enum class Notice { Started, Stopped };

// Stands in for the manager when there is none, so it has to consult the stored preferences
// itself. The body is taken by value because the coroutine's frame must own it across the awaits;
// the shell is a reference and has to outlive the task.
shell::Task<util::Status> show_desktop_fallback(shell::Shell& shell, Notice notice, std::string body) {
  auto store = ConsentManager::create(shell);
  if (!store) co_return util::fail(store.error());
  auto loaded = co_await store->load_settings();
  // Settings that cannot be loaded are no reason to give up: the default-built ones then decide
  // whether the notice appears.
  const NotificationSettings settings = loaded ? *loaded : NotificationSettings{};
  const auto& prefs = settings.notification_preferences;
  // A notice that is switched off counts as success, so the caller does not take the user's choice
  // for a failure.
  if (notice == Notice::Started && !prefs.show_recording_started) {
    CZ_DEBUG("Recording started notification is disabled in settings, skipping fallback");
    co_return util::ok();
  }
  if (notice == Notice::Stopped && !prefs.show_recording_stopped) {
    CZ_DEBUG("Recording stopped notification is disabled in settings, skipping fallback");
    co_return util::ok();
  }
  const std::string title(PRODUCT_TITLE);
  CZ_INFO("{}", fallback_notification_line(title, body));
  // The notifier call may block, so it runs through spawn_blocking rather than in the coroutine.
  // The closure holds its own copies of both texts, and body remains usable for the log line
  // afterwards.
  auto work = [title, body] { return desktop_notifier()->notify(title, body); };
  auto shown = co_await shell.runtime().spawn_blocking(std::move(work));
  if (!shown) {
    CZ_ERROR("Failed to show fallback notification: {}", shown.error());
    co_return util::fail(shown.error());
  }
  CZ_DEBUG("Successfully showed fallback notification: {}", util::title_token(body));
  co_return util::ok();
}

// Builds and stores a manager in the slot; the stored one, or the creation's error.
shell::Task<util::Result<std::shared_ptr<NotificationManager>>> build_and_store(shell::Shell& shell,
                                                                                NotificationManagerState& slot) {
  // Creation and initialisation run without the lock; the write lock covers just the assignment,
  // so readers of the slot are not held up while the manager starts.
  auto built = co_await initialize_notification_manager(shell);
  if (!built) co_return util::fail(built.error());
  auto guard = co_await slot.lock.write();
  slot.manager = *built;
  co_return *built;
}

// The handlers are coroutines, whose frames keep copies of the parameters but not of a lambda's
// captures. They therefore capture nothing and receive the slot as a parameter by value, which
// keeps it alive until the task ends. The argument descriptions after each handler stand in the
// order of its parameters. A command with nothing to report answers JSON null.
std::vector<shell::CommandEntry> entries() {
  std::vector<shell::CommandEntry> out;
  auto add = [&out](shell::CommandEntry entry) { out.push_back(std::move(entry)); };

  add(shell::command(
      "show_notification", CommandMode::Task, AREA,
      [](OrderedJson value, Slot slot) -> Answer {
        // Parsed before the slot is looked at, so a malformed argument is reported as such even
        // when no manager exists.
        auto notification = notification_from_json(value);
        if (!notification) {
          co_return util::fail(shell::invalid_args_message("notification", "show_notification", notification.error()));
        }
        // The guard lives until the handler returns, also across the awaits, so the manager in the
        // slot cannot be exchanged while it is in use. The other commands that work on the manager
        // follow the same pattern.
        auto guard = co_await slot->lock.read();
        if (!slot->manager) co_return not_initialized();
        CZ_INFO("Showing custom notification: {}", util::title_token(notification->title));
        // Hands the notification over for good, which is why the title is logged before this line.
        auto pending = slot->manager->show_notification(std::move(*notification));
        if (auto shown = co_await std::move(pending); !shown) {
          co_return util::fail(prefixed("Failed to show notification: ", shown.error()));
        }
        co_return OrderedJson(nullptr);
      },
      shell::Arg<OrderedJson>{"notification"}, MANAGER_STATE));

  add(shell::command(
      "request_notification_permission", CommandMode::Task, AREA,
      [](Slot slot) -> Answer {
        auto guard = co_await slot->lock.read();
        if (!slot->manager) co_return not_initialized();
        CZ_INFO("Requesting notification permission");
        auto granted = co_await slot->manager->request_permission();
        if (!granted) co_return util::fail(prefixed("Failed to request permission: ", granted.error()));
        // A refusal by the user is a valid answer, false; only a request that could not be made
        // becomes an error.
        co_return OrderedJson(*granted);
      },
      MANAGER_STATE));

  add(shell::command(
      "set_notification_settings", CommandMode::Task, AREA,
      [](OrderedJson value, Slot slot) -> Answer {
        auto settings = settings_from_json(value);
        if (!settings) {
          co_return util::fail(shell::invalid_args_message("settings", "set_notification_settings", settings.error()));
        }
        auto guard = co_await slot->lock.read();
        if (!slot->manager) co_return not_initialized();
        CZ_DEBUG("Setting notification settings");
        // Moves the parsed settings into the manager; the local value must not be read after this.
        auto pending = slot->manager->update_settings(std::move(*settings));
        if (auto updated = co_await std::move(pending); !updated) {
          co_return util::fail(prefixed("Failed to update settings: ", updated.error()));
        }
        co_return OrderedJson(nullptr);
      },
      shell::Arg<OrderedJson>{"settings"}, MANAGER_STATE));

  add(shell::command(
      "get_notification_settings", CommandMode::Task, AREA,
      [](Slot slot) -> Answer {
        auto guard = co_await slot->lock.read();
        if (!slot->manager) co_return not_initialized();
        CZ_DEBUG("Getting notification settings");
        auto settings = co_await slot->manager->get_settings();
        co_return to_json(settings);
      },
      MANAGER_STATE));

  add(shell::command(
      "get_notification_stats", CommandMode::Task, AREA,
      [](Slot slot) -> Answer {
        auto guard = co_await slot->lock.read();
        if (!slot->manager) co_return not_initialized();
        auto stats = co_await slot->manager->stats();
        co_return to_json(stats);
      },
      MANAGER_STATE));

  add(shell::command(
      "test_notification_with_auto_consent", CommandMode::Task, AREA,
      [](std::reference_wrapper<shell::Shell> shell, Slot slot) -> Answer {
        CZ_DEBUG("Testing notification with automatic consent");
        // The result is copied out so that the read guard ends with the block. The initialisation
        // below takes the write lock of the same slot, and waiting for it with the read guard
        // still held would never end.
        bool empty = false;
        {
          auto guard = co_await slot->lock.read();
          empty = !slot->manager;
        }
        if (empty) {
          if (auto made = co_await initialize_notification_manager_manual(shell.get(), *slot); !made) {
            co_return util::fail(prefixed("Failed to initialize manager: ", made.error()));
          }
        }
        // The lock was free in between, so the slot is read afresh under a new guard instead of
        // relying on the earlier look.
        auto guard = co_await slot->lock.read();
        if (!slot->manager) co_return util::fail("Manager still not initialized");
        auto& manager = *slot->manager;
        // Consent and permission are prepared first, but a failure of either is just logged. The
        // command's result depends on whether the test notification itself could be shown.
        if (auto r = co_await manager.set_consent(true); !r) CZ_ERROR("Failed to set consent: {}", r.error());
        if (auto r = co_await manager.request_permission(); !r) CZ_ERROR("Failed to request permission: {}", r.error());
        if (auto shown = co_await manager.show_test_notification(); !shown) {
          co_return util::fail(prefixed("Failed to show test notification: ", shown.error()));
        }
        co_return OrderedJson(nullptr);
      },
      shell::AppParam{}, MANAGER_STATE));

  add(shell::command(
      "initialize_notification_manager_manual", CommandMode::Task, AREA,
      [](std::reference_wrapper<shell::Shell> shell, Slot slot) -> Answer {
        // The error is passed on as it is, because the called function has already put its own
        // prefix before it. A manager that exists already counts as success.
        if (auto made = co_await initialize_notification_manager_manual(shell.get(), *slot); !made) {
          co_return util::fail(made.error());
        }
        co_return OrderedJson(nullptr);
      },
      shell::AppParam{}, MANAGER_STATE));

  add(shell::command(
      "is_notification_system_ready", CommandMode::Task, AREA,
      [](Slot slot) -> Answer {
        auto guard = co_await slot->lock.read();
        // Whether the system is ready can be answered without a manager, so an empty slot gives
        // false here and not the error that its neighbours return.
        if (!slot->manager) co_return OrderedJson(false);
        co_return OrderedJson(co_await slot->manager->is_initialized());
      },
      MANAGER_STATE));

  add(shell::command(
      "clear_notifications", CommandMode::Task, AREA,
      [](Slot slot) -> Answer {
        auto guard = co_await slot->lock.read();
        if (!slot->manager) co_return not_initialized();
        CZ_DEBUG("Clearing all notifications");
        // Clearing is a plain call without a result, so once a manager exists this command answers
        // null.
        slot->manager->system().clear_notifications();
        co_return OrderedJson(nullptr);
      },
      MANAGER_STATE));

  add(shell::command(
      "set_notification_consent", CommandMode::Task, AREA,
      [](bool consent, Slot slot) -> Answer {
        auto guard = co_await slot->lock.read();
        if (!slot->manager) co_return not_initialized();
        CZ_DEBUG("Setting notification consent: {}", consent);
        // An error from the manager reaches the front end, unlike in the test command above, where
        // it ends in the log.
        if (auto set = co_await slot->manager->set_consent(consent); !set) {
          co_return util::fail(prefixed("Failed to set consent: ", set.error()));
        }
        co_return OrderedJson(nullptr);
      },
      shell::Arg<bool>{"consent"}, MANAGER_STATE));

  add(shell::command(
      "set_manual_dnd", CommandMode::Task, AREA,
      [](bool enabled, Slot slot) -> Answer {
        auto guard = co_await slot->lock.read();
        if (!slot->manager) co_return not_initialized();
        CZ_DEBUG("Setting manual DND mode: {}", enabled);
        if (auto set = co_await slot->manager->set_manual_dnd(enabled); !set) {
          co_return util::fail(prefixed("Failed to set manual DND: ", set.error()));
        }
        co_return OrderedJson(nullptr);
      },
      shell::Arg<bool>{"enabled"}, MANAGER_STATE));

  add(shell::command(
      "get_system_dnd_status", CommandMode::Task, AREA,
      [](Slot slot) -> Answer {
        auto guard = co_await slot->lock.read();
        if (!slot->manager) co_return not_initialized();
        // Asks the manager's system part directly and without an await, whereas is_dnd_active
        // below puts its question to the manager itself.
        co_return OrderedJson(slot->manager->system().is_system_dnd_active());
      },
      MANAGER_STATE));

  add(shell::command(
      "is_dnd_active", CommandMode::Task, AREA,
      [](Slot slot) -> Answer {
        auto guard = co_await slot->lock.read();
        if (!slot->manager) co_return not_initialized();
        co_return OrderedJson(co_await slot->manager->is_dnd_active());
      },
      MANAGER_STATE));

  add(shell::command(
      "show_test_notification", CommandMode::Task, AREA,
      [](Slot slot) -> Answer {
        auto guard = co_await slot->lock.read();
        if (!slot->manager) co_return not_initialized();
        CZ_DEBUG("Showing test notification");
        if (auto shown = co_await slot->manager->show_test_notification(); !shown) {
          co_return util::fail(prefixed("Failed to show test notification: ", shown.error()));
        }
        co_return OrderedJson(nullptr);
      },
      MANAGER_STATE));
  return out;
}

}  // namespace

std::vector<shell::CommandEntry> notification_commands() { return entries(); }

// The first call puts an empty slot into the shell's state; later calls find that one. A caller
// can thus rely on a slot being there, but has to check its manager under the lock.
std::shared_ptr<NotificationManagerState> manager_slot(shell::Shell& shell) {
  if (auto slot = shell.state().try_get<NotificationManagerState>()) return slot;
  shell.state().manage_new<NotificationManagerState>();
  return shell.state().try_get<NotificationManagerState>();
}

// Leaves the slot alone: the caller decides when the manager becomes visible to the commands. A
// manager whose initialize fails is dropped and its error returned, so a success means one that is
// ready for use.
shell::Task<util::Result<std::shared_ptr<NotificationManager>>> initialize_notification_manager(shell::Shell& shell) {
  CZ_INFO("Initializing notification manager...");
  auto manager = co_await NotificationManager::create(shell);
  if (!manager) co_return util::fail(manager.error());
  if (auto ready = co_await (*manager)->initialize(); !ready) co_return util::fail(ready.error());
  CZ_INFO("Notification manager initialized successfully");
  co_return *manager;
}

shell::Task<util::Status> initialize_notification_manager_manual(shell::Shell& shell, NotificationManagerState& slot) {
  CZ_DEBUG("Manual initialization of notification manager requested");
  {
    // Makes a repeated call harmless, since a stored manager is kept and reported as success. The
    // block ends the read guard before build_and_store asks for the write lock.
    auto guard = co_await slot.lock.read();
    if (slot.manager) co_return util::ok();
  }
  auto built = co_await build_and_store(shell, slot);
  if (!built) {
    CZ_ERROR("Failed to initialize notification manager manually: {}", built.error());
    co_return util::fail(prefixed("Failed to initialize notification manager: ", built.error()));
  }
  CZ_DEBUG("Notification manager initialized successfully via manual command");
  co_return util::ok();
}

// Tries three ways in turn: the stored manager, a manager built now, and the desktop fallback if
// building fails. An error from showing the notice does not lead to the next way; it is returned
// to the caller.
shell::Task<util::Status> show_recording_started_notification(shell::Shell& shell,
                                                              std::optional<std::string> meeting_name) {
  CZ_INFO("Attempting to show recording started notification for meeting: {}", util::redact_title(meeting_name));
  auto slot = manager_slot(shell);
  {
    // When a manager is found, the guard stays held until the notice has been shown. When none is
    // found, it is released at the end of the block, before the write lock is needed.
    auto guard = co_await slot->lock.read();
    if (slot->manager) {
      CZ_DEBUG("Notification manager found, showing recording started notification");
      auto pending = slot->manager->show_recording_started(meeting_name);
      co_return co_await std::move(pending);
    }
  }
  CZ_DEBUG("Notification manager not initialized, initializing now...");
  auto built = co_await build_and_store(shell, *slot);
  if (built) {
    CZ_DEBUG("Notification manager initialized, showing notification...");
    // Uses the pointer that was returned and not the slot, so no lock is needed here; the shared
    // pointer keeps the manager alive by itself.
    auto pending = (*built)->show_recording_started(meeting_name);
    co_return co_await std::move(pending);
  }
  CZ_ERROR("Failed to initialize notification manager: {}", built.error());
  // With the name "Standup" the text is "Recording started for meeting: Standup"; without a name
  // it is the body of the ordinary notification.
  auto body = meeting_name ? "Recording started for meeting: " + *meeting_name
                           : Notification::recording_started(std::nullopt).body;
  auto pending = show_desktop_fallback(shell, Notice::Started, std::move(body));
  co_return co_await std::move(pending);
}

// Does not build a manager as the start notice does: an empty slot leads straight to the fallback,
// which still respects the switch for stop notices.
shell::Task<util::Status> show_recording_stopped_notification(shell::Shell& shell) {
  auto slot = manager_slot(shell);
  {
    auto guard = co_await slot->lock.read();
    if (slot->manager) co_return co_await slot->manager->show_recording_stopped();
  }
  CZ_DEBUG("Notification manager not initialized for stop notification, using fallback...");
  auto pending = show_desktop_fallback(shell, Notice::Stopped, "Recording has stopped");
  co_return co_await std::move(pending);
}

shell::Task<void> start_notification_system(shell::Shell& shell) {
  constexpr std::string_view kLogTarget = "corvane::app";
  auto slot = manager_slot(shell);
  // Judged before the manager exists: its creation writes the defaults, consent false among them.
  bool choice_stored = false;
  if (auto store = ConsentManager::create(shell)) {
    // A stored choice counts whatever it says, so a consent that was refused earlier is not
    // overwritten by the default below.
    auto stored = co_await store->load_stored();
    choice_stored = stored.has_value();
  }
  auto manager = co_await initialize_notification_manager(shell);
  // The slot stays empty after a failure and the program goes on. A later start notice then tries
  // to build a manager again.
  if (!manager) {
    CZ_ERROR("Failed to initialize notification manager: {}", manager.error());
    co_return;
  }
  if (!choice_stored) {
    // Consent comes before the permission request, as in the test command. Either may fail without
    // stopping the start; the failure is logged.
    if (auto r = co_await (*manager)->set_consent(true); !r) CZ_ERROR("Failed to set initial consent: {}", r.error());
  }
  if (auto r = co_await (*manager)->request_permission(); !r) {
    CZ_ERROR("Failed to request initial permission: {}", r.error());
  }
  // Stored last, so commands that arrive during the start still find the slot empty and do not
  // meet a manager whose first consent is not settled. The write lock is held just for the
  // assignment.
  auto guard = co_await slot->lock.write();
  slot->manager = std::move(*manager);
  CZ_DEBUG("Notification system initialized with default permissions");
}

}  // namespace corvane::notifications
