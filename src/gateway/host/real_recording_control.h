// The application's `RecordingControl`: an API client starts, stops, pauses and resumes the one recording of the
// desktop through the session owner, which decides whether each is allowed. Start and stop answer at once: they
// check, ask the owner and spawn a detached task on the shell's runtime that does the long work after the reply.
//
// - start: a named microphone must be a listed input device (a failed listing skips the check with a warning);
//   then the start road's `begin` with origin Api (its refusal is a Conflict with its text); the task waits for
//   the local speech engine to be let go (at most LOCAL_ENGINE_IDLE_LIMIT), runs the start, and on success shows
//   the started notice (titled by `notice_title`) and the pill. It sends "recording_start_result".
// - stop: refused with StartInProgress while a start is claimed and capture is not live; the client's capture
//   session id (`stop_target`) is claimed from the owner (a mismatch is a Conflict); a stop task runs the stop
//   facade's stop with origin Api, shows the stopped notice only when the stop stopped something (a stop that
//   another stop made a no-op shows none), and sends "recording_stop_result".
// - pause/resume: the session's commands; refusals containing one of the five known phrases are Conflicts, any
//   other failure (no recording manager, a failed event) is Internal.
// - blocks_meeting_delete: Starting, Recording, Stopping, Poisoned, or Settling before its deadline;
//   holds_live_session: the live session records that meeting.
//
// Failures inside the tasks are logged and reported through the owner's interface events, its last start error
// and analytics, never to the request. Notice and pill failures are warnings only.
// Concurrency: any number of requests at once; the owner orders racing starts and stops. The object keeps no
// state of its own; the tasks hold their own copies of what they use, so the object may go before they end.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/session/session_owner.h"
#include "audio/session/start/start_road.h"
#include "audio/session/stop/stop_facade.h"
#include "gateway/host.h"
#include "gateway/host/recording_indicators.h"
#include "gateway/recording_control.h"
#include "shell/shell.h"

namespace corvane::gateway {

// What the control reaches; unset members use the process's own.
struct RecordingControlServices {
  audio::session::SessionOwner* owner = nullptr;                            // default: the process-wide owner
  std::function<std::shared_ptr<audio::session::StartRoad>()> start_road;   // default: the process-wide road
  std::function<std::shared_ptr<audio::session::StopFacade>()> stop_facade; // default: the process-wide facade
  // Whether an input device of that name is listed (blocking; runs on the blocking pool). Default: the catalogue,
  // else the legacy listing.
  std::function<util::Result<bool>(const std::string& name)> microphone_listed;
  // Default: the batch-audio slot's wait, at most LOCAL_ENGINE_IDLE_LIMIT.
  std::function<shell::Task<void>()> wait_for_local_engine_idle;
  std::function<RecordingIndicators()> indicators;  // default: application_indicators
  std::function<void(shell::Shell&)> update_tray_menu;  // after a pause or resume; default: the stop road's
  std::function<audio::session::Instant()> now;          // default: the steady clock
};

// The recording-started notice's title: "{meeting} (started by {client})", "started by {client}", the meeting
// name alone, or none.
std::optional<std::string> notice_title(const std::optional<std::string>& meeting_name,
                                        const std::optional<std::string>& client_name);

// The owner's stop target of a client's capture session id: none → any session; "cs-" + a canonical lower-case
// hyphenated UUID → that key; anything else → a target that matches nothing.
audio::session::StopTargetKey stop_target(const std::optional<std::string>& capture_session);

// "cs-" + the session key.
std::string capture_session_id(std::string_view session_key);

// A pause or resume refusal: Conflict when the text holds one of the five known phrases, else Internal.
RecordingControlError pause_resume_error(std::string text);

class RealRecordingControl final : public RecordingControl {
 public:
  // Analytics go through `host`'s track_event.
  RealRecordingControl(shell::Shell& app, std::shared_ptr<Host> host, RecordingControlServices services = {});

  shell::Task<RecordingResult<std::string>> start(std::optional<std::string> microphone,
                                                  std::optional<std::string> system_audio,
                                                  std::optional<std::string> meeting_name,
                                                  std::optional<std::string> client_name) override;
  shell::Task<RecordingResult<StopAck>> stop(std::optional<std::string> capture_session) override;
  shell::Task<RecordingResult<void>> pause() override;
  shell::Task<RecordingResult<void>> resume() override;
  bool blocks_meeting_delete() const override;
  bool holds_live_session(const std::string& meeting_id) const override;

  struct Shared;

 private:
  shell::Shell* app_;
  std::shared_ptr<const Shared> shared_;
};

}  // namespace corvane::gateway
