/*
 * Converts meeting folder paths between the stored text and a full path. Relativizing walks the
 * path and the root side by side as text, without touching the file system, and keeps what follows
 * the root; a path outside it is stored absolute. Resolving reverses this by joining relative text
 * to the root and taking absolute text as it stands.
 */
#include "util/meeting_folder_path.h"

#include <algorithm>

#include "util/debug_format.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::util {
namespace {

constexpr std::string_view kLogTarget = "corvane::util::meeting_folder_path";

// Reads the path components of a text one by one, skipping separators and "." components.
class Components {
 public:
  explicit Components(std::string_view text) : text_(text) {}

  // Moves past separators and "." components; the offset where the next real component starts.
  std::size_t skip_filler() {
    // The position is always at a separator or the start of a component, so the dot in "a." is not
    // taken for filler. ".." and ".hidden" also count as real components.
    while (pos_ < text_.size()) {
      if (text_[pos_] == '/') {
        ++pos_;
      } else if (text_[pos_] == '.' && (pos_ + 1 == text_.size() || text_[pos_ + 1] == '/')) {
        ++pos_;
      } else {
        break;
      }
    }
    return pos_;
  }

  // The next real component, or none at the end.
  std::optional<std::string_view> next() {
    skip_filler();
    if (pos_ >= text_.size()) return std::nullopt;
    const std::size_t end = std::min(text_.find('/', pos_), text_.size());
    std::string_view part = text_.substr(pos_, end - pos_);
    pos_ = end;
    return part;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string ResolvedMeetingDir::to_string_lossy_string() const { return utf8_lossy(path.native()); }

std::string ResolvedMeetingDir::debug_form() const { return "ResolvedMeetingDir(" + debug_str(path.native()) + ")"; }

ResolvedMeetingDir RawFolderPath::resolve(const std::filesystem::path& root) const {
  const std::filesystem::path stored{text};
  if (stored.is_absolute()) return {stored};
  return {root / stored};
}

std::optional<std::string> relativize_under_root(std::string_view path, const std::filesystem::path& root) {
  if (!path.starts_with('/')) return std::nullopt;
  const std::string& root_text = root.native();
  // A relative root cannot contain an absolute path; an empty root is let through and handled at
  // the end.
  if (!root_text.empty() && !root_text.starts_with('/')) return std::nullopt;

  Components in_path(path);
  Components in_root(root_text);
  while (auto want = in_root.next()) {
    auto have = in_path.next();
    if (!have || *have != *want) return std::nullopt;
  }
  // With root "/rec", the path "/rec//./a/b/" leaves "a/b/" here and "a/b" after the loop.
  std::string_view rest = path.substr(in_path.skip_filler());
  while (rest.ends_with('/')) rest.remove_suffix(1);

  Components check(rest);
  bool any = false;
  while (auto part = check.next()) {
    // A ".." below the root could lead back out of it, so such a path does not count as inside.
    if (*part == "..") return std::nullopt;
    any = true;
  }
  // Nothing is left when the path is the root itself.
  if (!any) return std::nullopt;
  // With no root to cut off, the whole path is kept, including its leading slash.
  if (root_text.empty()) return utf8_lossy(path);
  return utf8_lossy(rest);
}

std::string relativize_meeting_folder(const std::filesystem::path& path, const std::filesystem::path& root) {
  if (auto inside = relativize_under_root(path.native(), root)) return *inside;
  CZ_WARN(
      "meeting folder {} is not under recordings_root {}; storing absolute folder_path (resolver handles absolute "
      "rows)",
      debug_str(redact_path(path)), debug_str(redact_path(root)));
  return utf8_lossy(path.native());
}

}  // namespace corvane::util
