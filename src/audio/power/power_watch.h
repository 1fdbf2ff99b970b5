// The power watch: system sleep and wake, applied to the running recording. Before the computer sleeps the
// recording is paused (when its `sleep_pause` switch is on) and marked asleep; after the wake its stall
// detectors and restart budgets are reset, track errors that came while it slept are replayed, and when the
// sleep left it paused the user hears "Your computer slept for ... Nothing was recorded." The watch never
// resumes a recording.
//
// On Linux the events come from logind on the system bus: PrepareForSleep(true) is `WillSleep` and
// PrepareForSleep(false) is `FullWake` (there is no dark wake, so `Wake` never arrives from logind). The watch
// holds a delay inhibitor so that the pause is applied before the system goes down; it lets go of it as soon as
// `WillSleep` has been applied and takes a new one at the wake. The bus address is DBUS_SYSTEM_BUS_ADDRESS when
// set, else the system bus.
//
// Errors: a watch that cannot reach the bus or start its thread logs "[POWER] power watch not started: {error}"
// and recordings then run through sleep without a pause; a refused inhibitor is logged and the watch goes on
// without it.
//
// Concurrency: every decision runs on the one `corvane-power` thread, one event at a time, in arrival order; it
// calls only the recording state's own locked operations, the event emitter and the tray refresh (which must not
// block: it starts its own task).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "audio/session/recording_state.h"
#include "audio/session/session_state.h"
#include "shell/shell.h"
#include "util/result.h"

namespace corvane::audio::power {

enum class PowerEvent : std::uint8_t { Wake = 0, FullWake = 1, WillSleep = 2 };
std::string_view debug_name(PowerEvent event);  // "Wake", "FullWake", "WillSleep"
std::string_view debug_name(session::SleepEntry entry);

inline constexpr std::string_view RECORDING_PAUSED_EVENT = "recording-paused";

// The human form of a sleep's length: "less than a minute", "about 5 min", "about 1 h 30 min", "about 2 h".
std::string asleep_text(std::uint64_t seconds);

// What the power watch reaches of the application. Unset readers use the process-wide session owner and its
// recording; an unset tray refresh does nothing.
struct AppControl {
  shell::EventEmitter* emitter = nullptr;  // events and notices; none: nothing is emitted
  std::function<session::PhaseCode()> phase;
  std::function<std::shared_ptr<session::RecordingState>()> recording_state;
  std::function<void()> refresh_tray;
};

// Applies one event received at wall-clock time `at`.
void on_power_event(const AppControl& app, PowerEvent event, std::chrono::system_clock::time_point at);

// The logind watch. Destroying it ends its thread and lets go of its inhibitor (the process-wide watch is never
// destroyed; tests end theirs).
class PowerWatch {
 public:
  // Connects, subscribes, takes the inhibitor and starts `corvane-power`. Errors: the bus's or the thread's.
  static util::Result<std::unique_ptr<PowerWatch>> start(AppControl app);
  ~PowerWatch();
  PowerWatch(const PowerWatch&) = delete;
  PowerWatch& operator=(const PowerWatch&) = delete;

  // Whether a delay inhibitor is held now.
  bool holds_inhibitor() const;

  struct Impl;

 private:
  explicit PowerWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts the process's watch once (later calls do nothing), with the shell as emitter and the shell's tray
// refresh. Never fails its caller: failures are the Warn line above.
void start_power_watch(shell::Shell& shell, std::function<void()> refresh_tray = {});

}  // namespace corvane::audio::power
