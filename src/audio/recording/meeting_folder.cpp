/*
 * Creates a private, uniquely named folder for a meeting and removes it again if it stayed unused.
 * A name is cleaned character by character, cut to fit the byte limit and joined with a minute
 * stamp; mkdir itself then settles whether the name is free, and a numbered suffix is tried when
 * it is not. Removal first looks at the entries and starts deleting only once they have proved to
 * be metadata.json or empty checkpoint folders.
 */
#include "audio/recording/meeting_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/meeting_folder_guard.h"
#include "util/utf8.h"

namespace corvane::audio::recording {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "corvane::audio::meeting_folder";

bool replaced_in_name(char32_t cp) {
  switch (cp) {
    case U'/': case U'\\': case U':': case U'*': case U'?': case U'"': case U'<': case U'>': case U'|':
      return true;
    default:
      return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
  }
}

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a character boundary.
std::string_view utf8_prefix_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Steps back while the first byte cut off is a continuation byte. For the 5-byte text "abcé" and
  // a limit of 4, byte 4 is a continuation, so the result is the 3 bytes "abc".
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string sanitize_filename(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const std::string valid = util::is_valid_utf8(name) ? std::string(name) : util::utf8_lossy(name);
  std::size_t pos = 0;
  while (pos < valid.size()) {
    const char32_t cp = util::utf8_next(valid, pos);
    if (replaced_in_name(cp)) {
      out.push_back('_');
    } else {
      util::utf8_append(out, cp);
    }
  }
  // Trimming comes before the dot loop: with the order swapped, a space followed by a dot would
  // end up as a leading dot. Only the leading run changes, so "..a.b" becomes "__a.b".
  std::string trimmed(util::utf8_trim(out));
  // A leading dot would hide the folder (and ".." would name its parent's parent).
  for (char& ch : trimmed) {
    if (ch != '.') break;
    ch = '_';
  }
  return trimmed;
}

std::string folder_stamp(util::TimePoint now) { return util::format_time(now, "%Y-%m-%d_%H-%M"); }

std::string meeting_folder_name(std::string_view sanitized, std::uint32_t attempt, std::string_view stamp) {
  const std::string suffix = attempt <= 1 ? std::string() : " (" + std::to_string(attempt) + ")";
  // Suffix and stamp are never shortened; only the name gives way. Attempt 2 with the 16-byte
  // stamp fixes 4 + 1 + 16 = 21 bytes. The test below keeps the unsigned subtraction from
  // wrapping.
  const std::size_t fixed = suffix.size() + 1 + stamp.size();
  if (fixed > MAX_FOLDER_NAME_BYTES) return {};
  std::string name(utf8_prefix_bytes(sanitized, MAX_FOLDER_NAME_BYTES - fixed));
  name += suffix;
  name += '_';
  name += stamp;
  return name;
}

util::Result<fs::path> create_meeting_folder(const fs::path& root, std::string_view name, bool with_checkpoints,
                                             util::TimePoint now) {
  if (auto made = util::create_private_dirs(root); !made) return util::fail(made.error());
  const std::string sanitized = sanitize_filename(name);
  const std::string stamp = folder_stamp(now);
  fs::path folder;
  for (std::uint32_t attempt = 1;; ++attempt) {
    if (attempt > MAX_NAME_SUFFIX) return util::fail("no free meeting folder name for this minute");
    const std::string leaf = meeting_folder_name(sanitized, attempt, stamp);
    if (leaf.empty()) return util::fail("the meeting folder name does not fit a file name");
    folder = root / leaf;
    // mkdir tests and claims the name in one step, so two creators cannot both get the same
    // folder. Only EEXIST leads to the next suffix; another error ends the search.
    if (::mkdir(folder.c_str(), 0700) == 0) break;
    if (errno != EEXIST) return util::fail(util::os_error_text(errno));
  }
  if (with_checkpoints) {
    for (std::string_view sub : CHECKPOINT_FOLDERS) {
      const fs::path child = folder / sub;
      if (::mkdir(child.c_str(), 0700) != 0 && errno != EEXIST) return util::fail(util::os_error_text(errno));
    }
    CZ_INFO("Created meeting folder with checkpoints (mixed + per-channel + post-AEC): {}", util::redact_path(folder));
  } else {
    CZ_INFO("Created meeting folder without checkpoints: {}", util::redact_path(folder));
  }
  util::sync_parent_directory(root);
  return folder;
}

util::Result<fs::path> create_meeting_folder(const fs::path& root, std::string_view name, bool with_checkpoints) {
  return create_meeting_folder(root, name, with_checkpoints, util::now_utc());
}

util::Result<bool> remove_unused_meeting_folder(const fs::path& folder, const fs::path& root) {
  auto guarded = util::guard_meeting_folder(folder, root);
  if (!guarded) return util::fail(guarded.error());
  std::vector<fs::path> files;
  std::vector<fs::path> dirs;
  std::error_code ec;
  fs::directory_iterator it(*guarded, ec);
  if (ec) return util::fail(util::os_error_text(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return util::fail(util::os_error_text(ec.value()));
    const auto name = it->path().filename().string();
    // symlink_status does not follow links, so a link named metadata.json or like a checkpoint
    // folder counts as foreign content, and the folder is kept.
    const auto status = it->symlink_status(ec);
    if (ec) return util::fail(util::os_error_text(ec.value()));
    if (name == "metadata.json" && fs::is_regular_file(status)) {
      files.push_back(it->path());
      continue;
    }
    const bool checkpoint_dir =
        std::find(CHECKPOINT_FOLDERS.begin(), CHECKPOINT_FOLDERS.end(), name) != CHECKPOINT_FOLDERS.end();
    // False means the folder is in use. It is returned before the first deletion, so a kept folder
    // still has its metadata.json.
    if (!checkpoint_dir || !fs::is_directory(status) || !fs::is_empty(it->path(), ec) || ec) return false;
    dirs.push_back(it->path());
  }
  for (const auto& file : files) {
    if (::unlink(file.c_str()) != 0) return util::fail(util::os_error_text(errno));
  }
  // The meeting folder goes last, since rmdir needs its subfolders gone.
  dirs.push_back(*guarded);
  for (const auto& dir : dirs) {
    // rmdir never removes a folder that something was written into meanwhile.
    if (::rmdir(dir.c_str()) != 0) return util::fail(util::os_error_text(errno));
  }
  util::sync_parent_directory(guarded->parent_path());
  return true;
}

}  // namespace corvane::audio::recording
