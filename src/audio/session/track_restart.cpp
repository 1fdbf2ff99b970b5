/*
 * Runs one admitted restart as a chain of awaited steps: restart_track does the waiting and the
 * rechecking, hands over once to reopen_mic or reopen_system, and turns their three-way result
 * into a log line or a new error report. One in-progress flag per kind of reopen makes a second
 * one step aside with false instead of overlapping the first.
 */
#include "audio/session/track_restart.h"

#include "audio/session/track_supervision.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::audio::session {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::track_restart";

std::string_view track_word(Track track) { return track == Track::Mic ? "mic" : "system"; }

// An unset capture_live counts as not live, so restart_track then ends without reopening.
bool capture_live(const RestartServices& services) { return services.mic.capture_live && services.mic.capture_live(); }

}  // namespace

// Both arguments are references, so the caller must keep them alive until the awaited task ends;
// restart_track does this with its own coroutine frame.
shell::Task<ReopenResult> reopen_mic(const RestartServices& services, const std::shared_ptr<RecordingState>& state) {
  auto mic = state->get_microphone_device();
  if (!mic) co_return util::fail("no microphone recorded");
  // exchange returns the previous value: true means another swap holds the flag, and this path
  // must leave without clearing it.
  if (MIC_SWAP_IN_PROGRESS.exchange(true)) co_return false;
  auto swapped = co_await services.mic.do_mic_swap(mic->name);
  MIC_SWAP_IN_PROGRESS.store(false);
  if (swapped) co_return true;
  auto [status, attempt] = state->track_state(Track::Mic);
  (void)attempt;
  // A failed swap no longer matters once the track has failed or the recording has ended, so false
  // keeps restart_track from reporting an error.
  if (status == static_cast<std::uint32_t>(SupervisorState::Failed) || !state->is_recording()) co_return false;
  CZ_WARN("[TRACK] mic reopen of '{}' failed: {} - falling back to the default input", util::redact_device(mic->name),
          swapped.error());
  FallbackResult fallback = FallbackResult::Failed;
  if (services.fallback) {
    fallback = co_await services.fallback(mic->name, state);
  } else {
    fallback = co_await trigger_mic_fallback_to_default(services.mic, mic->name, state);
  }
  if (fallback == FallbackResult::Switched || fallback == FallbackResult::AlreadyMoved) co_return false;
  // The caller gets the error of the original swap, not one from the fallback.
  co_return util::fail(swapped.error());
}

shell::Task<ReopenResult> reopen_system(const RestartServices& services,
                                        const std::shared_ptr<RecordingState>& state) {
  auto device = state->get_system_device();
  if (!device) co_return util::fail("no system device recorded");
  if (state->system_reopen_in_progress.exchange(true)) co_return false;
  // Clears the flag on every co_return below, failures included. It is declared after the exchange
  // so that the refused path above leaves the other reopen's flag set.
  struct ClearFlag {
    RecordingState& state;
    ~ClearFlag() { state.system_reopen_in_progress.store(false); }
  } clear_flag{*state};

  const auto& ops = services.system;
  auto taken = ops.take_stream();
  if (!taken) co_return util::fail(taken.error());
  // A null stream means there is nothing to stop, and the open follows directly.
  if (*taken) {
    CZ_INFO("Stopping system stream for reopen");
    auto stopping = ops.stop_stream(std::move(*taken));
    co_await std::move(stopping);
  }
  CZ_INFO("[TRACK] reopening the system stream on '{}' (lock released)", util::redact_device(device->name));
  auto opened = co_await ops.open_bounded();
  if (opened.timed_out) {
    CZ_WARN("[TRACK] system open did not finish in {} s: failing the track", SYSTEM_OPEN_LIMIT.count());
    // Reported before returning because on_failure treats this error as fatal, whereas the
    // StreamFailed that restart_track reports for a returned error could still be admitted for
    // another restart.
    state->report_track_error(Track::System, AudioError::StreamOpenTimedOut);
    co_return util::fail("system open did not finish in " + std::to_string(SYSTEM_OPEN_LIMIT.count()) + " s");
  }
  if (!opened.stream) co_return util::fail(opened.error.empty() ? "the stream open thread ended without a result"
                                                                : opened.error);
  auto installed = ops.install(std::move(opened.stream));
  if (!installed) co_return util::fail(installed.error());
  co_return true;
}

shell::Task<void> restart_track(RestartServices services, Track track, std::weak_ptr<RecordingState> weak) {
  std::shared_ptr<RecordingState> state;
  for (;;) {
    state = weak.lock();
    if (!state) co_return;
    auto current = services.current_state ? services.current_state() : nullptr;
    if (current == state) break;
    if (!state->is_recording()) {
      state->track_reopen_started(track);
      co_return;
    }
    // Release the recording across the wait, so a recording that ends meanwhile is not kept alive.
    current.reset();
    state.reset();
    co_await sleep_with(services.mic.sleep, RESTART_CURRENT_POLL);
  }
  if (!state->track_restart_pending(track)) co_return;
  auto attempt = state->track_state(track).second;
  co_await sleep_with(services.mic.sleep, restart_backoff(attempt));
  while (state->is_asleep() && state->is_recording()) co_await sleep_with(services.mic.sleep, RESTART_ASLEEP_POLL);
  // Checked again because the waits above can take seconds, during which the recording may stop or
  // the pending restart may be withdrawn.
  if (!state->track_restart_pending(track) || !state->is_recording() || !capture_live(services)) co_return;
  state->track_reopen_started(track);

  ReopenResult result = false;
  if (track == Track::Mic) {
    result = co_await reopen_mic(services, state);
  } else {
    result = co_await reopen_system(services, state);
  }
  if (!result) {
    CZ_WARN("[TRACK] {} reopen failed: {}", track_word(track), result.error());
    // The failure is logged in any case, but it reaches the supervisor only while capture is still
    // live. A false result, by contrast, passes through here silently.
    if (capture_live(services)) state->report_track_error(track, AudioError::StreamFailed);
  } else if (*result) {
    CZ_INFO("[TRACK] {} reopened; waiting for its first packet", track_word(track));
  }
}

}  // namespace corvane::audio::session
