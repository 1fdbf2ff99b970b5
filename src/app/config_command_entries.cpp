/*
 * Builds the command table entries through which the page reads and saves the settings of area 2.
 * Each per-feature function fills a new vector with the help of getter, for commands without
 * arguments, and setter, for commands with one named argument. The entries hold no settings
 * themselves: when a command runs, its lambda calls the feature's function in its config namespace
 * and returns the result. config_file_commands joins the lists into one for the whole group. Name,
 * mode and area of an entry must agree with the list behind command_infos, because
 * build_command_table is declared to fail on a mismatch.
 */
#include "app/config_command_entries.h"

#include <functional>
#include <string>
#include <utility>

#include "config/audio_player.h"
#include "config/custom_words.h"
#include "config/feature_discovery.h"
#include "config/global_shortcut_config.h"
#include "config/initial_prompt.h"
#include "config/pill_settings.h"
#include "config/speaker_diarization_config.h"
#include "config/speaker_identification.h"
#include "config/vad_config.h"

namespace corvane::app {
namespace {

using shell::Arg;
using shell::CommandMode;
// Goes into every entry made here, so moving a command to another area means changing its listed
// area too.
constexpr int kConfigArea = 2;

// A command without arguments.
template <class F>
shell::CommandEntry getter(std::string name, F fn) {
  // fn is moved into the entry and runs long after this call, so it must not refer to the caller's
  // locals; the lambdas given here capture nothing.
  return shell::command(std::move(name), CommandMode::Task, kConfigArea, std::move(fn));
}

// A command taking one page argument of type T under `key`.
template <class T, class F>
shell::CommandEntry setter(std::string name, std::string_view key, F fn) {
  // Many of the lambdas passed in are generic (const auto&), so the argument type cannot be read
  // from them. The wrapper has the concrete parameter T, matching the Arg<T> that names the
  // argument: with T = bool and key "enabled", the handler gets the page's "enabled" value as a
  // bool.
  return shell::command(
      std::move(name), CommandMode::Task, kConfigArea, [fn = std::move(fn)](T value) { return fn(value); },
      Arg<T>{key});
}

}  // namespace

std::vector<shell::CommandEntry> custom_words_commands() {
  namespace c = config::custom_words;
  std::vector<shell::CommandEntry> entries;
  entries.push_back(getter("get_custom_words_config", [] { return c::command::get_custom_words_config(); }));
  entries.push_back(setter<c::CustomWordsConfigData>("save_custom_words_config", "config",
                                                     [](const auto& v) { return c::command::save_custom_words_config(v); }));
  return entries;
}

std::vector<shell::CommandEntry> initial_prompt_commands() {
  namespace c = config::initial_prompt;
  std::vector<shell::CommandEntry> entries;
  entries.push_back(getter("get_initial_prompt_config", [] { return c::command::get_initial_prompt_config(); }));
  entries.push_back(setter<c::InitialPromptConfigData>(
      "save_initial_prompt_config", "config", [](const auto& v) { return c::command::save_initial_prompt_config(v); }));
  return entries;
}

std::vector<shell::CommandEntry> vad_config_commands() {
  namespace c = config::vad_config;
  std::vector<shell::CommandEntry> entries;
  entries.push_back(getter("get_vad_config", [] { return c::command::get_vad_config(); }));
  entries.push_back(
      setter<c::VadConfigData>("save_vad_config", "config", [](const auto& v) { return c::command::save_vad_config(v); }));
  return entries;
}

std::vector<shell::CommandEntry> audio_player_commands() {
  namespace c = config::audio_player;
  std::vector<shell::CommandEntry> entries;
  entries.push_back(getter("get_audio_player_config", [] { return c::command::get_audio_player_config(); }));
  entries.push_back(setter<c::AudioPlayerConfig>(
      "save_audio_player_config", "config", [](const auto& v) { return c::command::save_audio_player_config(v); }));
  return entries;
}

std::vector<shell::CommandEntry> global_shortcut_config_commands() {
  namespace c = config::global_shortcut;
  std::vector<shell::CommandEntry> entries;
  entries.push_back(getter("get_global_shortcut_config", [] { return c::command::get_global_shortcut_config(); }));
  entries.push_back(setter<c::GlobalShortcutConfig>(
      "save_global_shortcut_config", "config", [](const auto& v) { return c::command::save_global_shortcut_config(v); }));
  return entries;
}

// The pill functions are in the global_shortcut namespace, the same one that the shortcut commands
// above use.
std::vector<shell::CommandEntry> pill_settings_commands() {
  namespace c = config::global_shortcut;
  std::vector<shell::CommandEntry> entries;
  entries.push_back(getter("get_pill_enabled", [] { return c::command::get_pill_enabled(); }));
  entries.push_back(setter<bool>("set_pill_enabled", "enabled", [](bool v) { return c::command::set_pill_enabled(v); }));
  return entries;
}

std::vector<shell::CommandEntry> speaker_diarization_config_commands() {
  namespace c = config::speaker_diarization;
  std::vector<shell::CommandEntry> entries;
  entries.push_back(
      getter("get_speaker_diarization_config", [] { return c::command::get_speaker_diarization_config(); }));
  entries.push_back(setter<c::SpeakerDiarizationConfig>(
      "save_speaker_diarization_config", "config",
      [](const auto& v) { return c::command::save_speaker_diarization_config(v); }));
  // Read only: the save command above takes the stored record, and this one has no save
  // counterpart.
  entries.push_back(getter("get_speaker_diarization_effective_config",
                           [] { return c::command::get_speaker_diarization_effective_config(); }));
  return entries;
}

std::vector<shell::CommandEntry> speaker_identification_commands() {
  namespace c = config::speaker_identification;
  std::vector<shell::CommandEntry> entries;
  entries.push_back(
      getter("get_speaker_identification_config", [] { return c::command::get_speaker_identification_config(); }));
  entries.push_back(setter<c::SpeakerIdentificationConfig>(
      "save_speaker_identification_config", "config",
      [](const auto& v) { return c::command::save_speaker_identification_config(v); }));
  return entries;
}

std::vector<shell::CommandEntry> feature_discovery_commands() {
  namespace c = config::feature_discovery;
  std::vector<shell::CommandEntry> entries;
  // Calls shell::command directly because getter has no place for a parameter. AppParam fills the
  // handler's argument with the running shell instead of a value from the page.
  entries.push_back(shell::command(
      "get_feature_discovery_state", CommandMode::Task, kConfigArea,
      [](std::reference_wrapper<shell::Shell> sh) {
        // Both probes are set before the call, since the command function gets these facts through
        // the struct. The first needs the shell's stores, the second needs nothing.
        c::SettingsProbes probes;
        probes.recordings_location_changed = c::recordings_location_probe(sh.get().stores());
        probes.auto_record = c::auto_record_probe();
        return c::command::get_feature_discovery_state(probes);
      },
      shell::AppParam{}));
  entries.push_back(setter<std::string>("mark_whats_new_seen", "version",
                                        [](const std::string& v) { return c::command::mark_whats_new_seen(v); }));
  entries.push_back(setter<std::string>("mark_whats_new_dismissed", "version",
                                        [](const std::string& v) { return c::command::mark_whats_new_dismissed(v); }));
  entries.push_back(setter<std::string>("mark_feature_chosen", "feature",
                                        [](const std::string& v) { return c::command::mark_feature_chosen(v); }));
  return entries;
}

std::vector<shell::CommandEntry> config_file_commands() {
  std::vector<shell::CommandEntry> all;
  // The braces make an initializer_list, whose elements are const. Taking list by value gives a
  // copy whose entries can be moved out; through a const reference, std::move would quietly copy
  // them. The order here is the order of the result, and a new list function has to be added here
  // to be part of it.
  for (auto list : {custom_words_commands(), initial_prompt_commands(), vad_config_commands(), audio_player_commands(),
                    global_shortcut_config_commands(), pill_settings_commands(), speaker_diarization_config_commands(),
                    speaker_identification_commands(), feature_discovery_commands()}) {
    for (auto& e : list) all.push_back(std::move(e));
  }
  return all;
}

}  // namespace corvane::app
