/*
 * Reads the settings that a recording fixes at its start and launches the raw backup on a blocking
 * worker. The readers fill a default-constructed result and return it early when a source fails,
 * so callers get usable values instead of an error. `read_decode_options` builds on the result of
 * `read_transcript_settings`, so that one runs first. The backup's start gathers its inputs on the
 * calling task, hands a copy to the worker and waits for the outcome.
 */
#include "audio/session/start/start_settings.h"

#include "audio/session/notices.h"
#include "audio/session/recording_manager.h"
#include "config/custom_words.h"
#include "config/language_preference.h"
#include "database/app_state.h"
#include "database/transcript_config.h"
#include "shell/state.h"
#include "util/log.h"

namespace corvane::audio::session {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::session::start";

// Everything `start_session` reads, copied out on the start's task so that the worker touches no shell state.
struct TruthInputs {
  std::shared_ptr<RecordingState> state;
  // Stays empty when the start has no snapshot.
  std::optional<recording::TruthStart> start;
  recording::SessionPlace place;
  // Must not be null by the time the worker runs, since `run_truth_start` dereferences it
  // unchecked.
  std::shared_ptr<recording::VolumeProbe> probe;
  recording::AttachOptions attach;
};

// The worker's body; an exception of the backup's start becomes its text.
util::Result<recording::TruthOutcome> run_truth_start(const TruthInputs& in) {
  try {
    return recording::start_session(in.state->truth_feed(), in.start, in.place, *in.probe, in.attach);
  } catch (const std::exception& e) {
    return util::fail(std::string(e.what()));
  } catch (...) {
    return util::fail("unknown error");
  }
}

}  // namespace

TranscriptSettings read_transcript_settings(const database::Pool* pool, shell::KvStores& stores) {
  TranscriptSettings out;
  if (!pool) {
    CZ_WARN("[snapshot] Failed to read transcript config (the database is not open), defaulting to 'localWhisper'");
    return out;
  }
  auto read = database::read_transcript_config(*pool, stores);
  if (!read) {
    CZ_WARN("[snapshot] Failed to read transcript config ({}), defaulting to 'localWhisper'", read.error());
    return out;
  }
  // The outer result reports a failed read, the inner optional a read that found no configuration;
  // both end in the same defaults but log different warnings.
  if (!*read) {
    CZ_WARN("[snapshot] No transcript config - defaulting to 'localWhisper'");
    return out;
  }
  CZ_INFO("[snapshot] Provider at recording start: '{}'", (*read)->provider);
  out.provider = (*read)->provider;
  out.model = (*read)->model;
  return out;
}

TranscriptSettings read_transcript_settings(shell::Shell& shell) {
  auto app = shell.state().try_get<database::AppState>();
  // The pool pointer points into `app`, so `app` has to stay in scope for the call; null selects
  // the defaults.
  return read_transcript_settings(app ? &app->database_manager.pool() : nullptr, shell.stores());
}

SpeakerIdAtStart read_speaker_id_at_start() {
  SpeakerIdAtStart out;
  auto read = config::speaker_identification::get_speaker_identification_config();
  if (!read) {
    CZ_WARN("Failed to load speaker ID config, using defaults: {}", read.error());
    return out;
  }
  CZ_INFO("Speaker ID config: enabled={}, method={}, hysteresis={}", read->enabled, read->detection_method,
          read->rms_hysteresis);
  // Taken before the next line moves the record out of `read`. An enabled record gives 1, a
  // disabled one 0; the early return above keeps 2 with no record.
  out.flag = read->enabled ? 1 : 0;
  out.config = std::move(*read);
  return out;
}

DecodeOptions read_decode_options(const TranscriptSettings& transcript, bool diarization) {
  DecodeOptions out;
  out.provider = transcript.provider;
  out.model = transcript.model;
  out.language = config::get_language_preference_internal().value_or(std::string(config::DEFAULT_LANGUAGE));
  // The words are copied even when the feature is off: a disabled list of two words gives two
  // entries with `custom_words_enabled` false, so readers must check the flag.
  if (auto words = config::custom_words::get_custom_words_config()) {
    out.custom_words_enabled = words->enabled;
    for (const auto& w : words->words) out.custom_words.push_back(w.word);
  }
  out.diarization = diarization;
  return out;
}

shell::Task<void> start_truth_session(shell::Shell& shell, std::shared_ptr<RecordingManager> manager,
                                      std::shared_ptr<const StartSnapshot> snapshot,
                                      std::optional<std::string> meeting_id,
                                      std::shared_ptr<recording::VolumeProbe> probe) {
  TruthInputs in;
  in.state = manager->state();
  if (snapshot) in.start = recording::truth_start_of(*snapshot);
  in.place.recording_folder = manager->saver().meeting_folder();
  if (auto dir = shell.app_data_dir()) in.place.app_data_folder = *dir;
  in.place.meeting_id = std::move(meeting_id);
  in.place.saves_to_folder = manager->auto_save();
  // A caller's probe wins; otherwise the system's own is created, which keeps the pointer non-null
  // for the worker.
  in.probe = probe ? std::move(probe) : std::make_shared<recording::OsVolumeProbe>();
  // The backup's own notices (a disk that runs low, a track copy that cannot be written) reach the person the
  // same way as every other notice of the recording; the shell outlives every recording.
  in.attach.notice = [&shell](const RecordingNotice& notice) { emit_recording_notice(shell, notice); };
  // The lambda copies `in`, so the worker shares ownership of the state and probe, while this
  // coroutine keeps its own copy for the disarm below.
  auto starting = shell.runtime().spawn_blocking([in] { return run_truth_start(in); });
  auto outcome = co_await std::move(starting);
  if (!outcome) {
    CZ_WARN("[TRUTH] the truth writer start did not finish ({}): truth writer off for this session", outcome.error());
    in.state->truth_feed().disarm();
  }
}

}  // namespace corvane::audio::session
