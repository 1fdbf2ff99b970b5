// The two commands of the recordings transfer, behind the command table's entries (commands.h):
//   transfer_recordings ("mode": "move" | "copy" | "backup", "destination": an existing folder, "overwrite":
//     optional bool) → {"bytes", "files", "finalDir"}, or the refusal or failure text; a target that would be
//     overwritten answers "DESTINATION_EXISTS:<target>", and the same call with "overwrite" true replaces it.
//     Progress goes to every window as "recordings-transfer-progress": {"phase": "start"}, then {"bytesCopied",
//     "bytesTotal", "phase": "staging"} at most every 250 ms, then {"phase": "done"} after a success only.
//   get_recordings_location_info → {"freeSpaceBytes": number or null, "path", "totalSizeBytes"}; never fails.
//
// The transfer holds the destructive-operation flag (kind transfer) from its claim until its answer is built,
// so no recording, retention sweep, delete-all or second transfer starts meanwhile; a move is also refused while
// an import, a retranscription or a diarization runs. Both bodies are blocking: the table runs them on the
// blocking pool.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "database/pool.h"
#include "recordings/transfer.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::recordings {

inline constexpr std::string_view TRANSFER_PROGRESS_EVENT = "recordings-transfer-progress";
inline constexpr std::string_view TRANSFER_RUNNING_REFUSAL = "A recordings transfer is already in progress";
inline constexpr std::string_view TRANSFER_RECORDING_REFUSAL =
    "Cannot transfer recordings while a recording is in progress";
inline constexpr std::string_view MOVE_BACKGROUND_REFUSAL =
    "Cannot move recordings while a background import, re-transcription or diarization is running. Try again once "
    "it finishes.";

// The machine as the commands see it; tests replace parts of it (set_transfer_command_probes).
struct TransferCommandProbes {
  TransferProbes transfer;
  std::function<std::chrono::system_clock::time_point()> wall_now = [] { return std::chrono::system_clock::now(); };
  ProgressThrottle::Clock steady_now = [] { return std::chrono::steady_clock::now(); };
};
void set_transfer_command_probes(TransferCommandProbes probes);

// "%Y%m%dT%H%M%SZ" of the UTC time (20250314T093005Z).
std::string backup_stamp(std::chrono::system_clock::time_point when);

util::Result<util::Json> transfer_recordings_command(shell::Shell& shell, const database::Pool& pool,
                                                     std::string_view mode, const std::string& destination,
                                                     bool overwrite);

util::Json recordings_location_info(shell::KvStores& stores);

}  // namespace corvane::recordings
