// Two steps of a recording's start that read the process's settings and the start snapshot:
//
// `read_transcript_settings` fixes the transcription provider and model of the recording through the program's
// one read of the transcription settings (the database row, with the store file laid over it). No row, no open
// database or a read error give provider "localWhisper" without a model, each with its warning; no key is
// copied. Blocking (SQLite): run it on a blocking worker.
//
// `read_speaker_id_at_start` and `read_decode_options` gather the rest of what the start snapshot freezes (the
// speaker-identification record, the custom words, the language); unreadable settings never fail a start.
//
// `start_truth_session` starts the raw backup of the recording's tracks once capture runs: on a blocking worker it
// hands the recording state's truth feed, the meeting folder, the audio-saving switch, the application-data
// folder, the meeting id and the snapshot's session key and `truth_writer` flag to `recording::start_session`,
// which decides by itself whether the backup runs. The backup's notices ("disk_low" at the attach,
// "truth_write_failed" at a failed write) go out through `emit_recording_notice` on `shell`. A worker that does not
// finish (an exception) disarms the feed with a warning. It never fails the start.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/recording/truth_session.h"
#include "audio/session/session_owner.h"
#include "config/speaker_identification.h"
#include "database/pool.h"
#include "shell/runtime.h"
#include "shell/shell.h"

namespace corvane::audio::session {

class RecordingManager;

inline constexpr std::string_view DEFAULT_START_PROVIDER = "localWhisper";

// The transcription settings a start fixes (provider and model only).
struct TranscriptSettings {
  std::string provider = std::string(DEFAULT_START_PROVIDER);
  std::optional<std::string> model;
};

// From `pool` (none: the database is not open) and the store files.
TranscriptSettings read_transcript_settings(const database::Pool* pool, shell::KvStores& stores);
// From the application database of `shell`'s state.
TranscriptSettings read_transcript_settings(shell::Shell& shell);

// The decoding settings a recording is started with, frozen in the start snapshot (`StartSnapshot::
// decode_options` holds one of these).
struct DecodeOptions {
  std::string provider;
  std::optional<std::string> model;
  std::string language;
  std::vector<std::string> custom_words;
  bool custom_words_enabled = false;
  bool diarization = false;
};

// The speaker-identification settings of a start: the record (none when it cannot be read, with a warning) and
// the snapshot's flag: 1 or 0 from `enabled`, 2 when unreadable.
struct SpeakerIdAtStart {
  std::optional<config::speaker_identification::SpeakerIdentificationConfig> config;
  std::uint8_t flag = 2;
};
SpeakerIdAtStart read_speaker_id_at_start();

// The transcript settings with the custom words (none when unreadable) and the language preference. Blocking.
DecodeOptions read_decode_options(const TranscriptSettings& transcript, bool diarization);

shell::Task<void> start_truth_session(shell::Shell& shell, std::shared_ptr<RecordingManager> manager,
                                      std::shared_ptr<const StartSnapshot> snapshot,
                                      std::optional<std::string> meeting_id,
                                      std::shared_ptr<recording::VolumeProbe> probe = nullptr);

}  // namespace corvane::audio::session
