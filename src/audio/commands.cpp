/*
 * Joins the command entries that the capture, common, recording and session modules each return
 * into one vector for the dispatcher. The result keeps the order of the calls, with the start
 * command last.
 */
#include "audio/commands.h"

#include <iterator>

#include "audio/capture/system_audio_commands.h"
#include "audio/common/speaker_labels.h"
#include "audio/common/transcript_gap.h"
#include "audio/recording/audio_recovery.h"
#include "audio/recording/transcript_commands.h"
#include "audio/session/recording_commands.h"
#include "audio/session/session_commands.h"
#include "audio/session/start/start_road.h"

namespace corvane::audio {

std::vector<shell::CommandEntry> commands() {
  std::vector<shell::CommandEntry> out;
  // Taking the vector by value lets each returned list be moved through, entry by entry, without
  // copying; entries are neither compared nor filtered.
  auto append = [&out](std::vector<shell::CommandEntry> entries) {
    out.insert(out.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  };
  append(capture::system_audio_commands());
  append(common::speaker_label_commands());
  append(common::transcript_gap_commands());
  append(recording::transcript_commands());
  append(recording::recovery_commands());
  append(session::session_commands());
  append(session::recording_commands());
  out.push_back(session::start_recording_command());
  return out;
}

}  // namespace corvane::audio
