// The settings-file commands of the configuration area as command table entries (task mode, area 2). Each list
// decodes the page's arguments (strictly, through the records' own JSON readers) and calls the unit's command
// function; the files are read afresh on every call.
#pragma once

#include <vector>

#include "shell/dispatcher.h"

namespace corvane::app {

// get_custom_words_config, save_custom_words_config (argument "config").
std::vector<shell::CommandEntry> custom_words_commands();
// get_initial_prompt_config, save_initial_prompt_config (argument "config").
std::vector<shell::CommandEntry> initial_prompt_commands();
// get_vad_config, save_vad_config (argument "config").
std::vector<shell::CommandEntry> vad_config_commands();
// get_audio_player_config, save_audio_player_config (argument "config").
std::vector<shell::CommandEntry> audio_player_commands();
// get_global_shortcut_config, save_global_shortcut_config (argument "config").
std::vector<shell::CommandEntry> global_shortcut_config_commands();
// get_pill_enabled, set_pill_enabled (argument "enabled").
std::vector<shell::CommandEntry> pill_settings_commands();
// get_speaker_diarization_config, save_speaker_diarization_config (argument "config"),
// get_speaker_diarization_effective_config.
std::vector<shell::CommandEntry> speaker_diarization_config_commands();
// get_speaker_identification_config, save_speaker_identification_config (argument "config").
std::vector<shell::CommandEntry> speaker_identification_commands();
// get_feature_discovery_state, mark_whats_new_seen / mark_whats_new_dismissed (argument "version"),
// mark_feature_chosen (argument "feature").
std::vector<shell::CommandEntry> feature_discovery_commands();

// All of the above, in that order.
std::vector<shell::CommandEntry> config_file_commands();

}  // namespace corvane::app
