// The answers of the meeting toasts: the deep-link words the toast module sends when the user presses a button or
// a countdown runs out, turned into actions. Start starts a recording the tray's way (the interface is asked with
// "tray-start-recording", meeting-end tracking is armed for the offered application); Stop stops the running
// recording through the session owner (origin `Detection`); countdown answers are re-checked at fire time and
// declined when the situation the toast described no longer holds.
//
// Guards: one notification start and one notification stop at a time (a second is ignored with a warning); a
// start that produces no recording within 20 s gives up (tray refresh; a countdown start also shows the notice
// "Recording did not start"); tracking armed by a start is revoked after 150 s without a recording unless a newer
// start re-armed it; each ended toast's answer is logged once ("[ended-toast] answer=... app=...").
//
// The tray is reached through hooks the application binds: the menu refresh and the intermediate state.
//
// Concurrency: handle_notification_action runs on the main thread inside the toast module's callback and never
// waits; everything that waits runs as a task on the shell's runtime, timed through the offers' clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "detection/commands.h"
#include "detection/offers.h"
#include "notifications/handlers.h"
#include "shell/shell.h"
#include "util/result.h"

namespace corvane::detection {

inline constexpr std::chrono::seconds START_WATCHDOG_LIMIT{20};
inline constexpr std::chrono::seconds TRACKING_REVOKE_AFTER{150};
inline constexpr std::chrono::milliseconds START_POLL{250};
inline constexpr std::string_view YOUR_MEETING = "your meeting";

// The tray as the application binds it: the menu refresh, and the intermediate state shown while a start runs
// ("Starting").
struct TrayHooks {
  std::function<void(shell::Shell&)> update_menu;
  std::function<void(shell::Shell&, std::string_view state)> set_state;
};

// What the actions reach beyond detection; unset members take the production parts (the process-wide stop
// facade with origin `Detection`, the session's detection origin, the recording neighbours' usage events).
struct ActionServices {
  TrayHooks tray;
  std::function<shell::Task<util::Status>(shell::Shell&)> stop;
  std::function<std::optional<std::string>()> detection_origin;
  std::function<void(std::string_view name, const std::map<std::string, std::string>& properties)> track_event;
};

class MeetingActions final : public notifications::NotificationActions,
                             public std::enable_shared_from_this<MeetingActions> {
 public:
  MeetingActions(std::shared_ptr<DetectionControl> control, ActionServices services = {});

  void handle_notification_action(shell::Shell& shell, const std::string& toast_id,
                                  const std::string& deep_link) override;

  void handle_start_recording(shell::Shell& shell, std::optional<std::string> app_name, bool automatic);
  void handle_stop_recording(shell::Shell& shell, std::string toast_id, std::string answer);

  // The first fire-time test that fails, or none; a failure to read the settings or to probe comes back as a
  // revalidation failure.
  struct Decline {
    std::string reason;
    bool revalidation_failure = false;
  };
  shell::Task<std::optional<Decline>> auto_start_decline_reason(shell::Shell& shell,
                                                                std::optional<std::string> selected);
  shell::Task<std::optional<Decline>> auto_stop_decline_reason(shell::Shell& shell);

  shell::Task<void> log_ended_toast_answer(shell::Shell& shell, std::string toast_id, std::string answer,
                                           std::optional<std::string> reason);
  shell::Task<void> show_auto_start_failed(shell::Shell& shell, std::string app_label, std::string reason_code);
  // True exactly once per toast id.
  bool first_terminal_answer_for(const std::string& toast_id);

 private:
  shell::Task<void> start_watchdog(shell::Shell& shell, std::optional<std::string> app_name, bool automatic);
  shell::Task<void> emit_and_track(shell::Shell& shell, std::optional<std::string> app_name);
  shell::Task<void> stop_task(shell::Shell& shell, std::string toast_id, std::string answer);
  shell::Task<void> auto_start(shell::Shell& shell, std::optional<std::string> selected);
  shell::Task<void> auto_stop(shell::Shell& shell, std::string toast_id);

  std::shared_ptr<DetectionControl> control_;
  std::shared_ptr<MeetingOffers> offers_;
  ActionServices services_;
  std::atomic<bool> start_in_progress_{false};
  std::atomic<bool> stop_in_progress_{false};
  std::mutex answered_mutex_;
  std::set<std::string> answered_;
};

}  // namespace corvane::detection
