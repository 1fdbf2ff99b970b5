#include "audio/session/session_commands.h"

#include "audio/session/gates.h"
#include "audio/session/stop/stop_facade.h"
#include "audio/session/transcription_drain.h"

namespace corvane::audio::session {

std::vector<shell::CommandEntry> session_commands() {
  std::vector<shell::CommandEntry> out;
  out.push_back(can_install_update_command());
  out.push_back(stop_recording_command());
  out.push_back(transcription_drain::end_transcription_drain_command());
  return out;
}

}  // namespace corvane::audio::session
