#include "desktop/quit_guard.h"

#include <cmath>
#include <future>

#include "audio/session/facade.h"
#include "audio/session/session_state.h"
#include "audio/session/stop/held_finish.h"
#include "audio/session/transcription_drain.h"
#include "desktop/window_utils.h"
#include "jobs/manager.h"
#include "shell/task_handle.h"
#include "util/exit_cancel.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::desktop::quit_guard {
namespace {
constexpr std::string_view kLogTarget = "corvane::desktop::quit_guard";
using audio::session::PhaseCode;

std::atomic<bool> SIGNALLED{false};

std::mutex phase_mutex;
std::function<std::uint64_t()> phase_source;

std::uint64_t phase_word() {
  std::function<std::uint64_t()> source;
  {
    std::lock_guard lock(phase_mutex);
    source = phase_source;
  }
  return source ? source() : audio::session::owner().phase_word();
}

// Starting, Recording, Stopping and Poisoned hold the devices or the folder; Idle, Settling and the unused codes
// 6 and 7 do not.
bool code_holds_recording(std::uint64_t word) {
  const auto code = word & audio::session::PHASE_CODE_BITS;
  return code == static_cast<std::uint64_t>(PhaseCode::Starting) ||
         code == static_cast<std::uint64_t>(PhaseCode::Recording) ||
         code == static_cast<std::uint64_t>(PhaseCode::Stopping) ||
         code == static_cast<std::uint64_t>(PhaseCode::Poisoned);
}

// The job list for the log lines, when the table answers within the limit; none otherwise (a job holding the
// table while it needs the main thread must not freeze the window).
std::optional<std::vector<jobs::JobSnapshot>> snapshots_within_limit(shell::Shell& shell) {
  auto manager = shell.state().try_get<jobs::JobManager>();
  if (!manager) return std::vector<jobs::JobSnapshot>{};
  auto promise = std::make_shared<std::promise<std::vector<jobs::JobSnapshot>>>();
  auto answer = promise->get_future();
  shell.runtime().spawn_task([manager, promise]() -> shell::Task<void> {
    auto listed = co_await manager->list();
    promise->set_value(std::move(listed));
  });
  if (answer.wait_for(SNAPSHOT_LIST_LIMIT) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

void refuse(shell::Shell& shell, const QuitBlockedPayload& payload, std::string_view failed_format,
            std::string_view sent_line) {
  window_utils::surface_main_window(shell);
  if (auto sent = shell.emit(QUIT_BLOCKED_EVENT, to_json(payload)); !sent) {
    CZ_ERROR("{}{}", failed_format, sent.error());
  } else {
    CZ_INFO("{}", sent_line);
  }
}

}  // namespace

util::OrderedJson to_json(const QuitBlockedPayload& payload) {
  util::OrderedJson out = util::OrderedJson::object();
  out["has_recording"] = payload.has_recording;
  out["active_job_count"] = payload.active_job_count;
  out["has_transfer"] = payload.has_transfer;
  out["transfer_kind"] = payload.transfer_kind ? util::OrderedJson(*payload.transfer_kind) : util::OrderedJson(nullptr);
  out["held_audio"] = payload.held_audio;
  // Tenths of a second: what the question says of it.
  out["held_audio_in_memory_s"] = std::round(payload.held_audio_in_memory_s * 10.0) / 10.0;
  out["held_audio_rebuilt"] = payload.held_audio_rebuilt;
  return out;
}

std::string_view transfer_kind_text(std::uint8_t code) {
  switch (code) {
    case 1: return "transfer";
    case 2: return "delete_all";
    case 3: return "retention";
    case 4: return "import";
    default: return "other";
  }
}

void set_phase_source(std::function<std::uint64_t()> source) {
  std::lock_guard lock(phase_mutex);
  phase_source = std::move(source);
}

GateDecision evaluate_gate(shell::Shell& shell) {
  if (FORCE_QUIT_REQUESTED.load()) return {GateDecision::Kind::ForceQuit, {}};
  QuitBlockedPayload payload;
  payload.has_recording = code_holds_recording(phase_word());

  std::optional<std::size_t> total;
  if (auto manager = shell.state().try_get<jobs::JobManagerBase>()) {
    payload.active_job_count = manager->active_jobs();
    if (auto snapshots = snapshots_within_limit(shell)) {
      total = snapshots->size();
      for (const auto& job : *snapshots) {
        CZ_INFO("quit_guard job snapshot: id={} kind={} state={} progress={}", job.id, jobs::log_form(job.kind),
                jobs::log_form(job.state), job.progress);
      }
    } else {
      CZ_WARN("quit_guard: the job list did not answer within {} ms; counting without it",
              SNAPSHOT_LIST_LIMIT.count());
    }
  } else {
    total = 0;
  }

  payload.has_transfer = audio::session::TRANSFER_IN_PROGRESS.load();
  if (payload.has_transfer) payload.transfer_kind = std::string(transfer_kind_text(audio::session::TRANSFER_KIND.load()));
  CZ_INFO("quit_guard gate: has_recording={} total_jobs={} active_jobs={} has_transfer={} transfer_kind={}",
          payload.has_recording, total ? std::to_string(*total) : std::string("unknown"), payload.active_job_count,
          payload.has_transfer, payload.transfer_kind ? "\"" + *payload.transfer_kind + "\"" : std::string("None"));
  auto held = audio::session::held_audio_summary();
  payload.held_audio = std::move(held.names);
  payload.held_audio_in_memory_s = held.in_memory_s;
  payload.held_audio_rebuilt = held.rebuilt_next_launch;
  if (!payload.held_audio.empty()) {
    CZ_INFO("quit_guard gate: held audio of {} meeting(s) waits for room on the disk: {} ({:.1f} s only in memory)",
            payload.held_audio.size(), util::redact_title(payload.held_audio), payload.held_audio_in_memory_s);
  }
  if (!payload.has_recording && payload.active_job_count == 0 && !payload.has_transfer &&
      payload.held_audio.empty()) {
    return {GateDecision::Kind::NoActiveWork, {}};
  }
  return {GateDecision::Kind::Blocked, std::move(payload)};
}

void handle_exit_requested(shell::Shell& shell, shell::RunEvent& request) {
  CZ_INFO("ExitRequested fired");
  if (quit_signalled()) {
    CZ_INFO("ExitRequested: quit signal received, allowing exit");
    return;
  }
  auto decision = evaluate_gate(shell);
  switch (decision.kind) {
    case GateDecision::Kind::ForceQuit:
      CZ_INFO("ExitRequested: FORCE_QUIT flag set, allowing exit");
      return;
    case GateDecision::Kind::NoActiveWork:
      CZ_INFO("ExitRequested: no active work, allowing exit");
      return;
    case GateDecision::Kind::Blocked:
      request.prevent_exit();
      refuse(shell, decision.payload, "Failed to emit quit-blocked-by-active-work: ",
             "Quit blocked, emitted quit-blocked-by-active-work");
      return;
  }
}

shell::CommandEntry force_quit_command() {
  return shell::command(
      "force_quit_app", shell::CommandMode::Task, 33,
      [](std::reference_wrapper<shell::Shell> shell) {
        CZ_INFO("Force quit confirmed by user \u2014 exiting app");
        // Stored before the exit request, so that the gate it raises already sees it; the stop road reads it too
        // and does not wait for live transcription.
        FORCE_QUIT_REQUESTED.store(true);
        // A stop already waiting for live transcription ends that wait.
        (void)audio::session::transcription_drain::request_end();
        // The exit that follows drops whatever engine runs and outgoing requests would still bring: they stop
        // now rather than after the stop, and leave the processors to the stop's saves of the audio.
        util::cancel_for_exit();
        shell::Shell* app = &shell.get();
        app->runtime().spawn_task([app]() { return stop_then_force_exit(*app, quit_signals().services()); });
      },
      shell::AppParam{});
}

// ---- Quit signals ---------------------------------------------------------------------------------------------

namespace {

// Stops a live recording for a quit; answers false when `give_up` cut the wait for a start or a stop short.
shell::Task<bool> stop_recording_for_exit(shell::Shell& shell, const QuitSignalServices& services,
                                          const std::function<bool()>& give_up) {
  // A stop or a start already in progress is waited for (each has its own limits); live capture is stopped.
  for (;;) {
    const auto word = services.phase_word();
    const auto code = word & audio::session::PHASE_CODE_BITS;
    const bool moving = code == static_cast<std::uint64_t>(PhaseCode::Starting) ||
                        code == static_cast<std::uint64_t>(PhaseCode::Stopping);
    if (audio::session::capture_live(word) && !moving) {
      auto stopped = co_await services.stop(shell);
      if (stopped) {
        CZ_INFO("Recording stopped before exit ({})", audio::session::to_json(*stopped).dump());
      } else {
        CZ_ERROR("Failed to stop the recording before exit: {}", stopped.error());
        co_return true;
      }
    } else if (!moving) {
      co_return true;
    }
    if (give_up()) co_return false;
    co_await shell::sleep_for(SIGNAL_STOP_POLL);
  }
}

QuitSignalServices with_defaults(QuitSignalServices services) {
  if (!services.stop) {
    services.stop = [](shell::Shell& shell) {
      return audio::session::stop_facade()->stop(shell, audio::session::Origin::MainWindow,
                                                 audio::session::completion_options(false));
    };
  }
  if (!services.phase_word) services.phase_word = [] { return audio::session::owner().phase_word(); };
  if (!services.now) services.now = [] { return std::chrono::steady_clock::now(); };
  return services;
}

}  // namespace

QuitSignals::QuitSignals(QuitSignalServices services) : services_(with_defaults(std::move(services))) {}

void QuitSignals::on_signal(shell::Shell& shell, int signal_number) {
  std::lock_guard lock(mutex_);
  const auto now = services_.now();
  if (first_ && now - *first_ < SECOND_SIGNAL_WINDOW) {
    CZ_WARN("Received signal {} again within {} s; quitting at once", signal_number, SECOND_SIGNAL_WINDOW.count());
    FORCE_QUIT_REQUESTED.store(true);
    SIGNALLED.store(true);
    // As "Quit anyway": the first signal's stop no longer waits for transcripts, and what engines and requests
    // still run stops now, leaving the processors to that stop's save, which the exit waits for.
    (void)audio::session::transcription_drain::request_end();
    util::cancel_for_exit();
    shell.request_exit(0);
    return;
  }
  first_ = now;
  CZ_INFO("Received signal {}; saving any recording, then exiting", signal_number);
  // The session manager's kill comes after its own time-out: live transcription gets a short while, the audio
  // is saved (also the stop of a recording already stopping).
  audio::session::transcription_drain::bound_for_quit();
  shell.runtime().spawn_task([this, &shell] { return stop_then_exit(shell); });
}

void QuitSignals::reset() {
  std::lock_guard lock(mutex_);
  first_.reset();
}


shell::Task<void> QuitSignals::stop_then_exit(shell::Shell& shell) {
  // A second signal asks for the exit itself, at once.
  const std::function<bool()> second_signal = [] { return FORCE_QUIT_REQUESTED.load(); };
  if (!co_await stop_recording_for_exit(shell, services_, second_signal)) co_return;
  if (FORCE_QUIT_REQUESTED.load() && SIGNALLED.load()) co_return;
  SIGNALLED.store(true);
  shell.request_exit(0);
}

shell::Task<void> stop_then_force_exit(shell::Shell& shell, const QuitSignalServices& services) {
  auto stopping = shell::spawn_joinable(shell.runtime(), [&shell, filled = with_defaults(services)](
                                                             shell::CancelToken) -> shell::Task<void> {
    const std::function<bool()> never = [] { return false; };
    co_await stop_recording_for_exit(shell, filled, never);
  });
  // The stop keeps its place on the runtime past this wait; the exit then stops what capture is still live.
  if (!co_await stopping.join_for(FORCE_QUIT_STOP_LIMIT)) {
    CZ_WARN("The recording's stop did not end within {} s of the force quit; exiting without it",
            FORCE_QUIT_STOP_LIMIT.count());
  }
  shell.request_exit(0);
}

QuitSignals& quit_signals() {
  static QuitSignals signals;
  return signals;
}

bool quit_signalled() { return SIGNALLED.load(); }

void reset_quit_signal() {
  SIGNALLED.store(false);
  audio::session::transcription_drain::reset_quit_bound();
  quit_signals().reset();
}

}  // namespace corvane::desktop::quit_guard
