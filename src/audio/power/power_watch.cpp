/*
 * Pauses a recording before the computer sleeps and reports on the sleep after the wake. A
 * dedicated thread waits on the system bus for logind's PrepareForSleep signal and passes each one
 * to `on_power_event`, which drives the current recording state, the app's events and the tray. A
 * delay inhibitor holds the sleep back until the pause is in place; it is given up for each sleep
 * and taken again at the wake. Event handling, tray refresh and notices therefore run on the watch
 * thread.
 */
#include "audio/power/power_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "audio/session/facade.h"
#include "audio/session/notices.h"
#include "util/log.h"
#include "util/thread_name.h"

namespace corvane::audio::power {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::power";

constexpr const char* LOGIND = "org.freedesktop.login1";
constexpr const char* LOGIND_PATH = "/org/freedesktop/login1";
constexpr const char* LOGIND_MANAGER = "org.freedesktop.login1.Manager";

// sd-bus calls return failures as negative errno values, so -13 is looked up as 13.
std::string bus_error(int r) { return std::strerror(r < 0 ? -r : r); }

// An injected phase source wins; otherwise the process-wide session owner is asked for the phase
// as of now.
session::PhaseCode current_phase(const AppControl& app) {
  if (app.phase) return app.phase();
  auto& owner = session::owner();
  return owner.phase_at(std::chrono::steady_clock::now());
}

std::shared_ptr<session::RecordingState> current_state(const AppControl& app) {
  return app.recording_state ? app.recording_state() : session::recording_state_arc();
}

// Runs while the inhibitor is still held, so the time spent here delays the sleep. logind waits
// only for a limited time, so this must not block for long.
void on_will_sleep(const AppControl& app, std::chrono::system_clock::time_point at) {
  CZ_INFO("[POWER] will-sleep");
  // Checked before the state is touched, so a recording that is being stopped never enters the
  // sleep pause.
  if (current_phase(app) == session::PhaseCode::Stopping) {
    CZ_INFO("[POWER] will-sleep during Stop: nothing to pause (Stop continues at the wake)");
    return;
  }
  auto state = current_state(app);
  if (!state) {
    CZ_DEBUG("[POWER] will-sleep: no recording");
    return;
  }
  // The state decides and applies the pause itself; the cases below only tell the app and the log
  // what happened.
  auto entry = state->enter_sleep(at);
  switch (entry) {
    case session::SleepEntry::Off:
      CZ_INFO("[POWER] will-sleep: sleep_pause off, recording continues as before");
      break;
    case session::SleepEntry::Paused: {
      if (app.emitter) {
        util::OrderedJson payload = util::OrderedJson::object();
        payload["message"] = "Recording paused";
        // The recording is already paused here, so a failed emit costs the interface an update but
        // not the pause.
        auto emitted = app.emitter->emit(RECORDING_PAUSED_EVENT, payload);
        if (!emitted) CZ_WARN("[POWER] {} not emitted: {}", RECORDING_PAUSED_EVENT, emitted.error());
      }
      if (app.refresh_tray) app.refresh_tray();
      CZ_INFO("[POWER] will-sleep: recording paused");
      break;
    }
    // The user's own pause stands, so no second paused event goes out and the tray is left as it
    // is.
    case session::SleepEntry::KeptUserPause:
      CZ_INFO("[POWER] will-sleep: already paused by the user");
      break;
    case session::SleepEntry::NotRecording:
    case session::SleepEntry::AlreadyAsleep:
      CZ_DEBUG("[POWER] will-sleep: {}", debug_name(entry));
      break;
  }
}

void on_full_wake(const AppControl& app, std::chrono::system_clock::time_point at) {
  CZ_INFO("[POWER] wake full=true");
  auto state = current_state(app);
  if (!state) return;
  // Without a report there was no sleep to leave, and neither the summary nor the notice follows.
  auto report = state->leave_sleep(at);
  if (!report) return;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(report->slept).count();
  CZ_INFO("[POWER] full wake after {}s: restart budgets reset, detectors re-armed, {} deferred error(s) replayed, "
          "kept_paused={}",
          std::chrono::duration<double>(report->slept).count(), report->failed_tracks.size(), report->still_paused);
  // The notice is for a recording that is still paused after the wake; in other cases the log line
  // is enough.
  if (!report->still_paused || !app.emitter) return;
  session::RecordingNotice notice;
  notice.code = session::NOTICE_PAUSED_AFTER_SLEEP;
  notice.severity = session::NoticeSeverity::Warn;
  // The wall clock can be set back during the sleep; a negative span becomes 0, as the unsigned
  // cast would otherwise turn it into a huge duration.
  notice.reason = "Your computer slept for " + asleep_text(seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0) +
                  ". Nothing was recorded.";
  session::emit_recording_notice(*app.emitter, notice);
}

}  // namespace

std::string_view debug_name(PowerEvent event) {
  switch (event) {
    case PowerEvent::Wake: return "Wake";
    case PowerEvent::FullWake: return "FullWake";
    case PowerEvent::WillSleep: return "WillSleep";
  }
  return "Unknown";
}

std::string_view debug_name(session::SleepEntry entry) {
  switch (entry) {
    case session::SleepEntry::NotRecording: return "NotRecording";
    case session::SleepEntry::Off: return "Off";
    case session::SleepEntry::AlreadyAsleep: return "AlreadyAsleep";
    case session::SleepEntry::Paused: return "Paused";
    case session::SleepEntry::KeptUserPause: return "KeptUserPause";
  }
  return "Unknown";
}

// Rounds to the nearest minute: 90 s gives (90 + 30) / 60 = 2, "about 2 min". The hour form starts
// at 3570 s, where the rounded value reaches 60, so the text reads "about 1 h" and not "about 60
// min"; 5400 s gives "about 1 h 30 min".
std::string asleep_text(std::uint64_t s) {
  if (s < 60) return "less than a minute";
  std::uint64_t m = (s + 30) / 60;
  if (m < 1) m = 1;
  if (s + 30 < 3600) return "about " + std::to_string(m) + " min";
  if (m % 60 != 0) return "about " + std::to_string(m / 60) + " h " + std::to_string(m % 60) + " min";
  return "about " + std::to_string(m / 60) + " h";
}

void on_power_event(const AppControl& app, PowerEvent event, std::chrono::system_clock::time_point at) {
  switch (event) {
    case PowerEvent::WillSleep:
      on_will_sleep(app, at);
      break;
    // Only looks at the state and logs: `leave_sleep` is left to FullWake, so a partial wake does
    // not end the sleep pause.
    case PowerEvent::Wake: {
      CZ_INFO("[POWER] wake full=false");
      auto state = current_state(app);
      if (state && state->is_asleep()) CZ_INFO("[POWER] dark wake: recording stays paused");
      break;
    }
    case PowerEvent::FullWake:
      on_full_wake(app, at);
      break;
  }
}

// ---- The logind watch ---------------------------------------------------------------------------------------

struct PowerWatch::Impl {
  AppControl app;
  sd_bus* bus = nullptr;
  sd_bus_slot* match = nullptr;
  int wake_fd = -1;  // written to end the thread
  // The descriptor of the held inhibitor, or -1 for none. Atomic because `holds_inhibitor` may be
  // called from another thread while the watch thread swaps it.
  std::atomic<int> inhibitor{-1};
  std::thread thread;

  ~Impl() {
    // The thread uses the bus, the match and `wake_fd`, so it has to end before they are released.
    // It is not joinable when `start` failed part-way, and then only what was opened is cleaned
    // up.
    if (thread.joinable()) {
      std::uint64_t one = 1;
      (void)!::write(wake_fd, &one, sizeof one);
      thread.join();
    }
    release_inhibitor();
    if (match) sd_bus_slot_unref(match);
    if (bus) sd_bus_flush_close_unref(bus);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Asks logind for a delay inhibitor; the watch goes on without one when it is refused.
  void take_inhibitor() {
    // Overwriting a held descriptor would leak it and keep its inhibitor in force.
    if (inhibitor.load() >= 0) return;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, LOGIND, LOGIND_PATH, LOGIND_MANAGER, "Inhibit", &error, &reply, "ssss", "sleep",
                               "Corvane Zyle", "Pause the recording before the computer sleeps", "delay");
    if (r < 0) {
      CZ_WARN("[POWER] sleep inhibitor refused: {}", error.message ? error.message : bus_error(r));
    } else {
      int fd = -1;
      // The descriptor read from the reply belongs to the message and is closed with it, so a
      // duplicate is kept. A failed duplication stores -1, which means no inhibitor.
      if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) inhibitor.store(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
  }

  void release_inhibitor() {
    // The exchange makes a repeated release harmless: the second call finds -1. Closing the
    // descriptor is what tells logind to stop waiting.
    int fd = inhibitor.exchange(-1);
    if (fd >= 0) ::close(fd);
  }

  static int on_prepare_for_sleep(sd_bus_message* message, void* self, sd_bus_error*) {
    auto* impl = static_cast<Impl*>(self);
    // sd-bus stores a "b" value through an int pointer, so this must not be a bool.
    int start = 0;
    if (sd_bus_message_read(message, "b", &start) < 0) return 0;
    auto now = std::chrono::system_clock::now();
    if (start) {
      on_power_event(impl->app, PowerEvent::WillSleep, now);
      // The pause is in place: the system may go down now.
      impl->release_inhibitor();
    } else {
      // Taken before the wake is handled, so that a sleep following soon after is delayed again.
      impl->take_inhibitor();
      on_power_event(impl->app, PowerEvent::FullWake, now);
    }
    return 0;
  }

  void run() {
    for (;;) {
      int r = 0;
      // Each call handles at most one step, and messages already queued inside sd-bus do not make
      // the socket readable, so the queue is drained before poll.
      while ((r = sd_bus_process(bus, nullptr)) > 0) {
      }
      if (r < 0) {
        CZ_WARN("[POWER] system bus lost: {}", bus_error(r));
        return;
      }
      std::uint64_t timeout_us = 0;
      int timeout_ms = -1;
      // The timeout is an absolute CLOCK_MONOTONIC time in microseconds; UINT64_MAX means none,
      // and poll then waits without limit.
      if (sd_bus_get_timeout(bus, &timeout_us) >= 0 && timeout_us != UINT64_MAX) {
        std::uint64_t now_us = 0;
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        now_us = static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
        // Rounded up, so 1500 µs left becomes 2 ms; rounding down would wake the loop before the
        // deadline and make it spin. A deadline already past gives 0.
        timeout_ms = timeout_us <= now_us ? 0 : static_cast<int>((timeout_us - now_us + 999) / 1000);
      }
      pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {wake_fd, POLLIN, 0}};
      int p = ::poll(fds, 2, timeout_ms);
      // After a signal `revents` is still zero, so the loop just starts another turn.
      if (p < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) return;
    }
  }
};

PowerWatch::PowerWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PowerWatch::~PowerWatch() = default;

bool PowerWatch::holds_inhibitor() const { return impl_->inhibitor.load() >= 0; }

// An early return destroys `impl`, which releases whatever was set up by then. The callback and
// the thread keep raw pointers to it, which stay valid because it lives on the heap and its
// destructor joins the thread.
util::Result<std::unique_ptr<PowerWatch>> PowerWatch::start(AppControl app) {
  auto impl = std::make_unique<Impl>();
  impl->app = std::move(app);
  int r = sd_bus_open_system(&impl->bus);
  if (r < 0) {
    impl->bus = nullptr;
    return util::fail("cannot connect to the system bus: " + bus_error(r));
  }
  r = sd_bus_match_signal(impl->bus, &impl->match, LOGIND, LOGIND_PATH, LOGIND_MANAGER, "PrepareForSleep",
                          &Impl::on_prepare_for_sleep, impl.get());
  if (r < 0) return util::fail("cannot subscribe to PrepareForSleep: " + bus_error(r));
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return util::fail(std::string("eventfd: ") + std::strerror(errno));
  // Called before the thread starts, as a bus connection must not be used from two threads at
  // once.
  impl->take_inhibitor();
  auto* raw = impl.get();
  auto thread = util::spawn_named_thread("corvane-power", [raw] { raw->run(); });
  if (!thread) return util::fail(thread.error());
  impl->thread = std::move(*thread);
  CZ_INFO("[POWER] watch started (linux: logind PrepareForSleep)");
  return std::unique_ptr<PowerWatch>(new PowerWatch(std::move(impl)));
}

// The first call counts even when the watch fails to start: later calls do nothing. `shell` is
// kept by address, so it has to outlive the watch.
void start_power_watch(shell::Shell& shell, std::function<void()> refresh_tray) {
  static std::once_flag once;
  std::call_once(once, [&] {
    AppControl app;
    app.emitter = &shell;
    app.refresh_tray = std::move(refresh_tray);
    auto watch = PowerWatch::start(std::move(app));
    if (!watch) {
      CZ_WARN("[POWER] power watch not started: {}", watch.error());
      return;
    }
    // Lives for the life of the process.
    static std::unique_ptr<PowerWatch> process_watch = std::move(*watch);
  });
}

}  // namespace corvane::audio::power
