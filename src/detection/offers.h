// The meeting offers: the detection callback that keeps `current_app` / `current_apps` in step with the
// microphone users, tells the interface with the event "mic-detection", and raises the native toasts: "meeting
// detected" (Start, with an optional start countdown carried by the toast) when an application takes the
// microphone, "meeting ended" (Stop, with an optional end countdown) when the application whose meeting is being
// recorded lets go. Offers whose situation went away are withdrawn: the detected offer when nothing uses the
// microphone any more and automatic start is on, the ended offer when the tracked application comes back and
// automatic stop is on.
//
// A countdown is never a timer here: the toast answers by itself when it runs out, and the action handlers
// (actions.h) re-check the situation. While a recording is live or starting no detected offer is raised; for 10 s
// after a start from an offer neither (`suppress_detected_offers`). When a recording cannot begin yet (the last
// one still settling) the detected offer shows "Finishing the last recording" with Start disabled and no
// countdown, and a readiness watch enables Start once a recording can begin, or withdraws the offer after 300 s.
//
// Failures (emit, empty notification-manager slot, a toast that cannot be shown or dismissed) are logged; none
// reaches the detector loop.
//
// Concurrency: the callback runs on the detector loop's task, never blocks and takes no lock: every step that
// waits runs in a task spawned on the shell's runtime, with no ordering between them. The flags are sequentially
// consistent atomics shared with the action handlers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/detector.h"
#include "detection/state.h"
#include "shell/runtime.h"
#include "shell/shell.h"

namespace corvane::detection {

inline constexpr std::string_view START_RECORDING_LINK = "start_recording";
inline constexpr std::string_view STOP_RECORDING_LINK = "stop_recording";
inline constexpr std::chrono::seconds SUPPRESS_AFTER_START{10};
inline constexpr std::chrono::seconds READINESS_WATCH_LIMIT{300};
inline constexpr std::chrono::seconds READINESS_POLL{1};

// What the offers read of recording session control and of time; every unset member takes the production part
// (the process-wide session owner, the steady clock, the runtime's timers).
struct OfferServices {
  std::function<std::uint64_t()> phase_word;
  std::function<bool()> ready_for_new_recording;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<shell::Task<void>(std::chrono::steady_clock::duration)> sleep;
};

class MeetingOffers : public std::enable_shared_from_this<MeetingOffers> {
 public:
  // Held as a shared object: its tasks keep it alive.
  explicit MeetingOffers(OfferServices services = {});

  // The callback installed on a detector: handle_detection_event bound to `shell` and its DetectionState.
  DetectionCallback callback(shell::Shell& shell);
  void handle_detection_event(shell::Shell& shell, const std::shared_ptr<DetectionState>& state,
                              const DetectionEvent& event);

  // Detected offers stay away for 10 s from now (a start was asked for from an offer).
  void suppress_detected_offers();
  bool is_detection_notification_suppressed() const;

  // True while a "meeting ended" offer is believed to be on screen; the action handlers clear it on an answer.
  std::atomic<bool>& ended_toast_outstanding() { return ended_outstanding_; }

  const OfferServices& services() const { return services_; }

  // The offers' tasks, each awaited by the spawned task of the callback.
  shell::Task<void> show_meeting_detected_offer(shell::Shell& shell, std::string app_text,
                                                std::optional<std::string> icon, std::optional<std::uint64_t> delay);
  shell::Task<void> show_meeting_ended_offer(shell::Shell& shell, std::shared_ptr<DetectionState> state,
                                             std::string stopped_bundle_id, std::optional<std::uint64_t> delay);
  shell::Task<void> cancel_end_countdown(std::shared_ptr<DetectionState> state, std::vector<DetectedApp> all_apps);
  // Enables Start on the live detected offer once a recording can begin; withdraws it after 300 s.
  void spawn_start_toast_readiness_watch(shell::Shell& shell);

 private:
  OfferServices services_;
  std::atomic<std::int64_t> suppress_until_{std::numeric_limits<std::int64_t>::min()};  // steady ticks
  std::atomic<bool> ended_outstanding_{false};
  // Counts the ended offers begun and the withdrawals (the tracked app back on the microphone), so that a show
  // that answers late knows whether its offer still stands; `ended_withdrawn_at_` is the count at the last
  // withdrawal.
  std::atomic<std::uint64_t> ended_changes_{0};
  std::atomic<std::uint64_t> ended_withdrawn_at_{0};
};

// The offer's application text: the first new app's name, then the name of every other app of `all_apps` whose
// bundle id differs from it, joined with "|".
std::string offer_app_text(const DetectedApp& first, const std::vector<DetectedApp>& all_apps);

// Dismisses every live toast with `deep_link`; a failure is logged as a warning ("Failed to dismiss {} panel: {}").
void dismiss_detection_panel(std::string_view deep_link);

}  // namespace corvane::detection
