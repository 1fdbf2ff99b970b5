// The fixed names that a recordings transfer leaves in a destination folder, shared by the transfer and by the
// launch clean-up that finds what an interrupted transfer left behind. The product word is part of them.
#pragma once

#include <string_view>

namespace corvane::recordings {

// The hidden folder, directly inside the destination, in which a transfer builds its copy.
inline constexpr std::string_view STAGING_FOLDER_NAME = ".corvane-recordings.staging";
// The marker file inside the staging folder naming the transfer's target; it moves into the target on commit.
inline constexpr std::string_view INTENT_MARKER_NAME = ".transfer-intent";
// Appended to a staged file's path while its bytes are being copied.
inline constexpr std::string_view TRANSFER_TMP_SUFFIX = ".corvane-transfer.tmp";
// The infix of the name under which an existing target is parked during a commit.
inline constexpr std::string_view PARKED_INFIX = ".old-";

}  // namespace corvane::recordings
