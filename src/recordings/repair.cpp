/*
 * Finds meetings whose stored absolute folder lies outside the recordings root and points them at
 * the folder of the same name under the root when the evidence is clear. Control runs from reading
 * the rows, through a planning step that does not write, to an apply step that updates one row at
 * a time. The plan is complete before the first update, so each decision rests on the same set of
 * rows. Doubt at any check leaves the row as it was.
 */
#include "recordings/repair.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "audio/recording/truth_session.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/meeting_folder_guard.h"
#include "util/meeting_folder_path.h"
#include "util/utf8.h"

namespace corvane::recordings {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "corvane::recordings::repair";

// The components of a path as the folder-path rules compare them: separators collapsed, "." and a trailing
// separator ignored, nothing resolved.
std::vector<std::string_view> components_of(std::string_view text) {
  // The parts are views into the given text, which must outlive them. "/a//b/./c/" gives a, b, c;
  // ".." is kept as an ordinary part.
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find('/', pos), text.size());
    const std::string_view part = text.substr(pos, end - pos);
    if (!part.empty() && part != ".") out.push_back(part);
    pos = end + 1;
  }
  return out;
}

bool same_components(std::string_view a, std::string_view b) {
  // The leading separator is compared on its own because components_of drops it; otherwise "/a/b"
  // and "a/b" would be equal.
  return a.starts_with('/') == b.starts_with('/') && components_of(a) == components_of(b);
}

std::optional<std::string_view> leaf_of(std::string_view text) {
  auto parts = components_of(text);
  // Text such as "/" or "." has no parts and so no leaf.
  if (parts.empty()) return std::nullopt;
  return parts.back();
}

bool is_audio_name(std::string_view name) {
  const std::string lower = util::ascii_lower(name);
  if (lower.size() <= 4 || !lower.starts_with("audio")) return false;
  return lower.ends_with(".mp4") || lower.ends_with(".m4a") || lower.ends_with(".wav") ||
         audio::recording::is_truth_audio_name(lower);
}

// A stored absolute path that the root does not claim: a stale-repair candidate of its own.
bool absolute_outside_root(const std::string& folder_path, const fs::path& root) {
  return folder_path.starts_with('/') && !util::relativize_under_root(folder_path, root);
}

}  // namespace

DirAudioState FsAudioProbe::dir_audio_state(const fs::path& folder) const {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
  // A missing folder surely holds no audio, but another failure, such as a denied permission,
  // proves nothing and must not pass for an empty folder.
  if (!listing) return errno == ENOENT ? DirAudioState::NoAudio : DirAudioState::Unreadable;
  for (;;) {
    // readdir answers null both at the end and on an error, and leaves errno alone at the end, so
    // errno has to be zero before each call to tell the two apart.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (!entry) return errno == 0 ? DirAudioState::NoAudio : DirAudioState::Unreadable;
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !util::is_valid_utf8(name) || !is_audio_name(name)) continue;
    const fs::path path = folder / std::string(name);
    struct stat followed{};
    if (::stat(path.c_str(), &followed) != 0) {
      // A link to nothing is no regular file; anything else is a read we could not make.
      if (errno == ENOENT) continue;
      return DirAudioState::Unreadable;
    }
    // A folder named like an audio file, "audio.wav" for instance, does not count.
    if (!S_ISREG(followed.st_mode)) continue;
    struct stat own{};
    if (::lstat(path.c_str(), &own) != 0) return DirAudioState::Unreadable;
    if (own.st_size > 0) return DirAudioState::HasAudio;
  }
}

std::vector<RepairDecision> plan_stale_path_repairs(const std::vector<FolderPathRow>& rows, const fs::path& root,
                                                    const AudioProbe& probe) {
  std::vector<RepairDecision> decisions;
  if (root.empty()) return decisions;
  for (const auto& row : rows) {
    if (!absolute_outside_root(row.folder_path, root)) continue;
    // The decision starts without a new path, so each continue below leaves the row absolute yet
    // still examined. The reference stays valid because nothing more is appended during this pass.
    RepairDecision& decision = decisions.emplace_back(RepairDecision{row.id, std::nullopt});

    const auto leaf = leaf_of(row.folder_path);
    if (!leaf || !util::is_valid_utf8(*leaf) || !util::is_meeting_folder_name(*leaf)) continue;
    const fs::path candidate = root / std::string(*leaf);
    if (!probe.dir_has_audio(candidate)) continue;
    // Requires a definite NoAudio rather than the absence of HasAudio, so an old folder that
    // cannot be read keeps its row.
    if (probe.dir_audio_state(fs::path(row.folder_path)) != DirAudioState::NoAudio) continue;

    bool claimed = false;
    for (const auto& other : rows) {
      if (other.id == row.id) continue;
      // First kind of claim: another row, relative or absolute, already resolves to the candidate
      // folder. Rewriting would make two meetings share one folder.
      const fs::path resolved = util::RawFolderPath{other.folder_path}.resolve(root).path;
      if (same_components(resolved.native(), candidate.native())) {
        claimed = true;
        break;
      }
      // Second kind of claim: another row outside the root has the same folder name. With
      // "/old1/M" and "/old2/M" both would map to M under the root, and nothing tells whose folder
      // it is, so each blocks the other and neither is rewritten.
      if (absolute_outside_root(other.folder_path, root) && leaf_of(other.folder_path) == leaf) {
        claimed = true;
        break;
      }
    }
    if (!claimed) decision.new_folder_path = std::string(*leaf);
  }
  return decisions;
}

// Each decision is counted once as examined and once as either repaired or left absolute, so the
// last two add up to the first.
StalePathRepairOutcome apply_stale_path_repairs(const database::Pool& pool,
                                                const std::vector<RepairDecision>& decisions) {
  StalePathRepairOutcome outcome;
  for (const auto& decision : decisions) {
    ++outcome.examined;
    if (!decision.new_folder_path) {
      ++outcome.left_absolute;
      continue;
    }
    if (auto done = rewrite_folder_path(pool, decision.meeting_id, *decision.new_folder_path); !done) {
      CZ_WARN("stale-path repair: failed to update meeting {} (left absolute): {}", decision.meeting_id,
              util::redact_paths_in_text(done.error()));
      ++outcome.left_absolute;
      continue;
    }
    ++outcome.repaired;
  }
  return outcome;
}

util::Result<StalePathRepairOutcome> repair_stale_folder_paths(const database::Pool& pool, const fs::path& root) {
  // Answers zero counts before the database is touched.
  if (root.empty()) return StalePathRepairOutcome{};
  auto rows = read_folder_path_rows(pool);
  if (!rows) return util::fail(rows.error());
  return apply_stale_path_repairs(pool, plan_stale_path_repairs(*rows, root, FsAudioProbe{}));
}

}  // namespace corvane::recordings
