#include "gateway/host/config_sections.h"

#include <string>

#include "shell/state.h"
#include "util/log.h"

#include "config/audio_player.h"
#include "config/custom_words.h"
#include "config/global_shortcut_config.h"
#include "config/initial_prompt.h"
#include "config/speaker_diarization_config.h"
#include "config/speaker_identification.h"
#include "config/vad_config.h"

namespace corvane::gateway {
namespace {

constexpr std::string_view kLogTarget = "corvane::gateway::host::config_sections";

namespace md = config::meeting_detection;

GatewayError unknown(std::string_view section) {
  return GatewayError::invalid_request("unknown config section '" + std::string(section) + "'");
}

template <class T>
GwResult<util::Json> section_answer(const util::Result<T>& record) {
  if (!record) return std::unexpected(GatewayError::internal(record.error()));
  return util::Json(to_answer(*record));
}

template <class Saved>
GwResult<void> stored(const Saved& saved) {
  if (!saved) return std::unexpected(GatewayError::invalid_request(saved.error()));
  return {};
}

// Reads the value with the record's strict reader, saves it with `save`, answers the record as received.
template <class T, class Save>
GwResult<SectionWritten> write_record(const util::Json& value,
                                      util::Result<T> (*from_json_strict)(const util::OrderedJson&), Save save) {
  auto record = from_json_strict(util::OrderedJson(value));
  if (!record) return std::unexpected(GatewayError::invalid_request(record.error()));
  if (auto saved = stored(save(*record)); !saved) return std::unexpected(saved.error());
  return SectionWritten{util::Json(to_answer(*record)), std::nullopt};
}

}  // namespace

GwResult<util::Json> read_section_file(std::string_view section) {
  if (section == "vad") return section_answer(config::vad_config::get_vad_config());
  if (section == "diarization") return section_answer(config::speaker_diarization::get_speaker_diarization_config());
  if (section == "speaker-identification") {
    return section_answer(config::speaker_identification::get_speaker_identification_config());
  }
  if (section == "meeting-detection") return section_answer(md::get_meeting_detection_config());
  if (section == "global-shortcut") return section_answer(config::global_shortcut::get_global_shortcut_config());
  if (section == "audio-player") return section_answer(config::audio_player::get_audio_player_config());
  if (section == "custom-words") return section_answer(config::custom_words::get_custom_words_config());
  if (section == "initial-prompt") return section_answer(config::initial_prompt::get_initial_prompt_config());
  return std::unexpected(unknown(section));
}

GwResult<SectionWritten> write_section_file(std::string_view section, const util::Json& value) {
  if (section == "vad") {
    return write_record(value, &config::vad_config::from_json_strict, config::vad_config::save_vad_config);
  }
  if (section == "diarization") {
    return write_record(value, &config::speaker_diarization::from_json_strict,
                        config::speaker_diarization::save_speaker_diarization_config);
  }
  if (section == "speaker-identification") {
    return write_record(value, &config::speaker_identification::from_json_strict,
                        config::speaker_identification::save_speaker_identification_config);
  }
  if (section == "global-shortcut") {
    return write_record(value, &config::global_shortcut::from_json_strict,
                        config::global_shortcut::command::save_global_shortcut_config);
  }
  if (section == "audio-player") {
    return write_record(value, &config::audio_player::from_json_strict,
                        config::audio_player::save_audio_player_config);
  }
  if (section == "custom-words") {
    return write_record(value, &config::custom_words::from_json_strict,
                        config::custom_words::save_custom_words_config);
  }
  if (section == "initial-prompt") {
    return write_record(value, &config::initial_prompt::from_json_strict,
                        config::initial_prompt::save_initial_prompt_config);
  }
  if (section == "meeting-detection") {
    std::optional<md::MeetingDetectionConfig> kept;
    auto written = write_record(value, &md::from_json_strict, [&kept](const md::MeetingDetectionConfig& record) {
      auto saved = md::save_meeting_detection_config(record);
      if (saved) kept = *saved;
      return saved;
    });
    if (written) written->stored_detection = std::move(kept);
    return written;
  }
  return std::unexpected(unknown(section));
}

shell::Task<GwResult<util::Json>> config_section_read(shell::Shell& app, std::string section) {
  auto work = [section] { return read_section_file(section); };
  auto reading = app.runtime().spawn_blocking(std::move(work));
  co_return co_await std::move(reading);
}

shell::Task<GwResult<util::Json>> config_section_write(shell::Shell& app, std::string section, util::Json value) {
  auto work = [section, value = std::move(value)] { return write_section_file(section, value); };
  auto writing = app.runtime().spawn_blocking(std::move(work));
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(std::move(written.error()));
  if (written->stored_detection) {
    auto update = app.state().try_get<RunningDetectorUpdate>();
    if (!update || !update->apply) {
      CZ_DEBUG("No detector state found, config will be applied on next start");
    } else {
      auto applying = update->apply(std::move(*written->stored_detection));
      co_await std::move(applying);
    }
  }
  co_return std::move(written->answer);
}

}  // namespace corvane::gateway
