// What a stop on a full disk could not finish, finished while the program runs once the disk has room again.
// When the final save failed for want of space, the saver keeps the audio it still holds (at most the newest
// 300 s, and the checkpoints not yet merged); when the transcript files could not be brought in line with the rows
// the stop stored, that write is owed. `hold_finish` retries both every few seconds: once the save succeeds the
// meeting is finished as the stop would have finished it (audio.mp4, metadata.json "completed" and
// "recording-saved" by the saver, the row finalised 'completed'), then the transcript files are written from the
// rows.
//
// While the mix's audio waits, one notice stands for the meeting: "audio_waiting_for_room" (the meeting's name,
// the volume's free and needed space). It takes the place of the recording's "audio_save_failing", which the hold
// withdraws, and of the stop's "audio_not_saved", which the stop then does not raise (the row stays 'interrupted'
// all the same). It is withdrawn only once the meeting is saved whole (its row marked 'completed'), not when the
// mix is written while a file after it still fails, or when the held save is given up: a save that fails for
// another reason than room ends the retries, and the notice "audio_not_saved" naming the meeting comes first, so
// the window never reads a bare withdrawal as a save. A hold whose mix was already written takes back, once the
// meeting is finished, the stop's and the recording's notices it was raised with, and only those. The quit guard
// counts a waiting meeting as work in progress and says what a quit loses (`held_audio_summary`); a page loaded
// while audio waits reads its notices (`held_audio_notices`).
//
// A quit (`end_held_finishes`) ends every retry at its next wait and abandons a save under way (its ffmpeg children
// are killed); whatever is still held is then lost to this process (the checkpoints already on disk stay for the
// next launch's rebuild). A retry also ends when the meeting
// folder is gone (the meeting was deleted). Failures are logged once per held finish, then at debug level.
//
// Concurrency: each held finish is one task on the shell's runtime; the save, the database and the file writes
// run on its blocking pool. `end_held_finishes` may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/recording/recording_saver.h"
#include "audio/session/notices.h"
#include "audio/session/stop/stop_road.h"
#include "audio/session/transcription_drain.h"
#include "shell/shell.h"
#include "util/result.h"

namespace corvane::audio::session {

struct HeldFinish {
  std::unique_ptr<recording::RecordingSaver> saver;  // its final save is held; none when the audio is done
  StopFinalization finalization;                      // as the stop finalised the row
  bool transcripts_owed = false;
  bool not_saved_raised = false;  // the stop raised "audio_not_saved" for this meeting
};

struct HeldFinishServices {
  // Waits `duration` unless the token is cancelled first; true when the time elapsed.
  std::function<shell::Task<bool>(std::chrono::milliseconds, const CancellationToken&)> wait;
  std::function<void(shell::Shell&, const StopFinalization&)> finalize;                          // unset: none
  std::function<util::Status(shell::Shell&, const StopFinalization&)> write_transcripts_from_rows;  // unset: none
  std::chrono::milliseconds interval = HELD_RETRY_INTERVAL;
  // The meeting's name as the person knows it from its row; unset: the saver's name as it is.
  std::function<std::string(std::string)> display_title;
};

// Starts the retries of `held` on the shell's runtime (the shell must outlive them; the quit ends them first).
void hold_finish(shell::Shell& shell, HeldFinish held, HeldFinishServices services);

// A meeting whose held audio waits for room, with the notice that says so as it was raised.
struct HeldAudioNotice {
  std::string meeting_id;
  RecordingNotice notice;
};
// The meetings whose "audio_waiting_for_room" notice stands (raised and not withdrawn), in the order held.
std::vector<HeldAudioNotice> held_audio_notices();

// The meetings whose audio is held and waits for room: their names in the order they were held, how many seconds
// of it are only in memory (what a quit loses; 0 when all of it is on disk), and whether the next launch rebuilds
// what is on disk (else it stays in the meeting folders as recorded parts).
struct HeldAudioSummary {
  std::vector<std::string> names;
  double in_memory_s = 0.0;
  bool rebuilt_next_launch = true;
};
HeldAudioSummary held_audio_summary();

// Ends every running retry; later holds start afresh.
void end_held_finishes();

}  // namespace corvane::audio::session
