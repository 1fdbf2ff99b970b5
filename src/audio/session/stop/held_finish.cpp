#include "audio/session/stop/held_finish.h"

#include <mutex>
#include <vector>
#include <system_error>

#include "audio/recording/truth_session.h"
#include "audio/session/notices.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::audio::session {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::session::held_finish";

struct Held {
  HeldFinish finish;
  HeldFinishServices services;
  bool failure_logged = false;
  // Guards `finish.saver` against the quit's abandon while the retry releases it.
  std::mutex saver_mutex;
  // The meeting as the person knows it; whether its audio waits, and the notice that says so once raised (both
  // under g_quit_mutex).
  std::string name;
  // How many "audio_not_saved" and "audio_save_failing" notices the window had got when the stop handed the
  // meeting over, and whether this meeting raised its own (still standing when its audio did not wait).
  std::uint64_t not_saved_at_hold = 0;
  std::uint64_t save_failing_at_hold = 0;
  bool save_failing_raised = false;
  bool audio_waiting = false;
  std::optional<RecordingNotice> waiting;
  // Seconds of the held mix only in memory (under g_quit_mutex).
  double in_memory_s = 0.0;
};

std::mutex g_quit_mutex;
CancellationToken g_quit;
std::vector<std::weak_ptr<Held>> g_held;

CancellationToken quit_token() {
  std::lock_guard lock(g_quit_mutex);
  return g_quit;
}

void log_failure(Held& held, std::string_view what, const std::string& error) {
  const auto& id = held.finish.finalization.meeting_id;
  if (!held.failure_logged) {
    CZ_WARN("[HELD_FINISH] meeting={} {} still fails ({}); retrying every {} s", id, what,
            util::redact_paths_in_text(error), held.services.interval.count() / 1000);
    held.failure_logged = true;
  } else {
    CZ_DEBUG("[HELD_FINISH] meeting={} {} still fails ({})", id, what, util::redact_paths_in_text(error));
  }
}

// The notice of another meeting whose audio still waits, once the one shown was withdrawn: the page keeps one
// notice per code.
std::optional<RecordingNotice> still_waiting_notice() {
  std::lock_guard lock(g_quit_mutex);
  for (const auto& weak : g_held) {
    if (auto h = weak.lock(); h && h->waiting) return h->waiting;
  }
  return std::nullopt;
}

// Says in the window that the meeting's audio waits for room, with the volume's free space read off the runtime.
shell::Task<void> raise_waiting(shell::Shell& shell, std::shared_ptr<Held> held) {
  const auto& f = held->finish.finalization;
  const std::uint64_t needed = held->finish.saver->held_room_needed();
  std::optional<std::filesystem::path> folder = f.folder;
  auto reading = shell.runtime().spawn_blocking(
      [folder]() -> std::optional<std::uint64_t> { return folder ? recording::available_space_at(*folder) : std::nullopt; });
  const auto free_bytes = co_await std::move(reading);
  RecordingNotice notice = audio_waiting_notice(held->name, free_bytes, needed);
  {
    std::lock_guard lock(g_quit_mutex);
    held->waiting = notice;
  }
  emit_recording_notice(shell, notice);
}

// Takes the notice back once the meeting's audio no longer waits (written, given up, or its folder gone).
void withdraw_waiting(shell::Shell& shell, Held& held) {
  {
    std::lock_guard lock(g_quit_mutex);
    held.audio_waiting = false;
    if (!held.waiting) return;
    held.waiting.reset();
  }
  CZ_INFO("[NOTICE] code={} retracted: meeting={} no longer waits", NOTICE_AUDIO_WAITING_FOR_ROOM,
          held.finish.finalization.meeting_id);
  retract_recording_notice(shell, NOTICE_AUDIO_WAITING_FOR_ROOM, std::nullopt);
  if (auto other = still_waiting_notice()) emit_recording_notice(shell, *other);
}

// Says in the window that the held save ended without the meeting's audio, then takes the waiting notice back: the
// person who kept Corvane open for it learns it was not saved, and never reads the withdrawal as a save.
void say_not_saved(shell::Shell& shell, Held& held) {
  // Raised once per held meeting, possibly within a minute of the stop's own notice of the same code, which the
  // shared limiter would then drop.
  NoticeLimiter once;
  emit_recording_notice(shell, once, held_audio_not_saved_notice(held.name, held.finish.finalization.core_finalize),
                        std::chrono::steady_clock::now());
  withdraw_waiting(shell, held);
}

bool folder_gone(const StopFinalization& f) {
  if (!f.folder) return false;
  std::error_code ec;
  return !std::filesystem::is_directory(*f.folder, ec);
}

shell::Task<void> retry(shell::Shell& shell, std::shared_ptr<Held> held) {
  const CancellationToken quit = quit_token();
  auto& finish = held->finish;
  auto& f = finish.finalization;
  if (held->audio_waiting) {
    auto raising = raise_waiting(shell, held);
    co_await std::move(raising);
  }
  for (;;) {
    auto waiting = held->services.wait(held->services.interval, quit);
    if (!co_await std::move(waiting)) {
      CZ_WARN("[HELD_FINISH] meeting={} quit before it could be finished ({})", f.meeting_id,
              finish.saver ? "its held audio is lost" : "its transcript files stay behind the rows");
      co_return;
    }
    if (folder_gone(f)) {
      CZ_INFO("[HELD_FINISH] meeting={} folder is gone; nothing left to finish", f.meeting_id);
      withdraw_waiting(shell, *held);
      co_return;
    }
    if (finish.saver) {
      auto* saver = finish.saver.get();
      shell::Shell* sh = &shell;
      auto saving = shell.runtime().spawn_blocking([saver, sh] { return saver->retry_final_save(sh); });
      auto saved = co_await std::move(saving);
      {
        std::lock_guard lock(g_quit_mutex);
        held->in_memory_s = saver->held_in_memory_secs();
      }
      if (!saved && !saver->final_save_held()) {
        CZ_WARN("[HELD_FINISH] meeting={} save failed for another reason ({}); given up", f.meeting_id,
                util::redact_paths_in_text(saved.error()));
        // The meeting stays unfinished (its row 'interrupted', for the next launch), also when its mix was
        // written: the waiting notice goes only after words that say so.
        if (held->audio_waiting) say_not_saved(shell, *held);
        co_return;
      }
      if (!saved) {
        // The mix may be written while what follows it still waits: the meeting is not saved until its row is
        // finished, and its notice stays until then.
        log_failure(*held, "the held save", saved.error());
        continue;
      }
      CZ_INFO("[HELD_FINISH] meeting={} audio saved after the stop", f.meeting_id);
      // Its release joins nothing long, but frees the held audio off the runtime's threads.
      std::shared_ptr<recording::RecordingSaver> done;
      {
        std::lock_guard lock(held->saver_mutex);
        done.reset(finish.saver.release());
      }
      auto released = shell.runtime().spawn_blocking([done = std::move(done)]() mutable { done.reset(); });
      co_await std::move(released);
      f.status = "completed";
      if (auto finalize = held->services.finalize) {
        auto finalizing = shell.runtime().spawn_blocking([finalize, sh, f] { finalize(*sh, f); });
        co_await std::move(finalizing);
      }
      // The recording's words that its audio could not be written, and the stop's that no audio was saved, are
      // taken back now that it is: those this meeting raised and that still stand (the waiting notice took their
      // place already), unless a newer notice of that code (another meeting's) stands in their place.
      if (held->save_failing_raised && notices_raised(recording::SAVE_FAILING_CODE) == held->save_failing_at_hold) {
        retract_recording_notice(shell, recording::SAVE_FAILING_CODE, std::nullopt);
      }
      if (finish.not_saved_raised && notices_raised(NOTICE_AUDIO_NOT_SAVED) == held->not_saved_at_hold) {
        retract_recording_notice(shell, NOTICE_AUDIO_NOT_SAVED, std::nullopt);
      }
      // Withdrawn once the row is finished too, so that a page reading the meeting again at the withdrawal finds
      // it completed with its audio.
      withdraw_waiting(shell, *held);
      // The rows now stand for the folder: its transcript files are checked against them.
      finish.transcripts_owed = true;
      held->failure_logged = false;
    }
    if (finish.transcripts_owed && held->services.write_transcripts_from_rows) {
      auto write = held->services.write_transcripts_from_rows;
      shell::Shell* sh = &shell;
      auto writing = shell.runtime().spawn_blocking([write, sh, f] { return write(*sh, f); });
      auto written = co_await std::move(writing);
      if (!written) {
        log_failure(*held, "the transcript write", written.error());
        continue;
      }
    }
    CZ_INFO("[HELD_FINISH] meeting={} finished", f.meeting_id);
    co_return;
  }
}

}  // namespace

void hold_finish(shell::Shell& shell, HeldFinish held, HeldFinishServices services) {
  auto state = std::make_shared<Held>();
  state->finish = std::move(held);
  state->services = std::move(services);
  const auto& saver = state->finish.saver;
  state->name = saver && saver->meeting_name() ? *saver->meeting_name() : state->finish.finalization.meeting_id;
  if (state->services.display_title) state->name = state->services.display_title(std::move(state->name));
  // Counted from here on, so that a quit right after the stop already sees it.
  state->audio_waiting = saver && saver->final_audio_held();
  state->in_memory_s = saver ? saver->held_in_memory_secs() : 0.0;
  state->save_failing_raised = saver && saver->save_failing_raised();
  if (state->audio_waiting && state->save_failing_raised) {
    // The waiting notice, raised next, stands in its place: the audio is kept to be written now, not lost.
    CZ_INFO("[NOTICE] code={} retracted: meeting={} waits for room", recording::SAVE_FAILING_CODE,
            state->finish.finalization.meeting_id);
    retract_recording_notice(shell, recording::SAVE_FAILING_CODE, std::nullopt);
    state->save_failing_raised = false;
  }
  state->not_saved_at_hold = notices_raised(NOTICE_AUDIO_NOT_SAVED);
  state->save_failing_at_hold = notices_raised(recording::SAVE_FAILING_CODE);
  {
    std::lock_guard lock(g_quit_mutex);
    std::erase_if(g_held, [](const std::weak_ptr<Held>& h) { return h.expired(); });
    g_held.push_back(state);
  }
  CZ_INFO("[HELD_FINISH] meeting={} held ({}{}); retried every {} s while the program runs",
          state->finish.finalization.meeting_id, state->finish.saver ? "audio" : "",
          state->finish.transcripts_owed ? (state->finish.saver ? ", transcripts" : "transcripts") : "",
          state->services.interval.count() / 1000);
  shell::Shell* sh = &shell;
  shell.runtime().spawn_task([sh, state]() -> shell::Task<void> { return retry(*sh, state); });
}

std::vector<HeldAudioNotice> held_audio_notices() {
  std::vector<HeldAudioNotice> notices;
  std::lock_guard lock(g_quit_mutex);
  for (const auto& weak : g_held) {
    if (auto h = weak.lock(); h && h->waiting) notices.push_back({h->finish.finalization.meeting_id, *h->waiting});
  }
  return notices;
}

HeldAudioSummary held_audio_summary() {
  HeldAudioSummary summary;
  std::lock_guard lock(g_quit_mutex);
  for (const auto& weak : g_held) {
    auto h = weak.lock();
    if (!h || !h->audio_waiting) continue;
    summary.names.push_back(h->name);
    summary.in_memory_s += h->in_memory_s;
    summary.rebuilt_next_launch = summary.rebuilt_next_launch && h->finish.finalization.core_finalize;
  }
  return summary;
}

void end_held_finishes() {
  std::vector<std::weak_ptr<Held>> held;
  {
    std::lock_guard lock(g_quit_mutex);
    g_quit.cancel();
    g_quit = CancellationToken();
    held.swap(g_held);
  }
  // A retry in the middle of its save stops its ffmpeg children at once: none outlives the quit.
  for (const auto& weak : held) {
    if (auto h = weak.lock()) {
      std::lock_guard lock(h->saver_mutex);
      if (h->finish.saver) h->finish.saver->abandon();
    }
  }
}

}  // namespace corvane::audio::session
