// The preparation of a recording's meeting folder, run once at the start of accumulation by the recording saver:
// it creates the folder (and, with audio saving on, the four checkpoint folders) under the recordings root, makes
// the four channel savers with their ledger entries, and writes the first `metadata.json` ("recording").
//
// Outcomes, as the saver relies on them: a folder that cannot be made, or a whole-meeting saver that cannot be
// created, returns the error and records nothing else; a channel saver that cannot be created logs a warning and
// that channel is skipped; a failed first metadata write returns its error while the savers made so far stay in
// `Preparation` (the folder and record are then not recorded, so later metadata and transcript writes are skipped).
//
// Blocking (folder creation, durable write); run it where blocking is allowed.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "audio/recording/incremental_saver.h"
#include "audio/recording/meeting_metadata.h"
#include "audio/recording/save_counters.h"
#include "shell/runtime.h"
#include "util/result.h"
#include "util/time_format.h"

namespace corvane::audio::recording {

// A channel saver behind the asynchronous lock its owner holds for each call.
struct GuardedSaver {
  explicit GuardedSaver(std::unique_ptr<IncrementalAudioSaver> s) : saver(std::move(s)) {}
  shell::AsyncMutex lock;
  std::unique_ptr<IncrementalAudioSaver> saver;
};
using SaverHandle = std::shared_ptr<GuardedSaver>;

struct PrepareRequest {
  std::filesystem::path recordings_root;
  std::string meeting_name;
  bool auto_save = true;
  std::optional<std::string> meeting_id;
  std::optional<StartRecord> start;
  SaverTools tools;  // handed to every saver (the guard's root is set to `recordings_root`)
  std::optional<util::TimePoint> now;  // default: the current time
};

// What the recording saver keeps of its preparation.
struct Preparation {
  SaverHandle mixed_saver;
  SaverHandle mic_saver;
  SaverHandle system_saver;
  SaverHandle mic_post_aec_saver;
  LedgerList ledger_channels;
  std::optional<std::filesystem::path> meeting_folder;
  std::optional<MeetingMetadata> metadata;

  // Every saver present, in channel order.
  std::vector<SaverHandle> savers() const;
};

// Fills `into` (savers made replace earlier ones); see the outcomes above.
util::Status initialize_meeting_folder(const PrepareRequest& request, Preparation& into);

}  // namespace corvane::audio::recording
