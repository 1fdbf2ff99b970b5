#include "audio/recordings_location/retention.h"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "audio/recording/truth_session.h"
#include "audio/session/facade.h"
#include "config/batch_audio_slot.h"
#include "database/meetings_repository.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/meeting_folder_guard.h"
#include "util/tree_removal.h"
#include "util/utf8.h"

namespace corvane::audio::recordings_location {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "corvane::audio::recordings_location::retention";

constexpr std::array<std::string_view, 10> kAudioExtensions = {"aac", "flac", "m4a", "mkv", "mp3",
                                                               "mp4", "ogg",  "wav", "webm", "wma"};

bool is_audio_file_name(std::string_view name) {
  if (!name.starts_with("audio")) return false;
  const fs::path as_path{std::string(name)};
  std::string extension = as_path.extension().string();
  if (extension.empty()) return false;
  extension.erase(0, 1);
  for (auto known : kAudioExtensions) {
    if (util::ascii_iequals(extension, known)) return true;
  }
  return false;
}

bool is_audio_artifact(std::string_view name) {
  return name.starts_with(".checkpoints") || recording::purged_with_audio(name) || is_audio_file_name(name);
}

}  // namespace

bool background_batch_work_running() {
  const auto env = config::batch_audio_slot().environment();
  return env->import_flags().in_progress || env->retranscription_flags().in_progress ||
         session::DIARIZATION_ACTIVE.load() != 0;
}

std::string folder_for_log(const std::optional<fs::path>& folder) {
  return folder ? util::redact_path(*folder) : std::string("<no folder recorded>");
}

util::Result<bool> delete_audio_artifacts(const fs::path& folder, const fs::path& root) {
  if (auto verified = util::verify_delete_target(folder, root, false); !verified) return util::fail(verified.error());
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
  if (!listing) return util::fail(util::os_error_text(errno));

  bool complete = true;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(listing.get());
    if (!entry) {
      if (errno != 0) {
        CZ_WARN("retention: failed to read a directory entry in {}: {}", util::redact_path(folder),
                util::os_error_text(errno));
        complete = false;
      }
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name.empty() || !util::is_valid_utf8(name)) {
      complete = false;
      continue;
    }
    if (!is_audio_artifact(name)) continue;
    const fs::path path = folder / std::string(name);
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      CZ_WARN("retention: failed to read a directory entry in {}: {}", util::redact_path(folder),
              util::os_error_text(errno));
      complete = false;
      continue;
    }
    util::Status removed = util::ok();
    if (S_ISDIR(st.st_mode)) {
      removed = util::remove_tree_nofollow(path);
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      removed = util::fail(util::os_error_text(errno));
    }
    if (!removed) {
      CZ_WARN("retention: failed to remove {}: {}", util::redact_path(path), removed.error());
      complete = false;
    }
  }
  return complete;
}

void purge_audio_only_one(const database::Pool& pool, const std::string& meeting_id,
                          const std::optional<fs::path>& folder, const fs::path& root, std::string_view label,
                          RetentionSweepCounts& counts) {
  if (folder) {
    auto complete = delete_audio_artifacts(*folder, root);
    if (!complete) {
      ++counts.audio_purge_failed;
      CZ_WARN("{}: audio purge failed for meeting {}: {}", label, meeting_id,
              util::redact_paths_in_text(complete.error()));
      return;
    }
    if (!*complete) {
      ++counts.audio_purge_failed;
      CZ_WARN("{}: audio purge for meeting {} was incomplete; leaving unstamped so a future sweep retries", label,
              meeting_id);
      return;
    }
  }
  auto stamped = database::MeetingsRepository::mark_audio_purged(pool, meeting_id);
  if (!stamped) {
    ++counts.audio_purge_failed;
    CZ_WARN("{}: audio purged for meeting {} but stamping audio_purged_at failed: {}", label, meeting_id,
            stamped.error());
    return;
  }
  ++counts.audio_purged;
}

}  // namespace corvane::audio::recordings_location
