// The launch repair of stale folder paths: a row stored absolute outside the current recordings root whose folder
// now lives under the root (the user moved the recordings folder by hand, or chose a root that already held it)
// is rewritten to the folder's name relative to the root, but only when that is certainly the meeting's folder:
// the folder's name has the meeting-folder pattern, the folder under the root holds a non-empty audio file, the
// old place holds none (or is gone), and no other row claims the same folder or the same name.
//
// Planning is a pure function over the rows and an audio probe (`FsAudioProbe` on the real file system; tests
// give their own). Applying rewrites one row per decision, each on its own; a failed rewrite is logged ("stale-path
// repair: failed to update meeting {} (left absolute): {}") and counted as left absolute. Nothing here fails start-up:
// `repair_stale_folder_paths` answers the counts or the row query's error text, and the start-up sequence logs
// and reports them. An empty root changes nothing.
//
// Blocking (file system and database); runs inside the start-up sequence.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "database/launch_repair.h"
#include "database/pool.h"
#include "recordings/folder_rows.h"
#include "util/result.h"

namespace corvane::recordings {

// Examined, repaired and left-absolute counts.
using StalePathRepairOutcome = database::StalePathRepairReport;

enum class DirAudioState {
  NoAudio,     // the folder does not exist, or holds no non-empty audio file
  HasAudio,
  Unreadable,  // listing the folder or reading one of its entries failed
};

class AudioProbe {
 public:
  virtual ~AudioProbe() = default;
  virtual DirAudioState dir_audio_state(const std::filesystem::path& folder) const = 0;
  bool dir_has_audio(const std::filesystem::path& folder) const {
    return dir_audio_state(folder) == DirAudioState::HasAudio;
  }
};

// Looks only at the folder's own entries (not into checkpoint folders): regular files (links followed) whose
// ASCII-lower-cased name begins "audio" and ends ".mp4", ".m4a" or ".wav", or is a raw track name
// (audio_truth_*.wav / .flac); the first such file of non-zero size means audio.
class FsAudioProbe final : public AudioProbe {
 public:
  DirAudioState dir_audio_state(const std::filesystem::path& folder) const override;
};

// One examined row: the relative folder path to store, or none to leave the row absolute.
struct RepairDecision {
  std::string meeting_id;
  std::optional<std::string> new_folder_path;
  bool operator==(const RepairDecision&) const = default;
};

// One decision per examined row, in row order. Relative rows and rows under the root are not examined.
std::vector<RepairDecision> plan_stale_path_repairs(const std::vector<FolderPathRow>& rows,
                                                    const std::filesystem::path& root, const AudioProbe& probe);

StalePathRepairOutcome apply_stale_path_repairs(const database::Pool& pool,
                                                const std::vector<RepairDecision>& decisions);

// Reads the rows, plans with `FsAudioProbe` and applies.
util::Result<StalePathRepairOutcome> repair_stale_folder_paths(const database::Pool& pool,
                                                               const std::filesystem::path& root);

}  // namespace corvane::recordings
