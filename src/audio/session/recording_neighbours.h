// What a recording's start (and the stop's small side effects) reach in the areas around the audio road: the
// effective speaker-diarization switch and the live precompute recorder, the job system's recording pause
// watcher, meeting detection (the application it tracks and its prompt generation), product analytics, the
// notifications, the tray menu and the display title made from a meeting name.
//
// Every member may be unset, and an unset member does nothing or gives the empty answer: diarization off, no
// recorder, no watcher, no detection, no event, no notification, no tray refresh, no display title (the meeting
// name itself is the title). The application binds the real ones at start-up with `install_recording_neighbours`;
// readers take a copy with `recording_neighbours()` at each use, so a binding made after a road was built still
// reaches its next start.
//
// The helpers below are the start's steps that go through these neighbours; none of them fails a start. Thread-
// safe: the installed set is swapped and copied under one mutex; the members are called without it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/pipeline/audio_pipeline.h"
#include "audio/session/cells.h"
#include "shell/shell.h"
#include "util/result.h"

namespace corvane::audio::session {

// "1" or "true" (any case, white space around ignored) keeps the live precompute recorder off even when
// diarization is on; any other value, or none, leaves it on.
inline constexpr std::string_view DISABLE_LIVE_PRECOMPUTE_ENV = "CORVANE_DISABLE_LIVE_PRECOMPUTE";

// Whether a recording starts the live precompute: it saves its audio, diarization is on and
// DISABLE_LIVE_PRECOMPUTE_ENV does not turn it off (read at each call).
bool should_start_live_precompute(bool saves_audio, bool diarization_enabled);

// What meeting detection knows right now: the application it tracks and the generation of its latest prompt.
struct DetectionView {
  std::optional<std::string> tracked_app;
  std::optional<std::uint64_t> generation;
};

struct RecordingNeighbours {
  // Whether speaker diarization is effectively on (the user's switch and its gates).
  std::function<util::Result<bool>()> diarization_enabled;
  // Starts the live precompute recorder of a recording; the pipeline feeds the answered sender.
  std::function<util::Result<std::shared_ptr<pipeline::LiveDiarizationSender>>(shell::Shell&)> live_diarization;
  // Starts the job manager's recording pause watcher; false when there is no job manager.
  std::function<bool(shell::Shell&)> start_recording_pause_watcher;
  // Meeting detection's current view; none when detection does not run.
  std::function<std::optional<DetectionView>(shell::Shell&)> detection;
  // A usage event with its properties (best effort; the result is not used).
  std::function<void(std::string_view name, const std::map<std::string, std::string>& properties)> track_event;
  // Shows the recording-started notification.
  std::function<shell::Task<util::Status>(shell::Shell&, std::optional<std::string> meeting_name)>
      show_recording_started;
  std::function<void(shell::Shell&)> update_tray_menu;
  // The display title of a meeting name, when it gives one.
  std::function<std::optional<std::string>(std::string_view meeting_name)> display_title;
};

void install_recording_neighbours(RecordingNeighbours neighbours);
RecordingNeighbours recording_neighbours();

// ---- The start's steps through the neighbours --------------------------------------------------------------

// Diarization effectively on, false (with a warning) when the switch cannot be read or is not bound.
bool start_diarization_flag(const RecordingNeighbours& neighbours);

// The live precompute recorder when should_start_live_precompute says so; none when the recorder cannot start
// (the stop then diarizes from the saved audio).
std::shared_ptr<pipeline::LiveDiarizationSender> maybe_create_live_diarization_staging(
    shell::Shell& shell, const RecordingNeighbours& neighbours, bool auto_save, bool diarization_enabled);

// The detection origin of a starting recording: the tracked application when the start carried the generation
// of detection's current prompt, else none. Stored with `Cells::bind_detection_origin`; answered as stored.
std::optional<std::string> bind_detection_origin(shell::Shell& shell, const RecordingNeighbours& neighbours,
                                                 Cells& cells, std::optional<std::uint64_t> detection_generation);

// The meeting row's title: the display title of the name when there is one, else the name.
std::string meeting_row_title(const RecordingNeighbours& neighbours, const std::string& meeting_name);

// The job manager's pause watcher, or the warning that there is none.
void start_pause_watcher(shell::Shell& shell, const RecordingNeighbours& neighbours);

// The tray refresh as a background task (nothing when unbound).
void spawn_tray_update(shell::Shell& shell, const RecordingNeighbours& neighbours);

}  // namespace corvane::audio::session
